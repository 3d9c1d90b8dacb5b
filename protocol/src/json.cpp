/*
 * Implements the protocol's JSON: number and string formatting, a Writer that emits compact or
 * pretty text, a Value tree, and detail::Reader, which reads strict JSON and reports faults with a
 * line and column. Reader faults raised by reject_here and reject_at_next reach parse as
 * detail::Failure, which parse turns into an unexpected ReadError. Typed reads such as read_bool,
 * read_unsigned and read_f32 let deserializers take values straight from the text, and skip_value
 * passes over values they do not need, first with a quick non-recursive scan and, when that fails,
 * with the exact parser so the reported fault is the same. Error messages follow fixed forms such
 * as "invalid type: X, expected Y".
 */
#include "zinth/protocol/json.hpp"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json_reader.hpp"
#include "zinth/protocol/utf8.hpp"

namespace zinth::protocol::json {

std::string ReadError::what() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------------------------
// Numbers and strings as written

namespace {

// Lays out the shortest scientific digits of std::to_chars ("-1.25e+02") in the protocol's
// form: plain decimal while the leading digit's exponent lies within [lo, hi], else d.ddde±x.
void append_layout(std::string& out, const char* p, const char* end, int lo, int hi) {
    // The sign is written first, so the digit buffer below holds only significand digits.
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // Shortest scientific output of a double has at most 17 significant digits, well within 32.
    char digits[32];
    std::size_t n = 0;
    // Gathers the digits without the point: "1.25e+02" gives digits "125" and n = 3.
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exponent = 0;
    // Steps over the 'e' and a '+' sign, which std::from_chars does not accept, while "-03" is
    // read as -3 directly; in the example the exponent is 2.
    if (p != end) std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    // A zero of either sign prints as "0.0", and -0 as "-0.0" because the sign is already out.
    if (n == 1 && digits[0] == '0') {
        out += "0.0";
        return;
    }
    // Plain decimal inside the window: "125" with exponent 2 gives an integer part of 3 digits and
    // "125.0"; "1.25e+01" gives "12.5".
    if (exponent >= lo && exponent <= hi) {
        if (exponent >= 0) {
            std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            // Fewer digits than integer places are padded with zeros: "1e+03" becomes "1000.0".
            if (n <= int_len) {
                out.append(digits, n);
                out.append(int_len - n, '0');
                out += ".0";
            } else {
                out.append(digits, int_len);
                out += '.';
                out.append(digits + int_len, n - int_len);
            }
        } else {
            // A negative exponent puts -exponent - 1 zeros after the point: "1.5e-03" becomes
            // "0.0015".
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, n);
        }
        return;
    }
    // Outside the window the shortest digits stay in scientific form with the point after the
    // first digit, e.g. "1.25e-07"; a single digit gets no point, as in "1e+13".
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    // The exponent always carries its sign and is written without leading zeros: e+20, e-7.
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
}

}  // namespace

// Non-finite values become null; for f32 the plain window is leading exponents -6 to 12, so 1e12
// prints as "1000000000000.0" and 1e13 as "1e+13".
void append_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[48];
    // Formatting the float itself, not a widened double, gives the shortest digits that read back
    // as the same f32.
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    append_layout(out, buf, result.ptr, -6, 12);
}

// The f64 window is narrower at the small end and wider at the large one: exponents -5 to 15.
void append_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[48];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    append_layout(out, buf, result.ptr, -5, 15);
}

std::string format_f32(float value) {
    std::string out;
    append_f32(out, value);
    return out;
}

std::string format_f64(double value) {
    std::string out;
    append_f64(out, value);
    return out;
}

// Only the quote, the backslash and bytes below 0x20 are escaped; every other byte, non-ASCII
// included, is copied unchanged in runs.
void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Plain bytes stay in the pending run and are copied in one append when a byte needing an
        // escape or the end is reached.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The run before the escaped byte is flushed first so the output keeps the text's order.
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xf];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::new_line() {
    // Indents two spaces for each container still open.
    out_ += '\n';
    out_.append(2 * non_empty_.size(), ' ');
}

// Runs before every key and every value to place separators. A value right after a key gets
// nothing, since the colon already precedes it; a top-level value gets nothing either.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (non_empty_.empty()) return;
    // A comma goes before every item but the first of its container; the flag records that the
    // container now has content.
    if (non_empty_.back()) out_ += ',';
    non_empty_.back() = true;
    if (pretty_) new_line();
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    // Each open container pushes a flag that stays false until its first item; close pops it, so
    // opens and closes must pair.
    non_empty_.push_back(false);
}

