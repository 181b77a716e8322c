#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/decoder.hpp"
#include "binding/field_slot.hpp"
#include "binding/validate.hpp"
#include "failure/expected.hpp"

namespace binding {

// Reads body as one JSON object onto record, then checks the fields flagged required. Fails
// with Kind::BadInput and a text for the client. Keys the body leaves out keep their values, so a
// loaded record can be updated. A body that is not valid JSON changes nothing; a value of the wrong
// kind for a field is reported, but the body's other keys are still applied.
template <class Record>
failure::Expected<> Bind(std::string_view body, Record& record) {
  const RecordShape shape = ShapeOf<Record>();
  Record decoded = record;
  DecodeResult result = Decode(body, shape, &decoded);
  if (result.status == DecodeStatus::kSyntaxError || result.status == DecodeStatus::kRefused) {
    return failure::BadInput(std::move(result.text));
  }
  record = std::move(decoded);
  if (result.status == DecodeStatus::kMismatch) return failure::BadInput(std::move(result.text));
  if (std::optional<std::string> missing = Validate(shape, &record)) {
    return failure::BadInput(std::move(*missing));
  }
  return {};
}

}  // namespace binding
