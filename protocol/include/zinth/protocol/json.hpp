#pragma once

// The protocol's JSON: the writer with the engine's number and string forms, and a strict reader.
//
// The reader accepts RFC 8259 only (no comments, trailing commas, NaN, leading zeros or "+"),
// nests at most 128 arrays or objects deep and stops at the first fault. Its error texts are
// part of the protocol: control surfaces show them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zinth::protocol::json {

inline constexpr std::size_t MAX_DEPTH = 128;

// A read failure. Faults found in the text carry the line (from 1) and the column (bytes into
// the line) at which the reader stood: for a fault found once a whole object or array was read,
// its end. Faults found in a value given already parsed carry none. Not zinth::Error: this
// library uses the standard library only, and the position is part of the protocol's texts.
struct ReadError {
    std::string message;
    std::size_t line = 0;  // 0: no position
    std::size_t column = 0;

    // The message, followed by " at line {} column {}" when positioned.
    std::string what() const;
    bool operator==(const ReadError&) const = default;
};

template <class T>
using Result = std::expected<T, ReadError>;

// Shortest decimal that reads back as the same f32 (resp. f64); null when not finite.
void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);
std::string format_f32(float value);
std::string format_f64(double value);

// A JSON string literal with the protocol's escapes (\" \\ \b \t \n \f \r, \u00XX for the other
// control characters; everything else, U+007F and non-ASCII included, as it is).
void append_string(std::string& out, std::string_view text);

// Streams JSON text into a string. Compact: no white space at all. Pretty (the project file):
// every member and element on its own line, two spaces per level, ": " after keys, "[]" and
// "{}" for empty containers, no final line feed.
class Writer {
public:
    explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void f32(float value);
    void f64(double value);
    void string(std::string_view value);

private:
    void open(char bracket);
    void close(char bracket);
    void before_value();
    void new_line();

    std::string& out_;
    bool pretty_;
    bool after_key_ = false;
    // One entry per open container: whether it already holds a member or element.
    std::vector<bool> non_empty_;
};

// A parsed JSON document. Objects keep their members in document order; a repeated key is kept
// too, so that a typed reader can tell it as a duplicate of the member it reads.
class Value {
public:
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    struct Member;

    // User-provided, so that building a document does not zero each value before filling it.
    // Defined below `Member`: clang needs the members' complete type where the body stands.
    Value() noexcept;
    static Value boolean(bool v);
    static Value unsigned_integer(std::uint64_t v);  // non-negative integers
    static Value signed_integer(std::int64_t v);     // negative integers
    static Value floating(double v);                 // numbers with fraction or exponent, or beyond 64 bits
    static Value string(std::string v);
    static Value array(std::vector<Value> elements);
    static Value object(std::vector<Member> members);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }

    bool as_bool() const { return kind_ == Kind::Bool && bool_; }
    std::uint64_t as_unsigned() const { return kind_ == Kind::Unsigned ? unsigned_ : 0; }
    std::int64_t as_signed() const { return kind_ == Kind::Signed ? signed_ : 0; }
    // Any number as f64 (integers rounded to the nearest).
    double as_f64() const;
    const std::string& as_string() const { return string_; }
    const std::vector<Value>& elements() const { return elements_; }
    const std::vector<Member>& members() const { return members_; }

    // The first member named `key`, or null when there is none.
    const Value* find(std::string_view key) const;
    // How often `key` occurs among the members.
    std::size_t count(std::string_view key) const;

    // "integer `5`", "floating point `1.5`", "string \"x\"", "null", "map", "sequence", ...:
    // how the reader's invalid-type texts tell this value.
    std::string describe() const;

    bool operator==(const Value&) const;

private:
    Kind kind_ = Kind::Null;
    union {
        bool bool_;
        std::uint64_t unsigned_ = 0;
        std::int64_t signed_;
        double float_;
    };
    std::string string_;
    std::vector<Value> elements_;
    std::vector<Member> members_;
};

struct Value::Member {
    Member() noexcept {}
    Member(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

inline Value::Value() noexcept {}

// Reads one whole document; only white space may follow the value.
Result<Value> parse(std::string_view text);

}  // namespace zinth::protocol::json
