/*
 * Turns the comma-separated setting into a list of trimmed addresses, kept in the order written
 * and with any duplicates, which Listed then scans from the start.
 */
#include "operators/addresses.hpp"

#include <algorithm>

namespace operators {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

failure::Expected<Addresses> Addresses::Parse(std::string_view text) {
  std::vector<std::string> emails;
  // Checked before the loop, which would take a blank text for one empty entry and fail.
  if (Trimmed(text).empty()) return Addresses(std::move(emails));
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = Trimmed(text.substr(0, comma));
    // A stray comma is more likely a slip than a wish for one address fewer.
    if (entry.empty()) {
      return failure::BadInput(
          "ADMIN_EMAILS has an empty entry: e-mail addresses separated by commas");
    }
    emails.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    // With "a, b" this leaves " b" for the next pass; with "a," it leaves "", which then fails as
    // an empty entry.
    text.remove_prefix(comma + 1);
  }
  return Addresses(std::move(emails));
}

bool Addresses::Listed(std::string_view email) const {
  return std::ranges::find(emails_, email) != emails_.end();
}

}  // namespace operators
