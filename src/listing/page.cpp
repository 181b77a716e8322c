/*
 * Turns limit and after into a store::Page and writes the link that asks for the page behind it.
 * The page's limit goes into that link unchanged, while the last key returned takes the place of
 * after.
 */
#include "listing/page.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "router/redirect.hpp"
#include "text/percent.hpp"

namespace listing {
namespace {

// Keys are signed 64-bit in store::Page, so PageOf refuses anything larger before its cast could
// turn it negative.
constexpr std::uint64_t kMaxKey = std::numeric_limits<std::int64_t>::max();

// The bytes that would end the link's <...> or fall outside printable ASCII.
bool BreaksLink(unsigned char byte) {
  // Covers control bytes, the space, DEL and everything from 0x80 up. The parameter is unsigned
  // because a signed char would make those high bytes negative.
  return byte <= 0x20 || byte >= 0x7f || byte == '<' || byte == '>' || byte == '"';
}

}  // namespace

bool IsPlainDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> PlainDigits(std::string_view text) {
  std::uint64_t value = 0;
  if (!IsPlainDigits(text)) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so what fails here is overflow, such as 18446744073709551616, one
  // past the largest 64-bit value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

failure::Expected<std::optional<store::Page>> PageOf(const router::Query& query) {
  auto limitText = query.Value("limit", "Invalid limit");
  if (!limitText) return limitText.Error();
  auto afterText = query.Value("after", "Invalid after");
  if (!afterText) return afterText.Error();
  // Either parameter alone asks for a page: after=50 gets the default limit of 100, and limit=10
  // starts after key 0.
  if (!*limitText && !*afterText) return std::optional<store::Page>();

  store::Page page{0, kDefaultPageLimit};
  if (*limitText) {
    const std::optional<std::uint64_t> limit = PlainDigits(**limitText);
    if (!limit || *limit < 1 || *limit > kMaxPageLimit) {
      return failure::BadInput("Invalid limit");
    }
    page.limit = static_cast<std::int64_t>(*limit);
  }
  if (*afterText) {
    const std::optional<std::uint64_t> after = PlainDigits(**afterText);
    if (!after || *after > kMaxKey) return failure::BadInput("Invalid after");
    page.after = static_cast<std::int64_t>(*after);
  }
  return std::optional<store::Page>(page);
}

std::string NextPageLink(std::string_view path, std::optional<std::string_view> forwardedPrefix,
                         const router::Query& query, const store::Page& page,
                         std::uint64_t lastKey) {
  std::string target;
  text::AppendPercentEscaped(target, router::PrefixedPath(path, forwardedPrefix), BreaksLink);
  target += '?';
  // The old limit and after are dropped so that neither appears twice: from=A&after=100&limit=50
  // with a last key of 150 becomes from=A&limit=50&after=150.
  const std::string kept = query.RawWithout({"limit", "after"});
  if (!kept.empty()) {
    text::AppendPercentEscaped(target, kept, BreaksLink);
    target += '&';
  }
  return fmt::format("<{}limit={}&after={}>; rel=\"next\"", target, page.limit, lastKey);
}

}  // namespace listing
