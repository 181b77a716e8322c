#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "failure/expected.hpp"
#include "router/query.hpp"
#include "store/selection.hpp"

// How a client asks for a list one page at a time: `limit` records at most,
// with keys above `after`, and the link to the next page.
namespace listing {

inline constexpr std::int64_t kDefaultPageLimit = 100;
inline constexpr std::int64_t kMaxPageLimit = 1000;

// The page the query asks for; none when it names neither `limit` nor
// `after`, for the whole list. Fails with "Invalid limit" or "Invalid after".
failure::Expected<std::optional<store::Page>> PageOf(const router::Query& query);

// The Link header to the page after one that ended at `lastKey`: the same
// path under the proxy's X-Forwarded-Prefix, the query's other parameters as
// sent, then `limit` and `after`.
std::string NextPageLink(std::string_view path, std::optional<std::string_view> forwardedPrefix,
                         const router::Query& query, const store::Page& page,
                         std::uint64_t lastKey);

// Whether the text is one or more ASCII digits and nothing else.
bool IsPlainDigits(std::string_view text);
// The whole number the plain digits write; nothing for any other text or a
// number past 64 bits.
std::optional<std::uint64_t> PlainDigits(std::string_view text);

}  // namespace listing
