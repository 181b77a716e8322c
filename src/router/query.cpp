/*
 * Splits a raw query at '&' once, up front, and answers lookups from the decoded pairs. Each pair
 * also keeps a view of its original text, so the string given to the constructor must outlive any
 * call to RawWithout.
 */
#include "router/query.hpp"

#include <algorithm>

#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace router {
Query::Query(std::string_view raw) {
  std::size_t start = 0;
  // "a=1&&b" gives two pairs: a with "1" and b with an empty value; the gap between the ampersands
  // is skipped.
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
    pairs_.push_back({pair, text::DecodePercent(name, true), text::DecodePercent(value, true)});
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
  return found->value;
}

std::string Query::RawWithout(std::initializer_list<std::string_view> dropped) const {
  std::string kept;
  for (const Pair& pair : pairs_) {
    // Names are compared decoded, so dropping "page" also drops "p%61ge=2", and every repeat goes.
    // A pair whose name did not decode is kept as sent.
    if (pair.name && std::ranges::find(dropped, *pair.name) != dropped.end()) continue;
    if (!kept.empty()) kept += '&';
    kept += pair.raw;
  }
  return kept;
}

}  // namespace router
