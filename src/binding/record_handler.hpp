#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "binding/field_slot.hpp"
#include "binding/field_value.hpp"

namespace binding {

// Receives the reader's events for one body and applies the root object's members to the
// record. Values nested deeper, unknown keys and server-owned keys are passed over. A value of
// the wrong kind is remembered (the first one only) and decoding goes on.
class RecordHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordHandler> {
 public:
  // stream is the one being read, from which number positions are taken; body is the original
  // text, whose numbers may have been shortened in the stream.
  RecordHandler(const RecordShape& shape, void* record, std::string_view body,
                const rapidjson::MemoryStream& stream);

  bool Null() { return true; }  // a null leaves the field as it was
  bool Bool(bool /*value*/);
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy);
  bool String(const char* text, rapidjson::SizeType length, bool copy);
  bool Key(const char* text, rapidjson::SizeType length, bool copy);
  bool StartObject();
  bool EndObject(rapidjson::SizeType memberCount);
  bool StartArray();
  bool EndArray(rapidjson::SizeType elementCount);

  const std::optional<std::string>& FirstMismatch() const { return mismatch_; }
  // A string value anywhere in the body held U+0000; reading stopped there.
  bool HoldsNul() const { return holdsNul_; }

 private:
  void Enter(JsonKind kind);
  void OnValue(JsonKind kind, std::string_view text);
  const FieldSlot* FindSlot(std::string_view key) const;
  void RecordMismatch(std::string text);

  RecordShape shape_;
  void* record_;
  std::string_view body_;
  const rapidjson::MemoryStream& stream_;
  std::size_t depth_ = 0;  // 1 while directly inside the root value
  bool rootIsObject_ = false;
  const FieldSlot* slot_ = nullptr;  // the field the current member's key names, if any
  std::optional<std::string> mismatch_;
  bool holdsNul_ = false;
};

}  // namespace binding