void Writer::close(char bracket) {
    bool had_content = non_empty_.back();
    non_empty_.pop_back();
    // An empty container closes on the same line, giving "[]" or "{}" even in pretty mode.
    if (pretty_ && had_content) new_line();
    out_ += bracket;
}

void Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    // Pretty output puts a space after the colon: "name": "Autosave".
    out_ += pretty_ ? ": " : ":";
    // The flag makes the next value skip the comma and line break, which belong before the key.
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, result.ptr);
}

void Writer::signed_integer(std::int64_t value) {
    before_value();
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, result.ptr);
}

void Writer::f32(float value) {
    before_value();
    append_f32(out_, value);
}

void Writer::f64(double value) {
    before_value();
    append_f64(out_, value);
}

void Writer::string(std::string_view value) {
    before_value();
    append_string(out_, value);
}

// ---------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool v) {
    // Each factory sets the kind and only the payload field that kind uses; the accessors and
    // operator== read just that field.
    Value value;
    value.kind_ = Kind::Bool;
    value.bool_ = v;
    return value;
}

Value Value::unsigned_integer(std::uint64_t v) {
    Value value;
    value.kind_ = Kind::Unsigned;
    value.unsigned_ = v;
    return value;
}

Value Value::signed_integer(std::int64_t v) {
    Value value;
    value.kind_ = Kind::Signed;
    value.signed_ = v;
    return value;
}

Value Value::floating(double v) {
    Value value;
    value.kind_ = Kind::Float;
    value.float_ = v;
    return value;
}

Value Value::string(std::string v) {
    Value value;
    value.kind_ = Kind::String;
    value.string_ = std::move(v);
    return value;
}

Value Value::array(std::vector<Value> elements) {
    Value value;
    value.kind_ = Kind::Array;
    value.elements_ = std::move(elements);
    return value;
}

Value Value::object(std::vector<Member> members) {
    Value value;
    value.kind_ = Kind::Object;
    value.members_ = std::move(members);
    return value;
}

// Integers are converted to double, so values above 2^53 may round; kinds that are not numbers
// give 0.0.
double Value::as_f64() const {
    switch (kind_) {
        case Kind::Unsigned: return static_cast<double>(unsigned_);
        case Kind::Signed: return static_cast<double>(signed_);
        case Kind::Float: return float_;
        default: return 0.0;
    }
}

