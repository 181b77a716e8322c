#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/number.hpp"
#include "wallclock/timestamp.hpp"

namespace json {

// Appends compact JSON (no whitespace, no trailing newline) to a caller's string, placing the
// commas and colons itself. The caller keeps the calls well nested: a Key before each member
// value, matching Start/End pairs.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void StartObject();
  void EndObject();
  void StartArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // Throws EncodeError for NaN and infinities.
  void Double(double value);
  void Bool(bool value);
  void Null();
  // An RFC 3339 string; throws EncodeError when the year in its offset is outside 0..9999.
  void Time(const wallclock::Timestamp& time);

 private:
  // Puts the comma that separates this value from the previous one in its container.
  void BeforeValue();

  std::string& out_;
  bool afterValue_ = false;
};

// Appends `text` as a JSON string with quotes. Besides what JSON requires, <, > and & and the
// line separators U+2028 and U+2029 are escaped so the output is safe inside HTML and
// JavaScript, and each byte that is not part of valid UTF-8 becomes \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace json
