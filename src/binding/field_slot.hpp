/*
 * Describes a record type's fields as a table that untemplated code can use. ShapeOf hands out a
 * record name and a view of one compile-time array per record type, built from
 * models::RecordTraits. Each entry pairs a field's key, name, kind and flags with two functions
 * that reach the member through a void pointer. Decoding writes through locate, and validation
 * reads through read.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "models/record.hpp"

namespace binding {

// What a field accepts from a body; kOther covers the timestamps, which only server-owned
// fields hold and which a body therefore never sets.
enum class ValueKind { kUnsigned, kSigned, kFloat, kText, kOther };

// One field as the decoder sees it. The decoder is not a template, so each field carries
// functions that find its member inside a record passed as void*.
struct FieldSlot {
  std::string_view key;
  std::string_view name;
  // Tells which C++ type the pointers from locate and read may be cast to, so it must agree with
  // the member's real type.
  ValueKind kind = ValueKind::kOther;
  unsigned flags = 0;
  void* (*locate)(void* record) = nullptr;
  const void* (*read)(const void* record) = nullptr;

  bool Has(models::FieldFlag flag) const { return (flags & flag) != 0; }
};

struct RecordShape {
  std::string_view name;
  // A view, not an owner: ShapeOf points it at kSlots, which has static storage, so copies of a
  // shape stay usable.
  std::span<const FieldSlot> slots;
};

namespace detail {

// Matches exact types only. An int or a float member, for instance, becomes kOther and is then
// subject to the assertion in SlotAt.
template <class Value>
constexpr ValueKind KindOf() {
  if constexpr (std::is_same_v<Value, std::uint64_t>) return ValueKind::kUnsigned;
  if constexpr (std::is_same_v<Value, std::int64_t>) return ValueKind::kSigned;
  if constexpr (std::is_same_v<Value, double>) return ValueKind::kFloat;
  if constexpr (std::is_same_v<Value, std::string>) return ValueKind::kText;
  return ValueKind::kOther;
}

// The record pointer must really point to a Record, since the cast cannot check it. Index is a
// template argument so that each field gets its own plain function, which fits a function pointer.
template <class Record, std::size_t Index>
void* Locate(void* record) {
  constexpr const auto& field = std::get<Index>(models::RecordTraits<Record>::kFields);
  return &(static_cast<Record*>(record)->*field.member);
}

template <class Record, std::size_t Index>
const void* Read(const void* record) {
  constexpr const auto& field = std::get<Index>(models::RecordTraits<Record>::kFields);
  return &(static_cast<const Record*>(record)->*field.member);
}

template <class Record, std::size_t Index>
constexpr FieldSlot SlotAt() {
  constexpr const auto& field = std::get<Index>(models::RecordTraits<Record>::kFields);
  using Value = typename std::decay_t<decltype(field)>::ValueType;
  constexpr ValueKind kind = KindOf<Value>();
  // A required kOther field is rejected too, because validation has no unset test for that kind.
  static_assert(kind != ValueKind::kOther || ((field.flags & models::kServerOwned) != 0 &&
                                              (field.flags & models::kRequired) == 0),
                "a request body can only set integer, floating-point and text fields");
  return FieldSlot{.key = field.key,
                   .name = field.name,
                   .kind = kind,
                   .flags = field.flags,
                   .locate = &Locate<Record, Index>,
                   .read = &Read<Record, Index>};
}

template <class Record, std::size_t... Index>
constexpr std::array<FieldSlot, sizeof...(Index)> MakeSlots(std::index_sequence<Index...>) {
  return {SlotAt<Record, Index>()...};
}

template <class Record>
inline constexpr auto kSlots =
    MakeSlots<Record>(std::make_index_sequence<models::kFieldCount<Record>>{});

}  // namespace detail

template <class Record>
RecordShape ShapeOf() {
  return RecordShape{models::RecordTraits<Record>::kName, detail::kSlots<Record>};
}

}  // namespace binding
