/*
 * Reads client messages and control commands from JSON text or from parsed values, and writes
 * server messages and state records as compact JSON. Text is read in two passes: a copy of the
 * reader is kept at the value's start, the first pass checks the whole value and finds its tag,
 * then the chosen variant is read again from the copy. Faults of that second pass are moved to
 * where the first pass ended. Commands are dispatched through two compile-time tables of
 * per-variant readers, one for parsed values and one for text, both indexed by the tag's position
 * in COMMAND_TAGS. Each public entry point catches Failure and returns its error as a value.
 */
#include "zinth/protocol/messages.hpp"

#include <array>
#include <span>
#include <utility>

#include "json_reader.hpp"
#include "records.hpp"

namespace zinth::protocol {

namespace json::detail {

namespace {

// Position 1 is RequestSnapshot, which read_client tests as `variant == 1`; position 0, Command,
// is the default.
constexpr std::array<std::string_view, 2> CLIENT_MESSAGE_TAGS = {message::Command::tag,
                                                                 message::RequestSnapshot::tag};

// A string must equal one of COMMAND_TAGS, and an unsigned number must be below COMMAND_COUNT.
// With three commands, 2 is taken and 3 fails as "variant index 0 <= i < 3". Any other kind,
// including a negative or fractional number, is an invalid type. All faults are thrown without a
// position.
std::size_t command_index(const Value& tag) {
    if (tag.kind() == Value::Kind::String) {
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            if (COMMAND_TAGS[i] == tag.as_string()) return i;
        }
        reject(unknown_variant(tag.as_string(), COMMAND_TAGS));
    }
    if (tag.kind() == Value::Kind::Unsigned) {
        if (tag.as_unsigned() < COMMAND_COUNT) return static_cast<std::size_t>(tag.as_unsigned());
        reject(invalid_value(tag.describe(), "variant index 0 <= i < " + std::to_string(COMMAND_COUNT)));
    }
    reject(invalid_type(tag.describe(), "variant identifier"));
}

// Reads variant I from the whole command object (whose "type" member is no field of any
// variant, so it is passed over like an unknown member) or from the array elements after the tag.
template <std::size_t I>
ControlCommand read_variant(const Value* object, std::span<const Value> rest) {
    using Variant = std::variant_alternative_t<I, ControlCommandVariant>;
    // Value-initialized, so a variant without fields is complete as it stands.
    Variant variant{};
    // A variant without members takes whatever follows its tag.
    if constexpr (FIELD_COUNT<Variant> > 0) {
        if (object) {
            read_record_value(*object, variant);
        } else {
            read_record_elements(rest, variant);
        }
    }
    return ControlCommand{std::move(variant)};
}

using VariantReader = ControlCommand (*)(const Value*, std::span<const Value>);

// Entry i reads alternative i, and command_index only returns values below COMMAND_COUNT, so the
// lookup stays in range.
constexpr auto VARIANT_READERS = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<VariantReader, sizeof...(I)>{&read_variant<I>...};
}(std::make_index_sequence<COMMAND_COUNT>{});

// The tag of a client message, straight from the text: a string only.
std::size_t read_client_tag(Reader& r) {
    int c = r.peek_ws();
    // A negative peek means the text ended.
    if (c < 0) r.reject_at_next("EOF while parsing a value");
    // Unlike command tags, a client message tag cannot be a number.
    if (c != '"') r.reject_invalid_type("variant identifier");
    std::string tag = r.parse_string();
    for (std::size_t i = 0; i < CLIENT_MESSAGE_TAGS.size(); ++i) {
        if (CLIENT_MESSAGE_TAGS[i] == tag) return i;
    }
    // The fault stands just after the tag's closing quote.
    r.reject_here(unknown_variant(tag, CLIENT_MESSAGE_TAGS));
}

// The tag of a command in the text: a variant name, or its index.
std::size_t read_command_tag(Reader& r) {
    int c = r.peek_ws();
    if (c == '"') {
        std::string tag = r.parse_string();
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            if (COMMAND_TAGS[i] == tag) return i;
        }
        reject(unknown_variant(tag, COMMAND_TAGS));
    }
    // '-' is let in so that a negative number parses and then fails as a wrong type, not as a
    // syntax fault.
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number number = r.parse_number();
        if (number.kind != Number::Kind::Unsigned) reject(invalid_type(number.describe(), "variant identifier"));
        if (number.u < COMMAND_COUNT) return static_cast<std::size_t>(number.u);
        reject(invalid_value(number.describe(), "variant index 0 <= i < " + std::to_string(COMMAND_COUNT)));
    }
    // describe_value consumes whatever stands here, containers included, to name it in the
    // message.
    reject(invalid_type(r.describe_value(), "variant identifier"));
}

