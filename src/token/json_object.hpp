#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/kind.hpp"

// The top-level members of a JSON object, as a token's header and claims are read: numbers as
// doubles, text as text, and of anything else only its kind.
namespace token {

using json::JsonKind;

struct JsonMember {
  JsonKind kind = JsonKind::kNull;
  double number = 0;  // when kind is kNumber
  std::string text;   // when kind is kString
};

class JsonObject {
 public:
  const JsonMember* Find(std::string_view name) const;
  // A name given twice keeps its last value.
  void Put(std::string name, JsonMember member);

 private:
  std::map<std::string, JsonMember, std::less<>> members_;
};

// Nothing unless text is exactly one JSON object, or the literal null (an object with no
// members), with every number in it, however deeply nested, within the range of a double.
std::optional<JsonObject> ReadJsonObject(std::string_view text);

}  // namespace token
