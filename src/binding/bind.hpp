#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/decoder.hpp"
#include "binding/field_slot.hpp"
#include "binding/validate.hpp"

namespace binding {

// Reads body as one JSON object onto record, then checks the fields flagged required. Returns
// the failure's text, or nothing. Keys the body leaves out keep their values, so a loaded record
// can be updated. A body that is not valid JSON changes nothing; a value of the wrong kind for a
// field is reported, but the body's other keys are still applied.
template <class Record>
std::optional<std::string> Bind(std::string_view body, Record& record) {
  const RecordShape shape = ShapeOf<Record>();
  Record decoded = record;
  DecodeResult result = Decode(body, shape, &decoded);
  if (result.status == DecodeStatus::kSyntaxError || result.status == DecodeStatus::kRefused) {
    return std::move(result.text);
  }
  record = std::move(decoded);
  if (result.status == DecodeStatus::kMismatch) return std::move(result.text);
  return Validate(shape, &record);
}

}  // namespace binding
