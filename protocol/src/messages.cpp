#include "zinth/protocol/messages.hpp"

#include <array>
#include <span>
#include <utility>

#include "json_reader.hpp"
#include "records.hpp"

namespace zinth::protocol {

namespace json::detail {

namespace {

constexpr std::array<std::string_view, 2> CLIENT_MESSAGE_TAGS = {message::Command::tag,
                                                                 message::RequestSnapshot::tag};

std::size_t command_index(const Value& tag) {
    if (tag.kind() == Value::Kind::String) {
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            if (COMMAND_TAGS[i] == tag.as_string()) return i;
        }
        fail(unknown_variant(tag.as_string(), COMMAND_TAGS));
    }
    if (tag.kind() == Value::Kind::Unsigned) {
        if (tag.as_unsigned() < COMMAND_COUNT) return static_cast<std::size_t>(tag.as_unsigned());
        fail(invalid_value(tag.describe(), "variant index 0 <= i < " + std::to_string(COMMAND_COUNT)));
    }
    fail(invalid_type(tag.describe(), "variant identifier"));
}

// Reads variant I from the whole command object (whose "type" member is no field of any
// variant, so it is passed over like an unknown member) or from the array elements after the tag.
template <std::size_t I>
ControlCommand read_variant(const Value* object, std::span<const Value> rest) {
    using Variant = std::variant_alternative_t<I, ControlCommandVariant>;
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

constexpr auto VARIANT_READERS = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<VariantReader, sizeof...(I)>{&read_variant<I>...};
}(std::make_index_sequence<COMMAND_COUNT>{});

// The tag of a client message, straight from the text: a string only.
std::size_t read_client_tag(Reader& r) {
    int c = r.peek_ws();
    if (c < 0) r.fail_at_next("EOF while parsing a value");
    if (c != '"') r.fail_invalid_type("variant identifier");
    std::string tag = r.parse_string();
    for (std::size_t i = 0; i < CLIENT_MESSAGE_TAGS.size(); ++i) {
        if (CLIENT_MESSAGE_TAGS[i] == tag) return i;
    }
    r.fail_here(unknown_variant(tag, CLIENT_MESSAGE_TAGS));
}

// The message is buffered first (tag found wherever it stands, the rest kept as parsed values),
// then its variant is read from the buffer; faults of that second step stand at the message's end.
ClientMessage read_client(Reader& r) {
    std::size_t variant = 0;
    Value content;
    int c = r.peek_ws();
    if (c == '{') {
        r.enter();
        r.eat();
        bool have_tag = false;
        std::vector<Value::Member> members;
        bool first = true;
        while (r.next_key(first)) {
            std::string key = r.parse_string();
            if (key == "type") {
                if (have_tag) {
                    r.settle_object();
                    r.fail_here(duplicate_field("type"));
                }
                r.object_colon();
                variant = read_client_tag(r);
                have_tag = true;
                continue;
            }
            r.object_colon();
            Value::Member& member = members.emplace_back();
            member.key = std::move(key);
            member.value = r.parse_value();
        }
        if (!have_tag) {
            r.settle_object();
            r.fail_here(missing_field("type"));
        }
        r.end_object();
        r.leave();
        content = Value::object(std::move(members));
    } else if (c == '[') {
        r.enter();
        r.eat();
        bool first = true;
        if (!r.next_element(first)) {
            r.settle_array();
            r.fail_here(missing_field("type"));
        }
        variant = read_client_tag(r);
        std::vector<Value> rest;
        while (r.next_element(first)) rest.push_back(r.parse_value());
        r.end_array();
        r.leave();
        content = Value::array(std::move(rest));
    } else {
        if (c < 0) r.fail_at_next("EOF while parsing a value");
        r.fail_invalid_type("internally tagged enum ClientMessage");
    }

    if (variant == 1) return message::RequestSnapshot{};
    message::Command command;
    try {
        read_value(content, command);
    } catch (Failure& failure) {
        throw r.positioned(std::move(failure));
    }
    return command;
}

}  // namespace

ControlCommand read_command_value(const Value& v) {
    if (v.kind() == Value::Kind::Object) {
        const Value* tag = nullptr;
        std::size_t index = 0;
        for (const Value::Member& member : v.members()) {
            if (member.key != "type") continue;
            if (tag) fail(duplicate_field("type"));
            tag = &member.value;
            index = command_index(member.value);
        }
        if (!tag) fail(missing_field("type"));
        return VARIANT_READERS[index](&v, {});
    }
    if (v.kind() == Value::Kind::Array) {
        std::span<const Value> elements_read(v.elements());
        if (elements_read.empty()) fail(missing_field("type"));
        std::size_t index = command_index(elements_read.front());
        return VARIANT_READERS[index](nullptr, elements_read.subspan(1));
    }
    fail(invalid_type(v.describe(), "internally tagged enum ControlCommand"));
}

}  // namespace json::detail

json::Result<ClientMessage> read_client_message(std::string_view text) {
    try {
        json::detail::Reader reader(text);
        ClientMessage message = json::detail::read_client(reader);
        reader.end_document();
        return message;
    } catch (json::detail::Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

json::Result<ControlCommand> read_control_command(const json::Value& value) {
    try {
        return json::detail::read_command_value(value);
    } catch (json::detail::Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

json::Result<ControlCommand> read_control_command(std::string_view text) {
    try {
        json::detail::Reader reader(text);
        json::Value value = reader.parse_value();
        // Read from the whole value, so its faults stand at the value's end.
        ControlCommand command;
        try {
            command = json::detail::read_command_value(value);
        } catch (json::detail::Failure& failure) {
            throw reader.positioned(std::move(failure));
        }
        reader.end_document();
        return command;
    } catch (json::detail::Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

void write_json(json::Writer& writer, const ServerMessage& message) {
    std::visit(
        [&](const auto& variant) {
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

template <class T>
std::string compact(const T& value, std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    json::Writer writer(out);
    write_json(writer, value);
    return out;
}

}  // namespace

std::string to_json(const ServerMessage& message) { return compact(message, 4096); }
std::string to_json(const ControlState& state) { return compact(state, 4096); }
std::string to_json(const EngineMetrics& metrics) { return compact(metrics, 512); }
std::string to_json(const MediaClip& clip) { return compact(clip, 256); }

}  // namespace zinth::protocol
