#include "router/query.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace router {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeFormComponent(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded.push_back(' ');
    } else if (c != '%') {
      decoded.push_back(c);
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return decoded;
}

Query::Query(std::string_view raw) {
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view pair = raw.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    pairs_.push_back({pair, DecodeFormComponent(name), DecodeFormComponent(value)});
  }
}

failure::Expected<std::optional<std::string>> Query::Value(std::string_view name,
                                                           std::string_view invalid) const {
  const Pair* found = nullptr;
  for (const Pair& pair : pairs_) {
    if (pair.name != name) continue;
    if (found != nullptr) return failure::BadInput(std::string(invalid));
    found = &pair;
  }
  if (found == nullptr) return std::optional<std::string>();
  // No stored text holds a NUL, and libpq would cut the value short at one.
  if (!found->value || !text::utf8::IsValid(*found->value) ||
      found->value->find('\0') != std::string::npos) {
    return failure::BadInput(std::string(invalid));
  }
  return std::optional<std::string>(*found->value);
}

std::string Query::RawWithout(std::initializer_list<std::string_view> dropped) const {
  std::string kept;
  for (const Pair& pair : pairs_) {
    if (pair.name && std::ranges::find(dropped, *pair.name) != dropped.end()) continue;
    if (!kept.empty()) kept += '&';
    kept += pair.raw;
  }
  return kept;
}

}  // namespace router
