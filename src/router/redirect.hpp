#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace router {

// Path a request should be sent to when only its trailing slash differs from a route: the slash
// is removed when present (and the path is longer than "/"), added otherwise. forwardedPrefix is
// the X-Forwarded-Prefix header, std::nullopt when the request has none; a proxy uses it to say
// under which prefix it mounted this service.
std::string RedirectTarget(std::string_view path, std::optional<std::string_view> forwardedPrefix);

// The path as the client reaches it through the proxy: under its X-Forwarded-Prefix, cleaned as
// RedirectTarget cleans it, and never starting with two slashes.
std::string PrefixedPath(std::string_view path, std::optional<std::string_view> forwardedPrefix);

// Location header value: the target plus the raw query, with every byte outside printable ASCII
// percent-escaped.
std::string RedirectLocation(std::string_view target, std::string_view rawQuery);

// 301 for GET; 307 otherwise so that clients repeat the method and body.
int RedirectStatus(std::string_view method);

// Small HTML body pointing at the new location, as browsers without redirects expect.
std::string RedirectBody(std::string_view location);

}  // namespace router