// Returns the first member with the key, so later duplicates are invisible here; count reveals
// them.
const Value* Value::find(std::string_view key) const {
    for (const Member& member : members_) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

// Lets callers detect duplicate keys: {"a":1,"a":2} gives 2 for "a".
std::size_t Value::count(std::string_view key) const {
    std::size_t n = 0;
    for (const Member& member : members_) n += member.key == key;
    return n;
}

// Forms the "found" part of error messages, such as integer `5` or string "x".
std::string Value::describe() const {
    switch (kind_) {
        case Kind::Null: return "null";
        case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(unsigned_) + "`";
        case Kind::Signed: return "integer `" + std::to_string(signed_) + "`";
        case Kind::Float: return "floating point `" + format_f64(float_) + "`";
        case Kind::String: return detail::describe_string(string_);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "null";
}

bool Value::operator==(const Value& other) const {
    // Kinds must match first, so an Unsigned 1 never equals a Float 1.0.
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return bool_ == other.bool_;
        case Kind::Unsigned: return unsigned_ == other.unsigned_;
        case Kind::Signed: return signed_ == other.signed_;
        case Kind::Float: return float_ == other.float_;
        case Kind::String: return string_ == other.string_;
        case Kind::Array: return elements_ == other.elements_;
        case Kind::Object: return members_ == other.members_;
    }
    return false;
}

// Any Failure thrown while reading becomes the returned error; end_document then rejects anything
// but whitespace after the value.
Result<Value> parse(std::string_view text) {
    try {
        detail::Reader reader(text);
        Value value = reader.parse_value();
        reader.end_document();
        return value;
    } catch (detail::Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace detail {

std::string Number::describe() const {
    switch (kind) {
        case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
        case Kind::Signed: return "integer `" + std::to_string(i) + "`";
        case Kind::Float: return "floating point `" + format_f64(f) + "`";
    }
    return {};
}

std::string describe_string(std::string_view text) {
    std::string out = "string ";
    append_string(out, text);
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}

std::string elements(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Converting a double beyond the float range with static_cast is undefined behaviour in C++, so
// those values are mapped here first.
float to_f32(double value) {
    constexpr double F32_MAX = FLT_MAX;
    // Halfway between FLT_MAX and the next power of two: from here on, rounding overflows.
    constexpr double F32_INFINITE_FROM = F32_MAX + 0x1p103;
    // Values just above FLT_MAX round down to FLT_MAX; from the halfway point on they become
    // infinity, with the sign kept, as round-to-nearest would give.
    if (std::isfinite(value) && std::fabs(value) > F32_MAX) {
        float big = std::fabs(value) >= F32_INFINITE_FROM ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return value < 0 ? -big : big;
    }
    return static_cast<float>(value);
}

namespace {

// Returns -1 for a byte that is not a hex digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// The line counts newlines before index_, starting at 1; the column is the byte count from the
// line start to index_.
ReadError Reader::error_here(std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return ReadError{std::move(message), line, index_ - line_start};
}

// Works on a copy so the reader's own position does not move; advancing one byte makes the column
// of the byte at index_ start at 1.
ReadError Reader::error_at_next(std::string message) const {
    Reader probe = *this;
    probe.index_ = std::min(text_.size(), index_ + 1);
    return probe.error_here(std::move(message));
}

// Called before each element; returns false at ']' and leaves it for end_array. Before the first
// element no comma is taken, later ones need one, so "[1,]" reports a trailing comma and "[1 2]"
// reports expected `,` or `]`.
bool Reader::next_element(bool& first) {
    int c = peek_ws();
    if (c < 0) reject_at_next("EOF while parsing a list");
    if (c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') reject_at_next("expected `,` or `]`");
    eat();
    int d = peek_ws();
    if (d == ']') reject_at_next("trailing comma");
    if (d < 0) reject_at_next("EOF while parsing a value");
    return true;
}

// Returns true with the key's opening quote next, or false at '}', which end_object then takes.
bool Reader::next_key(bool& first) {
    int c = peek_ws();
    if (c == '}') return false;
    // A comma is only accepted after a member, so "{,}" reports that the key must be a string, and
    // "{"a":1 "b":2}" reports expected `,` or `}`.
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c < 0) {
        reject_at_next("EOF while parsing an object");
    } else if (first) {
        first = false;
    } else {
        reject_at_next("expected `,` or `}`");
    }
    if (c == '"') return true;
    if (c == '}') reject_at_next("trailing comma");
    if (c < 0) reject_at_next("EOF while parsing a value");
    // reject_at_next never returns, which is why the function needs no final return.
    reject_at_next("key must be a string");
}

void Reader::object_colon() {
    int c = peek_ws();
    if (c == ':') {
        eat();
        return;
    }
    if (c < 0) reject_at_next("EOF while parsing an object");
    reject_at_next("expected `:`");
}

// The comma case arises when a caller stops reading before the list ends: after one element,
// "[1,]" reports a trailing comma and "[1,2]" reports trailing characters.
void Reader::end_array() {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        if (peek_ws() == ']') reject_at_next("trailing comma");
        reject_at_next("trailing characters");
    }
    if (c < 0) reject_at_next("EOF while parsing a list");
    reject_at_next("trailing characters");
}

void Reader::end_object() {
    int c = peek_ws();
    if (c == '}') {
        eat();
        return;
    }
    if (c == ',') reject_at_next("trailing comma");
    if (c < 0) reject_at_next("EOF while parsing an object");
    reject_at_next("trailing characters");
}

// Only whitespace may follow the top-level value.
void Reader::end_document() {
    if (peek_ws() >= 0) reject_at_next("trailing characters");
}

// Matches the rest of a literal after its first byte was taken: "nul" at the end of the text
// reports EOF, and "nulx" reports expected ident.
void Reader::parse_literal(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) reject_here("EOF while parsing a value");
        if (text_[index_++] != expected) reject_here("expected ident");
    }
}

// Follows the JSON number grammar: an optional minus but no plus, no leading zeros, at least one
// digit after a point and in an exponent. Integers without a point or exponent become Unsigned or
// Signed, and everything else is read as f64.
Number Reader::parse_number() {
    const std::size_t start = index_;
    const bool negative = peek() == '-';
    if (negative) eat();
    if (index_ >= text_.size()) reject_here("EOF while parsing a value");
    const char first = text_[index_++];

    // The decimal exponent of the first significant digit, for telling overflow from underflow.
    std::int64_t lead_exponent = 0;
    // Set by the first non-zero digit; for "0.000" it stays false, so such a value can never count
    // as an overflow.
    bool lead_found = false;
    std::uint64_t significand = 0;
    bool is_float = false;
    // A leading 0 cannot be followed by another digit: "01" is rejected, while "0.5" and "0" are
    // fine.
    if (first == '0') {
        if (is_digit(peek())) reject_at_next("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        lead_found = true;
        while (is_digit(peek())) {
            std::uint64_t digit = static_cast<std::uint64_t>(text_[index_] - '0');
            // Stops when significand * 10 + digit would pass the uint64 maximum, so
            // 18446744073709551616 (2^64) is read as f64; std::from_chars later parses the whole
            // text, so no precision is lost.
            if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                is_float = true;  // too long for 64 bits: read it as f64
            }
            if (!is_float) significand = significand * 10 + digit;
            // Every integer digit after the first raises the leading digit's exponent: "123" gives
            // 2.
            ++lead_exponent;
            eat();
        }
    } else {
        reject_here("invalid number");
    }
    if (peek() == '.') {
        eat();
        std::size_t frac_digits = 0;
        while (is_digit(peek())) {
            // Before the first significant digit, each fraction digit lowers the exponent:
            // "0.00012" gives -4, as in 1.2e-4.
            if (!lead_found) {
                --lead_exponent;
                if (text_[index_] != '0') lead_found = true;
            }
            eat();
            ++frac_digits;
        }
        // "1." is rejected, with an EOF message when the text ends right after the point.
        if (frac_digits == 0) {
            if (peek() < 0) reject_at_next("EOF while parsing a value");
            reject_at_next("invalid number");
        }
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        bool negative_exponent = false;
        if (peek() == '+' || peek() == '-') {
            negative_exponent = peek() == '-';
            eat();
        }
        // An exponent needs at least one digit: "1e" and "1e+" report EOF, and "1ex" reports an
        // invalid number.
        if (index_ >= text_.size()) reject_here("EOF while parsing a value");
        if (!is_digit(text_[index_++])) reject_here("invalid number");
        std::int64_t exponent = text_[index_ - 1] - '0';
        while (is_digit(peek())) {
            // Growth stops once the exponent reaches 10^9, so an exponent with very many digits
            // cannot overflow int64; the value only tells overflow from underflow.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[index_] - '0');
            eat();
        }
        // "12e3" gives a leading exponent of 1 + 3 = 4.
        lead_exponent += negative_exponent ? -exponent : exponent;
        is_float = true;
    }

    Number number;
    if (!is_float) {
        if (!negative) {
            number.kind = Number::Kind::Unsigned;
            number.u = significand;
        } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            // "-0" becomes a Float -0.0 so the sign survives, and negatives whose magnitude is
            // above 2^63 do not fit int64 and become Float too.
            number.kind = Number::Kind::Float;
            number.f = -static_cast<double>(significand);
        } else {
            number.kind = Number::Kind::Signed;
            // The unsigned negation wraps, and the conversion yields -significand, including
            // exactly -2^63.
            number.i = static_cast<std::int64_t>(0 - significand);
        }
        return number;
    }
    number.kind = Number::Kind::Float;
    // The whole token, sign included, is parsed once more from the text, so digits dropped from
    // significand still count.
    auto result = std::from_chars(text_.data() + start, text_.data() + index_, number.f);
    // With a leading exponent of zero or more the value overflowed, as in 1e400, and is rejected;
    // otherwise it underflowed, as in -1e-400, and becomes a zero of the same sign.
    if (result.ec == std::errc::result_out_of_range) {
        if (lead_found && lead_exponent >= 0) reject_here("number out of range");
        number.f = negative ? -0.0 : 0.0;
    }
    return number;
}

namespace {

// Bytes that end a run of plain string content: the quote, the backslash and control characters.
constexpr auto STRING_STOP = [] {
    // Marks bytes 0x00 to 0x1F, the quote and the backslash.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

}  // namespace

// Returns the decoded text; skip_string runs the same checks and keeps nothing.
std::string Reader::parse_string() {
    std::string out;
    scan_string<true>(out);
    return out;
}

void Reader::skip_string() {
    std::string none;
    scan_string<false>(none);
}

// With KEEP the decoded text goes to `out`; without, the string is only checked, and nothing
// is allocated however long it is. Raw runs are checked for UTF-8 one by one: escapes always
// decode to whole characters, so the text is valid exactly when every run is.
template <bool KEEP>
void Reader::scan_string(std::string& out) {
    // Expects the opening quote at index_.
    eat();  // the opening quote
    const std::size_t n = text_.size();
    const char* data = text_.data();
    std::size_t run = index_;
    // Collects the bits of the first run's bytes; bit 7 set means a non-ASCII byte, and only then
    // is the run checked as UTF-8.
    unsigned char high = 0;
    // Eight bytes at a time while none of them is a quote, a backslash or a control character.
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGHS = 0x8080808080808080u;
    std::uint64_t high_word = 0;
    while (index_ + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, data + index_, 8);
        std::uint64_t quote = w ^ (ONES * '"');
        std::uint64_t backslash = w ^ (ONES * '\\');
        // A byte's high bit turns on in stop when the word may hold a quote, a backslash or a byte
        // below 0x20; bytes of 0x80 and above never trigger the last test.
        std::uint64_t stop = ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | ((w - ONES * 0x20) & ~w);
        // The flagged word is not consumed: the byte loop below rescans it, so a false alarm costs
        // only speed.
        if (stop & HIGHS) break;
        // Only whole words that pass are collected for the UTF-8 decision.
        high_word |= w;
        index_ += 8;
    }
    if (high_word & HIGHS) high = 0x80;
    // Finishes the first run byte by byte up to the first stop byte or the end of the text.
    while (index_ < n && !STRING_STOP[static_cast<unsigned char>(data[index_])]) {
        high |= static_cast<unsigned char>(data[index_]);
        ++index_;
    }
    // The common case: no escapes at all.
    if (index_ < n && data[index_] == '"') {
        // In this fast path the string holds no escapes, so the raw bytes are the decoded text.
        std::string_view raw(data + run, index_ - run);
        ++index_;
        // Pure ASCII runs skip the UTF-8 check.
        if ((high & 0x80) && !is_valid_utf8(raw)) reject_here("invalid unicode code point");
        if constexpr (KEEP) out.assign(raw);
        return;
    }
    // The first run is checked here; on the loop's first pass index_ is already at the stop byte,
    // so that pass takes the same run again, and first_run prevents a second check.
    bool valid = (high & 0x80) == 0 || is_valid_utf8(std::string_view(data + run, index_ - run));
    for (bool first_run = true;; first_run = false) {
        bool ascii = true;
        while (index_ < n && !STRING_STOP[static_cast<unsigned char>(data[index_])]) {
            ascii &= static_cast<unsigned char>(data[index_]) < 0x80;
            ++index_;
        }
        // The text ended inside the string.
        if (index_ >= n) reject_here("EOF while parsing a string");
        char c = text_[index_];
        std::string_view raw(text_.data() + run, index_ - run);
        // Each later run between escapes is checked on its own, and the verdict is held until the
        // closing quote, so a syntax fault further on is reported before a UTF-8 fault.
        if (!ascii && !first_run) valid &= is_valid_utf8(raw);
        if constexpr (KEEP) out.append(raw);
        ++index_;
        if (c == '"') break;
        // Any other stop byte is a raw control character, which JSON forbids in strings.
        if (c != '\\') reject_here("control character (\\u0000-\\u001F) found while parsing a string");

        if (index_ >= n) reject_here("EOF while parsing a string");
        char e = text_[index_++];
        // Without KEEP the decoded byte is dropped; escapes are still checked.
        auto put = [&](char decoded) {
            if constexpr (KEEP) out += decoded;
        };
        switch (e) {
            case '"': put('"'); break;
            case '\\': put('\\'); break;
            case '/': put('/'); break;
            case 'b': put('\b'); break;
            case 'f': put('\f'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'u': {
                auto hex4 = [&]() -> std::uint32_t {
                    // With fewer than four bytes left, the position moves to the end of the text
                    // and EOF is reported.
                    if (index_ + 4 > n) {
                        index_ = n;
                        reject_here("EOF while parsing a string");
                    }
                    std::uint32_t v = 0;
                    bool ok = true;
                    // All four digits are read before judging, so a bad one is reported with the
                    // position after the escape.
                    for (int k = 0; k < 4; ++k) {
                        int d = hex_digit(text_[index_ + k]);
                        ok &= d >= 0;
                        v = (v << 4) | static_cast<std::uint32_t>(d & 0xF);
                    }
                    index_ += 4;
                    if (!ok) reject_here("invalid escape");
                    return v;
                };
                std::uint32_t cp = hex4();
                // A low surrogate must follow a high one; on its own it is rejected with this
                // message.
                if (cp >= 0xDC00 && cp <= 0xDFFF) reject_here("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (char expected : {'\\', 'u'}) {
                        if (index_ >= n) reject_here("EOF while parsing a string");
                        if (text_[index_++] != expected) reject_here("unexpected end of hex escape");
                    }
                    std::uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) reject_here("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if constexpr (KEEP) append_utf8(out, cp);
                break;
            }
            default: reject_here("invalid escape");
        }
        // The next raw run starts right after the escape.
        run = index_;
    }
    // Reached only after the closing quote, so the position points past the whole string.
    if (!valid) reject_here("invalid unicode code point");
}

// Chooses the kind from the first byte after whitespace; enter and leave bracket each container.
Value Reader::parse_value() {
    switch (peek_ws()) {
        // reject_at_next throws, so this case never falls through to the next one.
        case -1: reject_at_next("EOF while parsing a value");
        case 'n': eat(); parse_literal("ull"); return Value();
        case 't': eat(); parse_literal("rue"); return Value::boolean(true);
        case 'f': eat(); parse_literal("alse"); return Value::boolean(false);
        case '"': return Value::string(parse_string());
        case '[': {
            enter();
            eat();
            std::vector<Value> elements;
            elements.reserve(4);
            bool first = true;
            while (next_element(first)) elements.emplace_back() = parse_value();
            end_array();
            leave();
            return Value::array(std::move(elements));
        }
        case '{': {
            enter();
            eat();
            std::vector<Value::Member> members;
            members.reserve(8);
            bool first = true;
            while (next_key(first)) {
                // Members keep their text order, and duplicate keys are all kept; Value::find sees
                // the first one and Value::count reports how many there are.
                Value::Member& member = members.emplace_back();
                member.key = parse_string();
                object_colon();
                member.value = parse_value();
            }
            end_object();
            leave();
            return Value::object(std::move(members));
        }
        default: break;
    }
    // A number starts with '-' or a digit; anything else, such as '+' or '.', is "expected value".
    int c = peek();
    if (c == '-' || is_digit(c)) {
        Number number = parse_number();
        switch (number.kind) {
            case Number::Kind::Unsigned: return Value::unsigned_integer(number.u);
            case Number::Kind::Signed: return Value::signed_integer(number.i);
            case Number::Kind::Float: return Value::floating(number.f);
        }
    }
    reject_at_next("expected value");
}

void Reader::skip_value() {
    // The quick attempt runs on a copy, so a failed attempt leaves index_ and depth_ as they were.
    Reader quick = *this;
    // On failure the exact reader starts again from the original position and throws the same
    // fault and position parse_value would give.
    if (quick.try_skip_value()) {
        *this = quick;
        return;
    }
    skip_value_exactly();  // the fault, told as the reader tells it
}

// One loop over the value, no recursion: the open containers are kept in `in_object`.
// Strings, literals and numbers other than short integers go through the token readers,
// whose faults only end the attempt.
bool Reader::try_skip_value() {
    const char* data = text_.data();
    const std::size_t n = text_.size();
    // Entry k tells whether the k-th open container is an object; entry 0 is unused, hence
    // MAX_DEPTH + 1 entries.
    std::array<bool, MAX_DEPTH + 1> in_object{};
    std::size_t open = 0;
    // A key and its colon, the quote of the key next.
    auto key = [&] {
        // False when the colon is missing, which ends the attempt.
        skip_string();
        return peek_ws() == ':' && (eat(), true);
    };
    try {
        for (;;) {
            // A value starts here.
            int c = peek_ws();
            if (c == '[' || c == '{') {
                // depth_ is the reader's own count, so nesting in the skipped value adds to the
                // depth already entered; past MAX_DEPTH the attempt ends and the exact skip
                // reports the fault.
                if (++depth_ > MAX_DEPTH) return false;
                eat();
                in_object[++open] = c == '{';
                int d = peek_ws();
                // An empty container closes at once and goes on to the after-value loop like any
                // other finished value.
                if (d == (c == '{' ? '}' : ']')) {
                    eat();
                    --depth_;
                    --open;
                } else if (c == '[') {
                    // In an array the next loop pass reads the first element.
                    continue;
                } else if (d != '"' || !key()) {
                    // A non-empty object must start with a key and its colon.
                    return false;
                } else {
                    continue;
                }
            } else if (c == '"') {
                skip_string();
            } else if (c == 't' || c == 'f' || c == 'n') {
                // Literals are compared whole, so "nul" or "tru" ends the attempt.
                std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                if (text_.substr(index_, word.size()) != word) return false;
                index_ += word.size();
            } else if (c == '-' || is_digit(c)) {
                const std::size_t start = index_;
                std::size_t i = index_ + (c == '-');
                std::size_t digits = 0;
                while (i < n && is_digit(data[i])) ++i, ++digits;
                // Integers skipped by hand: 1 to 18 digits, no leading zero, no point or exponent
                // next. "-42," is skipped here, while "0.5" and "007" go to parse_number, which
                // accepts the first and throws on the second.
                const bool plain = digits > 0 && digits <= 18 && (digits == 1 || data[start + (c == '-')] != '0') &&
                                   (i >= n || (data[i] != '.' && data[i] != 'e' && data[i] != 'E'));
                if (plain) {
                    index_ = i;
                } else {
                    (void)parse_number();
                }
            } else {
                return false;
            }
            // After a value: its container goes on or ends.
            for (;;) {
                // With no container open, the top value is complete.
                if (open == 0) return true;
                int d = peek_ws();
                if (d == ',') {
                    eat();
                    int e = peek_ws();
                    if (!in_object[open]) {
                        // After a comma in an array a value must follow: the end of the text or
                        // ']' ends the attempt.
                        if (e < 0 || e == ']') return false;
                        break;
                    }
                    if (e != '"' || !key()) return false;
                    break;
                }
                // Otherwise only the container's closing bracket may follow; closing it continues
                // this loop for the enclosing container.
                if (d != (in_object[open] ? '}' : ']')) return false;
                eat();
                --depth_;
                --open;
            }
        }
    } catch (const Failure&) {
        // Faults from the token readers only end the attempt; the exact skip reports them.
        return false;
    }
}

namespace {

// What a byte of checked text outside strings does to the nesting depth.
constexpr auto DEPTH_STEP = [] {
    std::array<std::int8_t, 256> table{};
    table['['] = table['{'] = 1;
    table[']'] = table['}'] = -1;
    return table;
}();

}  // namespace

// The text has been checked: only strings and brackets are looked at, without a branch on
// the brackets themselves. The position is kept in a local: the bytes read could alias it.
void Reader::skip_checked_value() {
    // Skips leading whitespace and moves index_ to the value's first byte.
    peek_ws();
    const char* data = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = index_;
    auto string = [&] {
        // Starts past the opening quote and hops over the byte after each backslash, so \" does
        // not end the string; the final ++i steps past the closing quote.
        for (++i; i < n && data[i] != '"'; ++i) i += data[i] == '\\';
        ++i;
    };
    if (i >= n) return;
    if (data[i] == '"') {
        string();
    } else if (data[i] != '[' && data[i] != '{') {
        // A literal or a number, up to the byte after it.
        auto ends = [](char b) { return b == ',' || b == ']' || b == '}' || b == ' ' || b == '\n' || b == '\t' || b == '\r'; };
        while (i < n && !ends(data[i])) ++i;
    } else {
        // Walks bytes, adding one per opening bracket and subtracting one per closing one, and
        // stops when the count returns to zero: "[[1],2]" goes 1, 2, 1, 0.
        std::ptrdiff_t depth = 0;
        while (i < n) {
            unsigned char b = static_cast<unsigned char>(data[i]);
            if (b == '"') {
                string();
                continue;
            }
            ++i;
            // Strings are passed by the branch above, so brackets inside them never count.
            depth += DEPTH_STEP[b];
            if (depth == 0) break;
        }
    }
    index_ = i;
}

// Mirrors parse_value step for step, with the same checks and messages, but builds nothing.
void Reader::skip_value_exactly() {
    switch (peek_ws()) {
        case -1: reject_at_next("EOF while parsing a value");
        case 'n': eat(); parse_literal("ull"); return;
        case 't': eat(); parse_literal("rue"); return;
        case 'f': eat(); parse_literal("alse"); return;
        case '"': skip_string(); return;
        case '[': {
            enter();
            eat();
            bool first = true;
            while (next_element(first)) skip_value_exactly();
            end_array();
            leave();
            return;
        }
        case '{': {
            enter();
            eat();
            bool first = true;
            while (next_key(first)) {
                skip_string();
                object_colon();
                skip_value_exactly();
            }
            end_object();
            leave();
            return;
        }
        default: break;
    }
    int c = peek();
    if (c == '-' || is_digit(c)) {
        (void)parse_number();
        return;
    }
    reject_at_next("expected value");
}

// Consumes one value and returns its description for an error message; containers are only
// skipped, so they are described as "sequence" or "map".
std::string Reader::describe_value() {
    switch (peek_ws()) {
        case 'n': eat(); parse_literal("ull"); return "null";
        case 't': eat(); parse_literal("rue"); return "boolean `true`";
        case 'f': eat(); parse_literal("alse"); return "boolean `false`";
        case '"': return describe_string(parse_string());
        case '[': skip_value(); return "sequence";
        case '{': skip_value(); return "map";
        default: break;
    }
    int c = peek();
    if (c == '-' || is_digit(c)) return parse_number().describe();
    skip_value();  // fails with the syntax fault
    return {};
}

// Consumes the offending token, so the error position points after it, then reports it: a boolean
// read from 5 gives "invalid type: integer `5`, expected a boolean".
void Reader::reject_invalid_type(std::string_view expected) {
    std::string found;
    int c = peek_ws();
    switch (c) {
        case 'n': eat(); parse_literal("ull"); found = "null"; break;
        case 't': eat(); parse_literal("rue"); found = "boolean `true`"; break;
        case 'f': eat(); parse_literal("alse"); found = "boolean `false`"; break;
        case '"': found = describe_string(parse_string()); break;
        // Containers are not consumed, so the position stays at their opening bracket.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                found = parse_number().describe();
                break;
            }
            if (c < 0) reject_at_next("EOF while parsing a value");
            reject_at_next("expected value");
    }
    // Always throws; callers rely on this function not returning.
    reject_here(invalid_type(found, expected));
}

bool Reader::read_bool() {
    switch (peek_ws()) {
        case 't': eat(); parse_literal("rue"); return true;
        case 'f': eat(); parse_literal("alse"); return false;
        default: reject_invalid_type("a boolean");
    }
}

// Only a non-negative integer up to max is taken: with a max of 255, 300 is an invalid value.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view name) {
    int c = peek_ws();
    if (c != '-' && !is_digit(c)) reject_invalid_type(name);
    Number number = parse_number();
    switch (number.kind) {
        case Number::Kind::Unsigned:
            if (number.u > max) reject_here(invalid_value(number.describe(), name));
            return number.u;
        // Signs and fractions get different messages: "-1" is an invalid value and "1.0" an
        // invalid type.
        case Number::Kind::Signed: reject_here(invalid_value(number.describe(), name));
        case Number::Kind::Float: reject_here(invalid_type(number.describe(), name));
    }
    return 0;
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view name) {
    int c = peek_ws();
    if (c != '-' && !is_digit(c)) reject_invalid_type(name);
    Number number = parse_number();
    switch (number.kind) {
        case Number::Kind::Unsigned:
            // A non-negative integer only needs to be at most max; min applies to negative ones.
            if (number.u > static_cast<std::uint64_t>(max)) reject_here(invalid_value(number.describe(), name));
            return static_cast<std::int64_t>(number.u);
        case Number::Kind::Signed:
            // Beyond min or max the message quotes the number, e.g. invalid value: integer `-5`.
            if (number.i < min || number.i > max) reject_here(invalid_value(number.describe(), name));
            return number.i;
        case Number::Kind::Float: reject_here(invalid_type(number.describe(), name));
    }
    return 0;
}

float Reader::read_f32() {
    int c = peek_ws();
    if (c != '-' && !is_digit(c)) reject_invalid_type("f32");
    Number number = parse_number();
    switch (number.kind) {
        // Integers convert with rounding to the nearest float: 16777217 becomes 16777216.
        case Number::Kind::Unsigned: return static_cast<float>(number.u);
        case Number::Kind::Signed: return static_cast<float>(number.i);
        // Floats go through to_f32, so a value beyond the float range saturates to FLT_MAX or
        // becomes infinity.
        case Number::Kind::Float: return to_f32(number.f);
    }
    return 0.0f;
}

double Reader::read_f64() {
    int c = peek_ws();
    if (c != '-' && !is_digit(c)) reject_invalid_type("f64");
    Number number = parse_number();
    switch (number.kind) {
        case Number::Kind::Unsigned: return static_cast<double>(number.u);
        case Number::Kind::Signed: return static_cast<double>(number.i);
        case Number::Kind::Float: return number.f;
    }
    return 0.0;
}

std::string Reader::read_string() {
    // Any other value, null included, is an invalid type naming "a string".
    if (peek_ws() != '"') reject_invalid_type("a string");
    return parse_string();
}

std::optional<std::string> Reader::read_optional_string() {
    // null gives nullopt; anything else is read as a required string and reports the same type
    // error.
    if (peek_ws() == 'n') {
        eat();
        parse_literal("ull");
        return std::nullopt;
    }
    return read_string();
}

}  // namespace detail

}  // namespace zinth::protocol::json
