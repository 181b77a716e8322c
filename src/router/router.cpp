/*
 * Keeps a route table per method and serves requests from it. Groups flatten their middleware into
 * each route's chain at registration, so serving only walks a ready chain. Serve sets the request
 * id, Dispatch picks the route, redirect or 404, and the label it returns goes to the metrics.
 * Matching is a linear scan in which the first registered match wins. Contexts receive pointers
 * into the table, so registration must be over before serving starts.
 */
#include "router/router.hpp"

#include <chrono>

#include <fmt/format.h>

#include "metrics/record.hpp"
#include "requestlog/request_id.hpp"
#include "router/paths.hpp"
#include "router/redirect.hpp"

namespace router {

Group::Group(Router& router, std::string prefix, Chain entries)
    : router_(&router), prefix_(std::move(prefix)), entries_(std::move(entries)) {}

// The child copies the entries held now; a later Use on the parent does not reach it.
Group Group::NewGroup(std::string_view relativePrefix) const {
  return Group(*router_, JoinPaths(prefix_, relativePrefix), entries_);
}

void Group::Use(Handler guard) { entries_.push_back(std::move(guard)); }

void Group::Handle(std::string_view method, std::string_view relativePath, Handler handler) {
  // Each route owns a copy of the chain, so a guard must be added before the routes it covers.
  Chain chain = entries_;
  chain.push_back(std::move(handler));
  router_->AddRoute(method, JoinPaths(prefix_, relativePath), std::move(chain));
}

// root_ keeps this router's address, so in a copied router it would still register into the old
// one; hence the deleted copy.
Router::Router(NoticeLog notices) : notices_(notices), root_(*this, "/", {}) {}

void Router::Use(Handler middleware) { root_.Use(std::move(middleware)); }

void Router::AddRoute(std::string_view method, std::string pattern, Chain chain) {
  // Printed before the moves below empty pattern and chain. back() needs a non-empty chain, which
  // Handle ensures.
  notices_.Print(fmt::format("{:<6} {:<25} --> {} ({} handlers)", method, pattern,
                             chain.back().name, chain.size()));
  for (auto& entry : methods_) {
    if (entry.method == method) {
      entry.routes.push_back({std::move(pattern), std::move(chain)});
      return;
    }
  }
  methods_.push_back({std::string(method), {}});
  methods_.back().routes.push_back({std::move(pattern), std::move(chain)});
}

const std::vector<Router::Route>* Router::RoutesFor(std::string_view method) const {
  for (const auto& entry : methods_) {
    if (entry.method == method) return &entry.routes;
  }
  return nullptr;
}

bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>* params) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pattern.size()) {
    // For "/flights/:id" and "/flights/42" both indexes stand at 9 here; nameEnd is 12 and
    // valueEnd 11, giving id = "42". With the path "/flights/" valueEnd equals j and the match
    // fails.
    if (pattern[i] == ':') {
      const std::size_t nameEnd = std::min(pattern.find('/', i), pattern.size());
      const std::size_t valueEnd = std::min(path.find('/', j), path.size());
      if (valueEnd == j) return false;  // a parameter takes one non-empty segment
      if (params != nullptr) {
        params->emplace_back(pattern.substr(i + 1, nameEnd - i - 1), path.substr(j, valueEnd - j));
      }
      i = nameEnd;
      j = valueEnd;
      continue;
    }
    if (j >= path.size() || pattern[i] != path[j]) return false;
    ++i;
    ++j;
  }
  return j == path.size();
}

const Router::Route* Router::Find(const std::vector<Route>& routes, std::string_view path,
                                  Params* params) {
  for (const Route& route : routes) {
    // A failed match may have left parameters behind.
    if (params != nullptr) params->clear();
    if (MatchPattern(route.pattern, path, params)) return &route;
  }
  return nullptr;
}

bool Router::ShouldRedirect(const std::vector<Route>& routes, std::string_view method,
                            std::string_view path) const {
  // Removing the slash of "/" would leave an empty path.
  if (method == "CONNECT" || path == "/") return false;
  std::string toggled(path);
  if (toggled.ends_with('/')) {
    toggled.pop_back();
  } else {
    toggled.push_back('/');
  }
  return Find(routes, toggled, nullptr) != nullptr;
}

void Router::Redirect(Context& ctx) const {
  const std::string target = RedirectTarget(ctx.Path(), ctx.ForwardedPrefix());
  const std::string location = RedirectLocation(target, ctx.RawQuery());
  const int status = RedirectStatus(ctx.Method());
  notices_.Print(fmt::format("redirecting request {}: {} --> {}", status, target, location));

  ctx.SetStatus(status);
  ctx.SetHeader("Location", location);
  if (ctx.Method() == "GET" || ctx.Method() == "HEAD") {
    ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  // Only GET gets the HTML body; HEAD gets its content type alone, and other methods are marked
  // written with neither.
  if (ctx.Method() == "GET") {
    ctx.WriteBody(RedirectBody(location));
  } else {
    ctx.MarkWritten();
  }
}

Task Router::NotFound(Context& ctx) const {
  ctx.SetStatus(404);
  // The root middleware runs as the whole chain, so a 404 is logged too. It may change the status
  // or write an answer itself; the default text is added only if it did neither.
  ctx.Start(&root_.Entries(), {});
  co_await ctx.Next();
  if (!ctx.Written() && ctx.Status() == 404) {
    ctx.SetHeader("Content-Type", "text/plain");
    ctx.WriteBody("404 page not found");
  }
}

Task Router::Serve(Context& ctx) const {
  const auto started = std::chrono::steady_clock::now();
  // The id must be set before Dispatch, as the recovery report reads it.
  ctx.SetRequestId(requestlog::RequestIdFor(ctx.Header(requestlog::kRequestIdHeader)));
  ctx.SetHeader(std::string(requestlog::kRequestIdHeader), ctx.RequestId());
  const std::string_view route = co_await Dispatch(ctx);
  metrics::CountRequest(ctx.Counters(), ctx.Method(), route, ctx.Status(),
                        std::chrono::steady_clock::now() - started);
}

boost::asio::awaitable<std::string_view> Router::Dispatch(Context& ctx) const {
  // Only this method's routes are searched, so a path known under another method alone ends as a
  // 404.
  const std::vector<Route>* routes = RoutesFor(ctx.Method());
  if (routes != nullptr) {
    Params params;
    if (const Route* route = Find(*routes, ctx.Path(), &params)) {
      ctx.Start(&route->chain, std::move(params));
      co_await ctx.Next();
      // The pattern, not the path, is the label, so under "/flights/:id" the paths "/flights/1"
      // and "/flights/2" count together.
      co_return route->pattern;
    }
    if (ShouldRedirect(*routes, ctx.Method(), ctx.Path())) {
      Redirect(ctx);
      co_return metrics::kRedirectRoute;
    }
  }
  co_await NotFound(ctx);
  co_return metrics::kUnmatchedRoute;
}

}  // namespace router
