#pragma once

#include "json/writer.hpp"
#include "models/record.hpp"

namespace models {

inline void WriteValue(json::Writer& writer, std::uint64_t value) { writer.Uint(value); }
inline void WriteValue(json::Writer& writer, std::int64_t value) { writer.Int(value); }
inline void WriteValue(json::Writer& writer, double value) { writer.Double(value); }
inline void WriteValue(json::Writer& writer, const std::string& value) { writer.String(value); }
inline void WriteValue(json::Writer& writer, const Timestamp& value) { writer.Time(value); }
inline void WriteValue(json::Writer& writer, const NullableTimestamp& value) {
  // An unset time still produces a value, so a record that was not deleted shows "DeletedAt":null.
  if (value.valid) {
    writer.Time(value.time);
  } else {
    writer.Null();
  }
}

// A record as one JSON object, keys in field order, every key present but
// those its traits' Shows(record, key), when it has one, leaves out.
template <class Record>
requires requires { RecordTraits<Record>::kFields; }
void WriteJson(json::Writer& writer, const Record& record) {
  writer.StartObject();
  ForEachField<Record>([&](const auto& field) {
    if constexpr (requires { RecordTraits<Record>::Shows(record, field.key); }) {
      if (!RecordTraits<Record>::Shows(record, field.key)) return;
    }
    writer.Key(field.key);
    WriteValue(writer, record.*field.member);
  });
  writer.EndObject();
}

}  // namespace models
