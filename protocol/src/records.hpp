/*
 * Each protocol record exposes a compile-time field list through fields(), and these templates
 * walk it by position. with_field and field_index turn a runtime key or position into a
 * compile-time index, and field_ref reaches the member. write, read_text and read_value then
 * recurse through records, optionals, vectors and fixed arrays down to scalars. Both readers share
 * one rule for absent members: a MissingDefaults value first, then none for an optional, else a
 * missing-field fault. A fault ends a read through reject or the Reader's reject_* calls, and the
 * code after those calls assumes they do not return.
 */
#pragma once

// Generic JSON forms of the protocol's records, driven by their field lists (reflect.hpp):
// - write: members in declaration order, every member present;
// - read_text: straight from the text, with positions, in one of two dialects: the project
//   file's, and the messages' (whose enumeration, overlong-array and command rules are those
//   of read_value; their callers check the text first and place faults at the value's end);
// - read_value: from an already parsed value, without positions.
// A record is read from an object (any order, unknown members ignored, repeats refused) or from
// an array of its members' values in declaration order.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_reader.hpp"
#include "zinth/protocol/commands.hpp"
#include "zinth/protocol/control_state.hpp"
#include "zinth/protocol/json.hpp"
#include "zinth/protocol/reflect.hpp"

namespace zinth::protocol::json::detail {

// ---------------------------------------------------------------------------------------------
// Traits

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// Any type with a static fields() counts as a record; the last branch of write asserts it.
template <class T>
concept Record = requires { T::fields(); };

// The name in "struct {}" texts. Records of this library name themselves with `type_name` or,
// for a variant of a tagged union, `variant_name`; the control-state records are named here.
template <class R>
constexpr std::string_view record_name() {
    // The four control-state types are matched by exact type. Any other R must declare a static
    // type_name, or this fails to compile.
    if constexpr (std::is_same_v<R, ControlState>) return "ControlState";
    else if constexpr (std::is_same_v<R, LayerState>) return "LayerState";
    else if constexpr (std::is_same_v<R, EffectSlot>) return "EffectSlot";
    else if constexpr (std::is_same_v<R, LayerTransform>) return "LayerTransform";
    else return R::type_name;
}

template <class R>
std::string struct_expectation() {
    // A variant of a tagged union is recognised by having variant_name, which takes precedence
    // over record_name in the fault text.
    if constexpr (requires { R::variant_name; }) {
        return "struct variant " + std::string(R::variant_name);
    } else {
        return "struct " + std::string(record_name<R>());
    }
}

// Members that take a value when they are absent (absence only: null or a wrong type stays an
// error). `apply` sets member `index` of `record` and gives true when that member has one.
template <class R>
struct MissingDefaults {
    // With no specialisation, no member has a fallback, so every absent member that is not
    // optional is a fault.
    static bool apply(R&, std::size_t) { return false; }
};

// The project file's defaults (the only reader of these records is the project file's).
static_assert(std::get<4>(ControlState::fields()).name == "audio_gain" &&
              std::get<12>(ControlState::fields()).name == "layers");
// The switch cases below name fields by position. These asserts pin only positions 4 and 12 of
// ControlState and 6 and 10 of LayerState to their names, so the other cases must be checked by
// hand when a field list changes.
static_assert(std::get<6>(LayerState::fields()).name == "solo" &&
              std::get<10>(LayerState::fields()).name == "effects");
template <>
struct MissingDefaults<ControlState> {
    // Any index not listed, such as 0 to 3 or 8 to 10, stays required unless its member is
    // optional.
    static bool apply(ControlState& state, std::size_t index) {
        switch (index) {
            case 4: state.audio_gain = 1.0f; return true;
            case 5: state.audio_gate = 0.015f; return true;
            case 6: state.clock_source = ClockSource::Internal; return true;
            case 7: state.demo_mode = false; return true;
            case 11: state.blackout = false; return true;
            case 12: state.layers = default_layers(); return true;
            default: return false;
        }
    }
};

template <>
struct MissingDefaults<LayerState> {
    // Positions 0 to 5 have no fallback. An absent transform becomes a value-initialised
    // LayerTransform and absent effects an empty list.
    static bool apply(LayerState& layer, std::size_t index) {
        switch (index) {
            case 6: layer.solo = false; return true;
            case 7: layer.bus = CrossfaderBus::Off; return true;
            case 8: layer.color = {1.0f, 0.28f, 0.035f}; return true;
            case 9: layer.transform = LayerTransform{}; return true;
            case 10: layer.effects.clear(); return true;
            default: return false;
        }
    }
};

// The number of entries in the tuple returned by fields().
template <class R>
inline constexpr std::size_t FIELD_COUNT = std::tuple_size_v<decltype(R::fields())>;

// Calls f(std::integral_constant<I>) for the field whose index is `index`.
template <class R, class F>
void with_field(std::size_t index, F&& f) {
    // The fold instantiates f for every field but calls it only for the one equal to index; an
    // index at or past FIELD_COUNT calls nothing.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (f(std::integral_constant<std::size_t, I>{}), 0) : 0), ...);
    }(std::make_index_sequence<FIELD_COUNT<R>>{});
}