// Passes over the rest of a checked array whose "[" and first elements are consumed, and its "]".
void skip_elements(Reader& r, bool& first) {
    while (r.next_element(first)) r.skip_checked_value();
    // Also consumes the closing "]".
    r.end_array();
}

// Variant I from the whole command object ("type" is no field of any variant and is passed
// over like an unknown member), or from the array elements after the tag (`first` tells
// whether one has been taken). A variant without members takes whatever follows its tag.
template <std::size_t I>
ControlCommand read_variant_text(Reader& r, bool object, bool& first) {
    using Variant = std::variant_alternative_t<I, ControlCommandVariant>;
    Variant variant{};
    if constexpr (FIELD_COUNT<Variant> > 0) {
        if (object) {
            read_text<Dialect::Message>(r, variant);
        } else {
            read_record_elements_text<Dialect::Message>(r, variant, first);
        }
    } else if (object) {
        // The reader stands at the object's "{", so the whole object, its "type" member included,
        // is passed over.
        r.skip_checked_value();
    } else {
        skip_elements(r, first);
    }
    return ControlCommand{std::move(variant)};
}

using VariantTextReader = ControlCommand (*)(Reader&, bool, bool&);

// Same table shape as VARIANT_READERS, for the text path.
constexpr auto VARIANT_TEXT_READERS = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<VariantTextReader, sizeof...(I)>{&read_variant_text<I>...};
}(std::make_index_sequence<COMMAND_COUNT>{});

// The message is checked in full first (tag found wherever it stands, the rest passed over
// without being kept), then its variant is read from the text again; faults of that second
// step stand at the message's end, as if read from a parsed value.
ClientMessage read_client(Reader& r) {
    std::size_t variant = 0;
    // Kept at the message start so the object form can be read again from its "{".
    Reader content = r;
    bool first = true;
    int c = r.peek_ws();
    if (c == '{') {
        r.enter();
        r.eat();
        bool have_tag = false;
        while (r.next_key(first)) {
            std::string key = r.parse_string();
            if (key == "type") {
                if (have_tag) {
                    // settle_object consumes a "}" only when one follows; the duplicate is
                    // reported wherever the reader then stands.
                    r.settle_object();
                    r.reject_here(duplicate_field("type"));
                }
                r.object_colon();
                variant = read_client_tag(r);
                have_tag = true;
                continue;
            }
            r.object_colon();
            r.skip_value();
        }
        if (!have_tag) {
            // next_key stopped at "}" without consuming it. Settling eats it, so a missing tag is
            // reported just after the closing brace.
            r.settle_object();
            r.reject_here(missing_field("type"));
        }
        r.end_object();
        r.leave();
    } else if (c == '[') {
        r.enter();
        r.eat();
        if (!r.next_element(first)) {
            // For "[]", the fault stands after the "]".
            r.settle_array();
            r.reject_here(missing_field("type"));
        }
        variant = read_client_tag(r);
        // Moved past the tag, so the second pass starts at the variant's fields. rest_first is a
        // copy, so `first` still says that the tag element has been taken.
        content = r;
        bool rest_first = first;
        while (r.next_element(rest_first)) r.skip_value();
        r.end_array();
        r.leave();
    } else {
        if (c < 0) r.reject_at_next("EOF while parsing a value");
        r.reject_invalid_type("internally tagged enum ClientMessage");
    }

    // RequestSnapshot has nothing to read; the rest of the message was checked and is ignored.
    if (variant == 1) return message::RequestSnapshot{};
    message::Command command;
    try {
        if (c == '{') {
            read_text<Dialect::Message>(content, command);
        } else {
            read_record_elements_text<Dialect::Message>(content, command, first);
        }
    } catch (Failure& failure) {
        // A bad field inside an otherwise sound message is reported just after the message's
        // closing bracket.
        throw r.placed_here(std::move(failure));
    }
    return command;
}

}  // namespace

