#include "core/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/unicode_lower_data.hpp"
#include "zinth/protocol/utf8.hpp"

namespace zinth::unicode {
namespace {

struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes consumed; for an invalid sequence its maximal valid prefix, at least 1
    bool valid;
};

// Decodes one scalar value at `i` by the well-formed byte sequences of the Unicode standard.
Decoded decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t j = 1; j <= extra; ++j) {
        if (i + j >= s.size()) return {0xFFFD, j, false};
        const auto b = static_cast<unsigned char>(s[i + j]);
        if (b < lo || b > hi) return {0xFFFD, j, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, extra + 1, true};
}

void encode(char32_t cp, std::string& out) { protocol::append_utf8(out, cp); }

bool in_ranges(const data::Range* ranges, std::size_t count, char32_t cp) {
    const data::Range* end = ranges + count;
    auto it = std::upper_bound(ranges, end, cp,
                               [](char32_t c, const data::Range& r) { return c < r.first; });
    return it != ranges && cp <= (it - 1)->last;
}

bool cased(char32_t cp) { return in_ranges(data::cased_ranges, data::cased_count, cp); }
bool ignorable(char32_t cp) {
    return in_ranges(data::case_ignorable_ranges, data::case_ignorable_count, cp);
}

char32_t simple_lower(char32_t cp) {
    const data::LowerRun* runs = data::lower_runs;
    const data::LowerRun* end = runs + data::lower_run_count;
    auto it = std::upper_bound(runs, end, cp,
                               [](char32_t c, const data::LowerRun& r) { return c < r.first; });
    if (it == runs) return cp;
    const data::LowerRun& run = *(it - 1);
    if (cp > run.last || (cp - run.first) % static_cast<std::uint32_t>(run.stride) != 0) return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

const char* special_lower(char32_t cp) {
    for (std::size_t i = 0; i < data::lower_special_count; ++i) {
        if (data::lower_specials[i].code_point == cp) return data::lower_specials[i].lower;
    }
    return nullptr;
}

constexpr char32_t capital_sigma = 0x03A3;
constexpr char32_t final_sigma = 0x03C2;

// Capital sigma at `at` is final when a cased letter precedes it and none follows, case-ignorable
// characters (apostrophes, combining marks, ...) being skipped on both sides.
bool is_final_sigma(const std::vector<Decoded>& cps, std::size_t at) {
    std::size_t j = at;
    while (j > 0 && cps[j - 1].valid && ignorable(cps[j - 1].cp)) --j;
    if (j == 0 || !cps[j - 1].valid || !cased(cps[j - 1].cp)) return false;
    std::size_t k = at + 1;
    while (k < cps.size() && cps[k].valid && ignorable(cps[k].cp)) ++k;
    return k == cps.size() || !cps[k].valid || !cased(cps[k].cp);
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::vector<Decoded> cps;
    bool has_sigma = false;
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode(text, i);
        cps.push_back(d);
        has_sigma = has_sigma || (d.valid && d.cp == capital_sigma);
        i += d.len;
    }
    std::size_t pos = 0;
    for (std::size_t n = 0; n < cps.size(); ++n) {
        const Decoded& d = cps[n];
        if (!d.valid) {
            out.append(text.substr(pos, d.len));
        } else if (d.cp < 0x80) {
            out += (d.cp >= 'A' && d.cp <= 'Z') ? static_cast<char>(d.cp + 32) : static_cast<char>(d.cp);
        } else if (has_sigma && d.cp == capital_sigma && is_final_sigma(cps, n)) {
            encode(final_sigma, out);
        } else if (const char* special = special_lower(d.cp)) {
            out += special;
        } else {
            encode(simple_lower(d.cp), out);
        }
        pos += d.len;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode(text, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode(text, i);
        if (d.valid) {
            out.append(text.substr(i, d.len));
        } else {
            encode(0xFFFD, out);
        }
        i += d.len;
    }
    return out;
}

}  // namespace zinth::unicode