template <class R>
int field_index(std::string_view key) {
    // Gives the position of the first field whose name equals key, or -1 for an unknown key. The
    // found < 0 test keeps a later equal name from overwriting it.
    int found = -1;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        constexpr auto fields = R::fields();
        ((found < 0 && std::get<I>(fields).name == key ? (found = static_cast<int>(I), 0) : 0), ...);
    }(std::make_index_sequence<FIELD_COUNT<R>>{});
    return found;
}

template <class R, std::size_t I>
constexpr std::string_view field_name() {
    return std::get<I>(R::fields()).name;
}

template <class R, std::size_t I>
auto& field_ref(R& record) {
    // member is a pointer to member, so .* yields a reference to that member of record, and reads
    // write straight into it.
    return record.*(std::get<I>(R::fields()).member);
}

// After an object form: members that were absent take their defaults, optional text becomes
// none, and the first other absent member in declaration order is the fault (`missing` fails).
template <class R, class Missing>
void fill_missing(R& out, const std::array<bool, FIELD_COUNT<R>>& seen, Missing&& missing) {
    // seen is indexed by field position. A member with a default takes it; otherwise an optional
    // is reset, and any other member calls missing. Because missing does not return, the first
    // such member in declaration order decides the fault.
    for (std::size_t i = 0; i < FIELD_COUNT<R>; ++i) {
        if (seen[i] || MissingDefaults<R>::apply(out, i)) continue;
        with_field<R>(i, [&](auto k) {
            using Member = std::remove_reference_t<decltype(field_ref<R, k.value>(out))>;
            if constexpr (IsOptional<Member>::value) {
                field_ref<R, k.value>(out).reset();
            } else {
                missing(field_name<R, k.value>());
            }
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
void write(Writer& w, const T& value) {
    // bool is tested before the integral branches because bool is itself an unsigned integral type
    // and would otherwise be written as a number.
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_enum_v<T>) {
        w.string(enum_name(value));
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(value);
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.unsigned_integer(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.signed_integer(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (IsOptional<T>::value) {
        // An empty optional is written as null, so the member is still present in the output.
        if (value) {
            write(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
        // Vectors and fixed arrays both become JSON arrays, and a fixed array is always written
        // with all its elements.
        w.begin_array();
        for (const auto& element : value) write(w, element);
        w.end_array();
    } else {
        static_assert(Record<T>);
        w.begin_object();
        for_each_field(value, [&](std::string_view name, const auto& member) {
            w.key(name);
            write(w, member);
        });
        w.end_object();
    }
}

// ---------------------------------------------------------------------------------------------
// Reading from the text

// A message is read into its types only once its whole text has been checked, so what its
// readers pass over needs no second check.
enum class Dialect { ProjectFile, Message };

template <Dialect D>
void skip_unread(Reader& r) {
    // This is used for unknown object members. A message's text was checked beforehand, so it can
    // be skipped without a second check; the project file's text has not been checked.
    if constexpr (D == Dialect::Message) {
        r.skip_checked_value();
    } else {
        r.skip_value();
    }
}

// ProjectFile is the default dialect, so read_project_file's call reads in the project-file
// dialect.
template <Dialect D = Dialect::ProjectFile, class T>
void read_text(Reader& r, T& out);

// Defined with the command reader.
ControlCommand read_command_text(Reader& r);

// An enumeration as a message gives it: its name, or a map of one member, the name, whose
// value is null or {}. The text has been checked already.
template <class E>
E read_enum_message(Reader& r) {
    // The lookup relies on reject not returning, since it dereferences the optional right after
    // the check.
    auto lookup = [](const std::string& name) {
        auto value = enum_from_name<E>(name);
        if (!value) reject(unknown_variant(name, EnumTraits<E>::names));
        return *value;
    };
    int c = r.peek_ws();
    if (c == '"') return lookup(r.parse_string());
    if (c != '{') reject(invalid_type(r.describe_value(), "string or map"));
    // member is a copy of the reader at the map's start. r skips the whole value first, so r is
    // past the map whatever follows, and the copies do the inner reading.
    Reader member = r;
    r.skip_checked_value();
    member.eat();
    bool first = true;
    std::size_t count = 0;
    // The first pass counts keys with its own copy and looks no name up, so {"A":null,"B":null} is
    // refused for having two keys even when A is not a known name.
    for (Reader counter = member; counter.next_key(first); ++count) {
        counter.skip_string();
        counter.object_colon();
        counter.skip_checked_value();
    }
    if (count != 1) reject(invalid_value("map", "map with a single key"));
    // The second pass starts again from member's position, so first must be reset.
    first = true;
    member.next_key(first);
    E value = lookup(member.parse_string());
    member.object_colon();
    int u = member.peek_ws();
    // A value starting with n is taken as null without reading it further, which the earlier check
    // of the text makes sufficient.
    if (u == 'n') return value;
    if (u == '{') {
        member.eat();
        bool none = true;
        // {} yields no key and is a unit; any inner key means the map is not empty and is refused.
        if (!member.next_key(none)) return value;
        reject(invalid_type("map", "unit"));
    }
    reject(invalid_type(member.describe_value(), "unit"));
}

// After the last element a record or fixed-size array takes: the end of the array, or, for a
// message, the fault that tells how many elements there were.
template <Dialect D>
void end_elements(Reader& r, bool& first, std::size_t taken) {
    // In a message, surplus elements are skipped and counted, so a 3-field record given five
    // elements is refused with length 5. The project-file dialect leaves any surplus to end_array.
    if constexpr (D == Dialect::Message) {
        std::size_t count = taken;
        while (r.next_element(first)) {
            r.skip_checked_value();
            ++count;
        }
        if (count > taken) reject(invalid_length(count, elements(taken) + " in sequence"));
    }
    r.end_array();
}

// The members of a record in its array form, inside an array whose "[" (and whatever came
// before them) is consumed; consumes the closing "]".
template <Dialect D, class R>
void read_record_elements_text(Reader& r, R& out, bool& first) {
    // Elements fill fields in declaration order. Once the array runs out, more stays false, so
    // next_element is not called again. Each remaining field then takes its MissingDefaults value,
    // and the first field without one is a length fault giving the count read. A LayerState array
    // of 8 elements fills positions 0 to 7 and defaults 8 to 10.
    constexpr std::size_t N = FIELD_COUNT<R>;
    bool more = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](auto i) {
            if (more && r.next_element(first)) {
                read_text<D>(r, field_ref<R, i.value>(out));
                return;
            }
            more = false;
            if (MissingDefaults<R>::apply(out, i.value)) return;
            r.settle_array();
            r.reject_here(invalid_length(i.value, struct_expectation<R>() + " with " + elements(N)));
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<N>{});
    end_elements<D>(r, first, N);
}

// The project-file form accepts only "Name" or exactly {"Name": null}. Unlike the message form,
// {"Name": {}} is a type fault, and a second key is refused where "}" was expected.
template <class E>
E read_enum_text(Reader& r) {
    auto lookup = [&](const std::string& name) {
        auto value = enum_from_name<E>(name);
        if (!value) r.reject_here(unknown_variant(name, EnumTraits<E>::names));
        return *value;
    };
    int c = r.peek_ws();
    if (c == '"') return lookup(r.parse_string());
    if (c == '{') {
        // {"name": null}
        r.enter();
        r.eat();
        int k = r.peek_ws();
        // End of input is tested before the character's type, so truncated text gives an EOF fault
        // rather than a type fault.
        if (k < 0) r.reject_at_next("EOF while parsing a value");
        if (k != '"') r.reject_invalid_type("variant identifier");
        E value = lookup(r.parse_string());
        r.object_colon();
        int u = r.peek_ws();
        if (u < 0) r.reject_at_next("EOF while parsing a value");
        if (u != 'n') r.reject_invalid_type("unit");
        r.eat();
        // eat consumed the n, so only the rest of the literal is checked.
        r.parse_literal("ull");
        int e = r.peek_ws();
        if (e < 0) r.reject_here("EOF while parsing an object");
        if (e != '}') r.reject_here("expected value");
        r.eat();
        r.leave();
        return value;
    }
    if (c < 0) r.reject_at_next("EOF while parsing a value");
    r.reject_at_next("expected value");
}

template <Dialect D, class R>
void read_record_text(Reader& r, R& out) {
    constexpr std::size_t N = FIELD_COUNT<R>;
    // A record can be an object or an array; any other start is a type fault naming the expected
    // struct.
    int c = r.peek_ws();
    if (c == '{') {
        r.enter();
        r.eat();
        std::array<bool, N> seen{};
        bool first = true;
        while (r.next_key(first)) {
            std::string key = r.parse_string();
            int index = field_index<R>(key);
            // A known key met a second time is refused as soon as it is parsed, before its value
            // is read. Unknown keys are not tracked, so they may repeat.
            if (index >= 0 && seen[static_cast<std::size_t>(index)]) {
                r.settle_object();
                r.reject_here(duplicate_field(key));
            }
            r.object_colon();
            // An unknown key still needs its colon consumed before its value is skipped.
            if (index < 0) {
                skip_unread<D>(r);
                continue;
            }
            seen[static_cast<std::size_t>(index)] = true;
            with_field<R>(static_cast<std::size_t>(index),
                          [&](auto i) { read_text<D>(r, field_ref<R, i.value>(out)); });
        }
        // The missing check runs only after the whole object has been read, because members may
        // come in any order.
        fill_missing(out, seen, [&](std::string_view name) {
            r.settle_object();
            r.reject_here(missing_field(name));
        });
        r.end_object();
        r.leave();
    } else if (c == '[') {
        r.enter();
        r.eat();
        bool first = true;
        read_record_elements_text<D>(r, out, first);
        r.leave();
    } else {
        if (c < 0) r.reject_at_next("EOF while parsing a value");
        r.reject_invalid_type(struct_expectation<R>());
    }
}

template <Dialect D, class T>
void read_text(Reader& r, T& out) {
    // Order matters: bool must precede the integral types, and in the message dialect the message
    // enum form must be chosen before the project-file one.
    if constexpr (std::is_same_v<T, bool>) {
        out = r.read_bool();
    } else if constexpr (std::is_enum_v<T> && D == Dialect::Message) {
        out = read_enum_message<T>(r);
    } else if constexpr (std::is_enum_v<T>) {
        out = read_enum_text<T>(r);
    } else if constexpr (std::is_same_v<T, float>) {
        out = r.read_f32();
    } else if constexpr (std::is_same_v<T, double>) {
        out = r.read_f64();
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        // read_unsigned enforces the maximum before the cast, so the cast cannot truncate; 256 for
        // a u8 is refused.
        out = static_cast<std::uint8_t>(r.read_unsigned(0xFF, "u8"));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        out = static_cast<std::uint32_t>(r.read_unsigned(0xFFFF'FFFF, "u32"));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        out = r.read_unsigned(UINT64_MAX, "u64");
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
        out = static_cast<std::int8_t>(r.read_signed(-128, 127, "i8"));
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = r.read_string();
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        // Optional string is the only optional handled. Any other optional, like any integer width
        // not listed, falls to the record branch and fails to compile.
        out = r.read_optional_string();
    } else if constexpr (IsArray<T>::value) {
        constexpr std::size_t N = std::tuple_size_v<T>;
        const std::string expected = "an array of length " + std::to_string(N);
        int c = r.peek_ws();
        if (c < 0) r.reject_at_next("EOF while parsing a value");
        if (c != '[') r.reject_invalid_type(expected);
        r.enter();
        r.eat();
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
            // A short array is refused at the first missing position: [0.1, 0.2] for a 3-element
            // array gives length 2. Surplus is left to end_elements.
            if (!r.next_element(first)) {
                r.settle_array();
                r.reject_here(invalid_length(i, expected));
            }
            read_text<D>(r, out[i]);
        }
        end_elements<D>(r, first, N);
        r.leave();
    } else if constexpr (IsVector<T>::value) {
        int c = r.peek_ws();
        if (c < 0) r.reject_at_next("EOF while parsing a value");
        if (c != '[') r.reject_invalid_type("a sequence");
        r.enter();
        r.eat();
        // The vector is cleared so a read replaces earlier contents. Each element is default-built
        // by emplace_back and then read in place.
        out.clear();
        bool first = true;
        while (r.next_element(first)) read_text<D>(r, out.emplace_back());
        r.end_array();
        r.leave();
    } else if constexpr (std::is_same_v<T, ControlCommand>) {
        // Commands are read only in messages; this assert makes their use in a project file a
        // compile error.
        static_assert(D == Dialect::Message);
        out = read_command_text(r);
    } else {
        read_record_text<D>(r, out);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading from a parsed value

template <class T>
void read_value(const Value& v, T& out);

// Defined with the command reader.
ControlCommand read_command_value(const Value& v);

// Takes the same forms as read_enum_message, from a parsed value. The single-member rule is
// checked before the name is looked up.
template <class E>
E read_enum_value(const Value& v) {
    auto lookup = [](const std::string& name) {
        auto value = enum_from_name<E>(name);
        if (!value) reject(unknown_variant(name, EnumTraits<E>::names));
        return *value;
    };
    if (v.kind() == Value::Kind::String) return lookup(v.as_string());
    if (v.kind() != Value::Kind::Object) reject(invalid_type(v.describe(), "string or map"));
    if (v.members().size() != 1) reject(invalid_value("map", "map with a single key"));
    const Value::Member& member = v.members().front();
    E value = lookup(member.key);
    const Value& unit = member.value;
    if (!unit.is_null() && !(unit.kind() == Value::Kind::Object && unit.members().empty())) {
        reject(invalid_type(unit.describe(), "unit"));
    }
    return value;
}

template <class T>
T read_unsigned_value(const Value& v, std::uint64_t max, std::string_view name) {
    // An Unsigned above max, or any Signed value, is a value fault; every other kind is a type
    // fault. So 300 for a u8 is a value fault and "300" a type fault.
    if (v.kind() == Value::Kind::Unsigned) {
        if (v.as_unsigned() > max) reject(invalid_value(v.describe(), name));
        return static_cast<T>(v.as_unsigned());
    }
    if (v.kind() == Value::Kind::Signed) reject(invalid_value(v.describe(), name));
    reject(invalid_type(v.describe(), name));
}

// Missing positions use MissingDefaults as in the text form. The surplus check comes after all
// fields are read and reports the full length, so five values for a 3-field record give length 5.
template <class R>
void read_record_elements(std::span<const Value> values, R& out) {
    constexpr std::size_t N = FIELD_COUNT<R>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](auto i) {
            if (i.value < values.size()) {
                read_value(values[i.value], field_ref<R, i.value>(out));
            } else if (!MissingDefaults<R>::apply(out, i.value)) {
                reject(invalid_length(i.value, struct_expectation<R>() + " with " + elements(N)));
            }
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<N>{});
    if (values.size() > N) reject(invalid_length(values.size(), elements(N) + " in sequence"));
}

template <class R>
void read_record_value(const Value& v, R& out) {
    constexpr std::size_t N = FIELD_COUNT<R>;
    if (v.kind() == Value::Kind::Array) {
        read_record_elements(std::span<const Value>(v.elements()), out);
        return;
    }
    if (v.kind() != Value::Kind::Object) reject(invalid_type(v.describe(), struct_expectation<R>()));
    std::array<bool, N> seen{};
    // Unknown keys are skipped. A known key met twice is refused at its second member, after the
    // first value has already been read into out.
    for (const Value::Member& member : v.members()) {
        int index = field_index<R>(member.key);
        if (index < 0) continue;
        if (seen[static_cast<std::size_t>(index)]) reject(duplicate_field(member.key));
        seen[static_cast<std::size_t>(index)] = true;
        with_field<R>(static_cast<std::size_t>(index),
                      [&](auto i) { read_value(member.value, field_ref<R, i.value>(out)); });
    }
    fill_missing(out, seen, [](std::string_view name) { reject(missing_field(name)); });
}

template <class T>
void read_value(const Value& v, T& out) {
    using Kind = Value::Kind;
    if constexpr (std::is_same_v<T, bool>) {
        if (v.kind() != Kind::Bool) reject(invalid_type(v.describe(), "a boolean"));
        out = v.as_bool();
    } else if constexpr (std::is_enum_v<T>) {
        out = read_enum_value<T>(v);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        // Integer kinds are accepted for floats and converted by static_cast; Float values go
        // through to_f32 for an f32.
        const char* name = std::is_same_v<T, float> ? "f32" : "f64";
        switch (v.kind()) {
            case Kind::Unsigned: out = static_cast<T>(v.as_unsigned()); break;
            case Kind::Signed: out = static_cast<T>(v.as_signed()); break;
            case Kind::Float:
                if constexpr (std::is_same_v<T, float>) {
                    out = to_f32(v.as_f64());
                } else {
                    out = v.as_f64();
                }
                break;
            default: reject(invalid_type(v.describe(), name));
        }
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        out = read_unsigned_value<T>(v, 0xFF, "u8");
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        out = read_unsigned_value<T>(v, 0xFFFF'FFFF, "u32");
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        out = read_unsigned_value<T>(v, UINT64_MAX, "u64");
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
        // An Unsigned above 127 or a Signed below -128 is a value fault, and any other kind a type
        // fault.
        if (v.kind() == Kind::Unsigned) {
            if (v.as_unsigned() > 127) reject(invalid_value(v.describe(), "i8"));
            out = static_cast<std::int8_t>(v.as_unsigned());
        } else if (v.kind() == Kind::Signed) {
            if (v.as_signed() < -128) reject(invalid_value(v.describe(), "i8"));
            out = static_cast<std::int8_t>(v.as_signed());
        } else {
            reject(invalid_type(v.describe(), "i8"));
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.kind() != Kind::String) reject(invalid_type(v.describe(), "a string"));
        out = v.as_string();
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        // null gives none; anything else must be a string and is read into a new value.
        if (v.is_null()) {
            out.reset();
        } else {
            read_value(v, out.emplace());
        }
    } else if constexpr (IsArray<T>::value) {
        constexpr std::size_t N = std::tuple_size_v<T>;
        const std::string expected = "an array of length " + std::to_string(N);
        if (v.kind() != Kind::Array) reject(invalid_type(v.describe(), expected));
        const auto& elements_read = v.elements();
        for (std::size_t i = 0; i < N; ++i) {
            // A short array is refused at the first missing index. Surplus is checked only after
            // all N elements have been read.
            if (i >= elements_read.size()) reject(invalid_length(i, expected));
            read_value(elements_read[i], out[i]);
        }
        if (elements_read.size() > N) reject(invalid_length(elements_read.size(), elements(N) + " in sequence"));
    } else if constexpr (IsVector<T>::value) {
        if (v.kind() != Kind::Array) reject(invalid_type(v.describe(), "a sequence"));
        // Cleared first so the read replaces earlier contents, as in the text form.
        out.clear();
        for (const Value& element : v.elements()) read_value(element, out.emplace_back());
    } else if constexpr (std::is_same_v<T, ControlCommand>) {
        out = read_command_value(v);
    } else {
        read_record_value(v, out);
    }
}

}  // namespace zinth::protocol::json::detail
