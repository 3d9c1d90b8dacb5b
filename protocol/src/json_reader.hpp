#pragma once

// The cursor of the strict reader. Typed readers pull tokens from it and stop at the first fault
// by throwing a Failure, which the public entry points turn into an error value.
//
// Positions follow one rule: a fault is reported where the reader stood when it noticed it.
// "Here" is the number of bytes consumed on the current line; "at the next byte" is one further
// (the column of a byte that was looked at but not consumed).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zinth/protocol/json.hpp"

namespace zinth::protocol::json::detail {

// Thrown, not returned: the typed readers nest as deep as the document, and one catch at each
// public entry point keeps every record reader free of propagation. Nothing thrown leaves the
// library.
struct Failure {
    ReadError error;
};

[[noreturn]] inline void reject(std::string message) { throw Failure{ReadError{std::move(message), 0, 0}}; }

// A number token as read: non-negative integers as u64, negative ones as i64, everything else
// (fraction, exponent, beyond 64 bits, negative zero) as f64.
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    std::string describe() const;
};

std::string describe_string(std::string_view text);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a` or `b`" and the other list forms.
template <class Names>
std::string unknown_variant(std::string_view given, const Names& names) {
    // Appended piece by piece: GCC 12 at -O3 takes "`" + std::string(...) for an overlapping
    // copy (-Wrestrict).
    std::string text = "unknown variant `";
    text += given;
    text += "`, expected ";
    auto quoted = [&](std::string_view name) {
        text += '`';
        text += name;
        text += '`';
    };
    if (names.size() == 1) {
        quoted(names[0]);
    } else if (names.size() == 2) {
        quoted(names[0]);
        text += " or ";
        quoted(names[1]);
    } else {
        text += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) text += ", ";
            quoted(names[i]);
        }
    }
    return text;
}
// "1 element" / "3 elements".
std::string elements(std::size_t count);

// Rounds an f64 to the nearest f32; magnitudes beyond the f32 range become infinities.
float to_f32(double value);

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips white space and gives the next byte without consuming it, -1 at the end.
    int peek_ws() {
        while (index_ < text_.size()) {
            char c = text_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++index_;
        }
        return -1;
    }
    int peek() const {
        return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
    }
    void eat() { ++index_; }
    std::size_t index() const { return index_; }

    ReadError error_here(std::string message) const;
    ReadError error_at_next(std::string message) const;
    [[noreturn]] void reject_here(std::string message) const { throw Failure{error_here(std::move(message))}; }
    [[noreturn]] void reject_at_next(std::string message) const {
        throw Failure{error_at_next(std::move(message))};
    }
    // Gives an unpositioned failure the position at which the reader now stands.
    Failure positioned(Failure failure) const {
        if (failure.error.line == 0) failure.error = error_here(std::move(failure.error.message));
        return failure;
    }
    // Places a failure where the reader now stands, whatever position it had.
    Failure placed_here(Failure failure) const {
        failure.error = error_here(std::move(failure.error.message));
        return failure;
    }

    // Nesting guard around every array and object; call before consuming the bracket.
    void enter() {
        if (++depth_ > MAX_DEPTH) reject_at_next("recursion limit exceeded");
    }
    void leave() { --depth_; }

    // Inside an array whose "[" is consumed: true when another element follows (its first byte
    // not consumed), false at "]" (not consumed).
    bool next_element(bool& first);
    // Inside an object whose "{" is consumed: true when a key string follows (its quote not
    // consumed), false at "}" (not consumed).
    bool next_key(bool& first);
    void object_colon();
    // Consumes "]" / "}" after the last element or member read.
    void end_array();
    void end_object();
    // Only white space may follow the top-level value.
    void end_document();
    // What the closing "]"/"}" step does to the position when the content already failed.
    void settle_array() {
        if (peek_ws() == ']') eat();
    }
    void settle_object() {
        if (peek_ws() == '}') eat();
    }

    // Tokens. parse_string expects the opening quote not yet consumed.
    void parse_literal(std::string_view rest);
    Number parse_number();
    std::string parse_string();
    void skip_string();  // checks a string without keeping it

    // Values of any shape.
    Value parse_value();
    // Checks a value as parse_value does, with the same faults, but builds nothing.
    void skip_value();
    // Passes over a value of text that skip_value has already checked.
    void skip_checked_value();
    // Consumes a value and tells it as the invalid-type texts do; containers are skipped.
    std::string describe_value();

    // The fault for a value of the wrong JSON type: consumes a scalar (reporting its own
    // syntax faults) and fails with "invalid type: {found}, expected {expected}".
    [[noreturn]] void reject_invalid_type(std::string_view expected);

    // Typed scalars; each skips white space first.
    bool read_bool();
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view name);
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view name);
    float read_f32();
    double read_f64();
    std::string read_string();
    std::optional<std::string> read_optional_string();

private:
    template <bool KEEP>
    void scan_string(std::string& out);
    // skip_value's quick way: true when the value is sound, false at anything doubtful
    // (the reader then stands anywhere), so that skip_value_exactly tells the fault.
    bool try_skip_value();
    void skip_value_exactly();

    std::string_view text_;
    std::size_t index_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace zinth::protocol::json::detail
