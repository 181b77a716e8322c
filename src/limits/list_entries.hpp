#pragma once

#include <string_view>
#include <vector>

// Comma-separated lists, as settings and X-Forwarded-For write them.
namespace limits {

// The text without the spaces and tabs around it.
inline std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Each entry between commas, trimmed; empty entries stay, as empty views.
inline std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    entries.push_back(TrimBlanks(list.substr(start, comma - start)));
    if (comma == std::string_view::npos) return entries;
    start = comma + 1;
  }
}

}  // namespace limits
