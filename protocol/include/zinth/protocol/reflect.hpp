#pragma once

// Static descriptions of the protocol's records and enumerations, so that serializers can walk
// them generically instead of naming every member by hand.
//
// A record `R` describes itself with
//     static constexpr auto fields() { return std::tuple{Field{"name", &R::name}, ...}; }
// listing its members in declaration order, which is also the member order of every JSON form.
// An enumeration `E` describes itself with a specialization of `EnumTraits<E>` holding its
// names in declaration order; a value's index in that order is its underlying value.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace zinth::protocol {

template <class Record, class Member>
struct Field {
    std::string_view name;
    Member Record::*member;
};

// Calls `f(name, member_reference)` for every member of `record` in declaration order.
template <class Record, class F>
constexpr void for_each_field(Record& record, F&& f) {
    using Plain = std::remove_const_t<Record>;
    std::apply([&](const auto&... field) { (f(field.name, record.*(field.member)), ...); },
               Plain::fields());
}

template <class Record>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Record::fields())>;

template <class E>
struct EnumTraits;  // specialized for every protocol enumeration: type_name, names

template <class E>
inline constexpr std::size_t enum_count = EnumTraits<E>::names.size();

template <class E>
constexpr std::size_t enum_index(E value) {
    return static_cast<std::size_t>(value);
}

template <class E>
constexpr std::string_view enum_name(E value) {
    return EnumTraits<E>::names[enum_index(value)];
}

// Exact, case-sensitive match against the names; no trimming.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    const auto& names = EnumTraits<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <class E>
constexpr std::optional<E> enum_from_index(std::size_t index) {
    if (index >= enum_count<E>) return std::nullopt;
    return static_cast<E>(index);
}

}  // namespace zinth::protocol