// Expects text that skip_value has already checked. For an object, a scratch copy finds the tag
// without moving r, and the variant reader then reads the whole object from r. For an array, the
// tag is the first element and the fields follow it in order.
ControlCommand read_command_text(Reader& r) {
    int c = r.peek_ws();
    if (c == '{') {
        Reader scan = r;
        scan.eat();
        bool first = true;
        std::optional<std::size_t> index;
        while (scan.next_key(first)) {
            std::string key = scan.parse_string();
            scan.object_colon();
            if (key != "type") {
                scan.skip_checked_value();
                continue;
            }
            // Tag faults here are unpositioned; the caller places them at the value's end.
            if (index) reject(duplicate_field("type"));
            index = read_command_tag(scan);
        }
        if (!index) reject(missing_field("type"));
        // Only the array form uses the element flag.
        bool unused = true;
        return VARIANT_TEXT_READERS[*index](r, true, unused);
    }
    if (c == '[') {
        r.enter();
        r.eat();
        bool first = true;
        // An empty array has no tag.
        if (!r.next_element(first)) reject(missing_field("type"));
        std::size_t index = read_command_tag(r);
        // first is already false, so the variant's fields must be preceded by commas.
        ControlCommand command = VARIANT_TEXT_READERS[index](r, false, first);
        r.leave();
        return command;
    }
    reject(invalid_type(r.describe_value(), "internally tagged enum ControlCommand"));
}

// Every "type" member is looked at, so a second one fails as a duplicate even when the first one
// was valid.
ControlCommand read_command_value(const Value& v) {
    if (v.kind() == Value::Kind::Object) {
        const Value* tag = nullptr;
        std::size_t index = 0;
        for (const Value::Member& member : v.members()) {
            if (member.key != "type") continue;
            if (tag) reject(duplicate_field("type"));
            tag = &member.value;
            index = command_index(member.value);
        }
        if (!tag) reject(missing_field("type"));
        // The whole object is passed, "type" included, and there are no trailing elements.
        return VARIANT_READERS[index](&v, {});
    }
    if (v.kind() == Value::Kind::Array) {
        std::span<const Value> elements_read(v.elements());
        if (elements_read.empty()) reject(missing_field("type"));
        std::size_t index = command_index(elements_read.front());
        // The elements after the tag are the variant's fields, in order.
        return VARIANT_READERS[index](nullptr, elements_read.subspan(1));
    }
    reject(invalid_type(v.describe(), "internally tagged enum ControlCommand"));
}

}  // namespace json::detail

json::Result<ClientMessage> read_client_message(std::string_view text) {
    try {
        json::detail::Reader reader(text);
        ClientMessage message = json::detail::read_client(reader);
        // Only white space may follow the message, so trailing text fails after a valid message.
        reader.end_document();
        return message;
    } catch (json::detail::Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

json::Result<ControlCommand> read_control_command(const json::Value& value) {
    try {
        // Faults from reject carry line and column 0, since a parsed value has no text position.
        return json::detail::read_command_value(value);
    } catch (json::detail::Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

json::Result<ControlCommand> read_control_command(std::string_view text) {
    try {
        json::detail::Reader reader(text);
        // Copied before skip_value. That full check of syntax and depth is what lets
        // read_command_text use skip_checked_value on the copy.
        json::detail::Reader content = reader;
        reader.skip_value();
        // Faults of the checked text stand at the value's end.
        ControlCommand command;
        try {
            command = json::detail::read_command_text(content);
        } catch (json::detail::Failure& failure) {
            throw reader.placed_here(std::move(failure));
        }
        // Reached only after the second pass succeeds; trailing text is still rejected.
        reader.end_document();
        return command;
    } catch (json::detail::Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

void write_json(json::Writer& writer, const ServerMessage& message) {
    std::visit(
        [&](const auto& variant) {
            // "type" is always written first, followed by the fields in for_each_field order.
            writer.begin_object();
            writer.key("type");
            writer.string(variant.tag);
            for_each_field(variant, [&](std::string_view name, const auto& member) {
                writer.key(name);
                json::detail::write(writer, member);
            });
            writer.end_object();
        },
        message.as_variant());
}

void write_json(json::Writer& writer, const ControlState& state) { json::detail::write(writer, state); }
void write_json(json::Writer& writer, const EngineMetrics& metrics) {
    json::detail::write(writer, metrics);
}
void write_json(json::Writer& writer, const MediaClip& clip) { json::detail::write(writer, clip); }

namespace {

// reserve is only a capacity hint; the output may grow past it.
template <class T>
std::string compact(const T& value, std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    json::Writer writer(out);
    write_json(writer, value);
    return out;
}

}  // namespace

// Each overload sizes the buffer for its record; longer output still works and only reallocates.
std::string to_json(const ServerMessage& message) { return compact(message, 4096); }
std::string to_json(const ControlState& state) { return compact(state, 4096); }
std::string to_json(const EngineMetrics& metrics) { return compact(metrics, 512); }
std::string to_json(const MediaClip& clip) { return compact(clip, 256); }

}  // namespace zinth::protocol
