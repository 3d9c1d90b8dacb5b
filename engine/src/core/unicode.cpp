/*
 * Lower-cases UTF-8 text with the full Unicode mappings and repairs invalid UTF-8. Both functions
 * walk the text with decode_utf8. to_lower decodes the whole text first because final sigma
 * depends on the characters on both sides. It then maps each code point through ASCII, final
 * sigma, the special multi-character table and the run table, in that order. Invalid sequences are
 * copied byte for byte by to_lower and replaced by U+FFFD in lossy_utf8.
 */
#include "core/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/unicode_lower_data.hpp"
#include "zinth/protocol/utf8.hpp"

namespace zinth::unicode {
namespace {

void encode(char32_t cp, std::string& out) { protocol::append_utf8(out, cp); }

// The ranges must be sorted by first. upper_bound finds the first range starting after cp, so only
// the one before it can contain cp.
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
    // A run maps every stride-th code point from first to last: with first 10, stride 2 and delta
    // 1, 12 maps to 13 while 13 is left unchanged. The signed 64-bit addition allows a negative
    // delta.
    if (cp > run.last || (cp - run.first) % static_cast<std::uint32_t>(run.stride) != 0) return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

const char* special_lower(char32_t cp) {
    for (std::size_t i = 0; i < data::lower_special_count; ++i) {
        if (data::lower_specials[i].code_point == cp) return data::lower_specials[i].lower;
    }
    return nullptr;
}

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// Capital sigma at `at` is final when a cased letter precedes it and none follows, case-ignorable
// characters (apostrophes, combining marks, ...) being skipped on both sides.
bool is_final_sigma(const std::vector<protocol::Utf8Sequence>& cps, std::size_t at) {
    // Invalid neighbours stop the skipping and count as not cased. In "ΟΔΟΣ" the sigma follows a
    // cased letter with nothing after it, so it is final; a sigma at the start of the text is
    // never final.
    std::size_t j = at;
    while (j > 0 && cps[j - 1].valid && ignorable(cps[j - 1].code_point)) --j;
    if (j == 0 || !cps[j - 1].valid || !cased(cps[j - 1].code_point)) return false;
    std::size_t k = at + 1;
    while (k < cps.size() && cps[k].valid && ignorable(cps[k].code_point)) ++k;
    return k == cps.size() || !cps[k].valid || !cased(cps[k].code_point);
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::vector<protocol::Utf8Sequence> cps;
    bool has_sigma = false;
    for (std::size_t i = 0; i < text.size();) {
        // d.length advances i here, and pos in the second pass, by the bytes each sequence used,
        // so invalid input can be copied back exactly.
        protocol::Utf8Sequence d = protocol::decode_utf8(text, i);
        cps.push_back(d);
        // has_sigma lets texts without a capital sigma skip the neighbour scan.
        has_sigma = has_sigma || (d.valid && d.code_point == CAPITAL_SIGMA);
        i += d.length;
    }
    std::size_t pos = 0;
    for (std::size_t n = 0; n < cps.size(); ++n) {
        const protocol::Utf8Sequence& d = cps[n];
        if (!d.valid) {
            out.append(text.substr(pos, d.length));
        } else if (d.code_point < 0x80) {
            const char c = static_cast<char>(d.code_point);
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        } else if (has_sigma && d.code_point == CAPITAL_SIGMA && is_final_sigma(cps, n)) {
            encode(FINAL_SIGMA, out);
        } else if (const char* special = special_lower(d.code_point)) {
            out += special;
        } else {
            encode(simple_lower(d.code_point), out);
        }
        pos += d.length;
    }
    return out;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        protocol::Utf8Sequence d = protocol::decode_utf8(text, i);
        if (d.valid) {
            out.append(text.substr(i, d.length));
        } else {
            encode(0xFFFD, out);
        }
        i += d.length;
    }
    return out;
}

}  // namespace zinth::unicode
