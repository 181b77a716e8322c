/*
 * Holds the mutable state of one request: lookups into the request, the walk along the handler
 * chain, a key-value store and the buffered answer. Start installs the chain and its route
 * parameters and must come before Next, which dereferences the chain pointer. One index, shared by
 * nested Next calls, decides which entry runs, so Abort works by moving it out of range. Headers,
 * stored values and parameters are vectors searched from the front.
 */
#include "router/context.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace router {
namespace {

// Past any real chain length, and far from overflow when Next increments it.
constexpr std::size_t kAbortIndex = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

void WriteJson(json::Writer& writer, const H& object) {
  writer.StartObject();
  for (const auto& [key, value] : object) {
    writer.Key(key);
    writer.String(value);
  }
  writer.EndObject();
}

// The request is held by reference and must outlive the context; path, query and peer address are
// owned copies.
Context::Context(const Request& request, std::string path, std::string_view rawQuery,
                 std::string peerAddress, NoticeLog notices)
    : request_(request),
      path_(std::move(path)),
      rawQuery_(rawQuery),
      peerAddress_(std::move(peerAddress)),
      notices_(notices) {}

std::string_view Context::Header(std::string_view name) const {
  const auto found = request_.find(name);
  return found == request_.end() ? std::string_view{} : found->value();
}

std::optional<std::string_view> Context::ForwardedPrefix() const {
  const auto found = request_.find("X-Forwarded-Prefix");
  if (found == request_.end()) return std::nullopt;
  return found->value();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::Start(const Chain* chain, std::vector<std::pair<std::string, std::string>> params) {
  chain_ = chain;
  params_ = std::move(params);
  index_ = static_cast<std::size_t>(-1);  // Next moves to the first entry
}

Task Context::Next() {
  // With three entries, if entry 0 awaits Next, the inner loop runs 1 and 2 and leaves the index
  // at 3; the outer loop then steps to 4 and stops, so no entry runs twice. An entry that never
  // calls Next is still followed by the one after it.
  for (++index_; index_ < chain_->size(); ++index_) {
    co_await (*chain_)[index_].func(*this);
  }
}

// The running entry carries on to its end; only later ones are skipped.
void Context::Abort() { index_ = kAbortIndex; }
// Compared with >= because Next loops still increment the index as they unwind.
bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::Set(std::string key, std::any value) {
  for (auto& [existing, stored] : values_) {
    if (existing == key) {
      stored = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

const runtime::LoopServices& Context::Services() const {
  if (services_ == nullptr) throw std::logic_error("the request has no loop services");
  return *services_;
}

std::optional<std::uint64_t> Context::Caller() const {
  const std::any* value = Get(kCallerKey);
  // The pointer form of any_cast gives null for another stored type, so a value set as int reads
  // as no caller.
  const auto* userId = value == nullptr ? nullptr : std::any_cast<std::uint64_t>(value);
  if (userId == nullptr) return std::nullopt;
  return *userId;
}

bool Context::CallerIsOperator() const {
  const std::any* value = Get(kOperatorKey);
  const auto* isOperator = value == nullptr ? nullptr : std::any_cast<bool>(value);
  return isOperator != nullptr && *isOperator;
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [existing, stored] : values_) {
    if (existing == key) return &stored;
  }
  return nullptr;
}

void Context::SetStatus(int status) {
  if (written_) {
    if (status != status_) {
      notices_.Print(fmt::format(
          "[WARNING] Headers were already written. Wanted to override status code {} with {}",
          status_, status));
    }
    return;
  }
  status_ = status;
}

void Context::SetHeader(std::string name, std::string value) {
  for (auto& [existing, stored] : headers_) {
    if (boost::beast::iequals(existing, name)) {
      // The name keeps its first spelling; only the value changes.
      stored = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  for (const auto& [existing, stored] : headers_) {
    if (boost::beast::iequals(existing, name)) return stored;
  }
  return {};
}

void Context::ReuseStorage(std::vector<std::pair<std::string, std::string>> headers,
                           std::string body) {
  constexpr std::size_t kUsualHeaders = 4;  // the request id, the content type and a few more
  headers.clear();
  headers.reserve(kUsualHeaders);
  headers_ = std::move(headers);
  body.clear();
  body_ = std::move(body);
}

void Context::WriteBody(std::string body) {
  written_ = true;
  if (body_.empty()) {
    body_ = std::move(body);
  } else {
    body_.append(body);
  }
}

bool Context::BodyNotAllowed(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void Context::SetContentType(std::string_view type) {
  // A type the handler set earlier wins; an empty one counts as unset.
  if (ResponseHeader("Content-Type").empty()) SetHeader("Content-Type", std::string(type));
}

}  // namespace router
