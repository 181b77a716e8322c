/*
 * Splits text at blanks into views of the caller's buffer, which must outlive them.
 */
#include "text/fields.hpp"

#include <algorithm>

namespace text {

std::vector<std::string_view> Fields(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n";
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(kBlanks, at);
    if (start == std::string_view::npos) break;
    // The last field may run to the end, where npos becomes text.size().
    const std::size_t end = std::min(text.find_first_of(kBlanks, start), text.size());
    fields.push_back(text.substr(start, end - start));
    at = end;
  }
  return fields;
}

}  // namespace text
