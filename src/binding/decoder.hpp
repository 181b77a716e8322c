#pragma once

#include <string>
#include <string_view>

#include "binding/field_slot.hpp"

namespace binding {

// kRefused: valid JSON that cannot be stored; like a syntax error, it leaves the record alone.
enum class DecodeStatus { kOk, kSyntaxError, kMismatch, kRefused };

// PostgreSQL text cannot hold U+0000, and libpq would cut the value short at it.
inline constexpr std::string_view kNulRefusal = "Text values cannot contain the character U+0000";

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kOk;
  std::string text;  // the failure's text; empty for kOk
};

// Applies the JSON object in body to record, an object of the type that shape describes. The
// record may be changed also when the result is an error; callers that must not see a
// half-applied body decode onto a copy.
DecodeResult Decode(std::string_view body, const RecordShape& shape, void* record);

}  // namespace binding
