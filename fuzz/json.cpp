// The JSON reader: any value that reads is written and read again to the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "zinth/protocol/json.hpp"

namespace {

using zinth::protocol::json::Value;
using zinth::protocol::json::Writer;

// This rebuilds a parsed value through Writer by recursing on its kind. The round trip therefore
// compares a value with a value, not with the input text, whose spacing and number spelling may
// differ. Object members are written in the order members() yields them.
void write(Writer& writer, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: writer.null(); break;
        case Value::Kind::Bool: writer.boolean(value.as_bool()); break;
        case Value::Kind::Unsigned: writer.unsigned_integer(value.as_unsigned()); break;
        case Value::Kind::Signed: writer.signed_integer(value.as_signed()); break;
        case Value::Kind::Float: writer.f64(value.as_f64()); break;
        case Value::Kind::String: writer.string(value.as_string()); break;
        case Value::Kind::Array:
            writer.begin_array();
            for (const Value& element : value.elements()) write(writer, element);
            writer.end_array();
            break;
        case Value::Kind::Object:
            writer.begin_object();
            for (const Value::Member& member : value.members()) {
                writer.key(member.key);
                write(writer, member.value);
            }
            writer.end_object();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = zinth::protocol::json;
    // Inputs that do not parse end the run with 0, so only values the reader accepts are
    // round-tripped.
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    // Both compact and pretty output must read back, so the whitespace the pretty writer adds is
    // tested against the reader as well.
    for (bool pretty : {false, true}) {
        std::string text;
        Writer writer(text, pretty);
        write(writer, *value);
        auto again = json::parse(text);
        zinth::fuzz::check(again.has_value(), "a written value reads");
        // check aborts when the text does not read, so this dereference is reached only when again
        // holds a value.
        zinth::fuzz::check(*again == *value, "a written value reads back the same");
    }
    return 0;
}
