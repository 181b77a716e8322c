#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/context.hpp"
#include "router/handler.hpp"
#include "router/notice_log.hpp"

namespace router {

class Router;

// A path prefix and the entries that every route registered in it runs first.
class Group {
 public:
  Group(Router& router, std::string prefix, Chain entries);

  Group NewGroup(std::string_view relativePrefix) const;
  // Appends a guard that routes registered afterwards run before their handler.
  void Use(Handler guard);
  void Handle(std::string_view method, std::string_view relativePath, Handler handler);

  void GET(std::string_view path, Handler h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, Handler h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, Handler h) { Handle("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, Handler h) { Handle("DELETE", path, std::move(h)); }

  const std::string& Prefix() const { return prefix_; }
  const Chain& Entries() const { return entries_; }

 private:
  Router* router_;
  std::string prefix_;
  Chain entries_;
};

// The route table: built during start-up, read-only while serving.
class Router {
 public:
  // The route notices, and those of the requests it serves, go to notices.
  explicit Router(NoticeLog notices);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Group& Root() { return root_; }
  // Global middleware: appended to the root group's entries.
  void Use(Handler middleware);
  const NoticeLog& Notices() const { return notices_; }

  // Matches the request and runs its chain, a redirect, or the not-found chain.
  Task Serve(Context& ctx) const;

 private:
  friend class Group;
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Route {
    std::string pattern;
    Chain chain;
  };
  struct MethodRoutes {
    std::string method;
    std::vector<Route> routes;
  };

  void AddRoute(std::string_view method, std::string pattern, Chain chain);
  const std::vector<Route>* RoutesFor(std::string_view method) const;
  static const Route* Find(const std::vector<Route>& routes, std::string_view path, Params* params);
  bool ShouldRedirect(const std::vector<Route>& routes, std::string_view method,
                      std::string_view path) const;
  void Redirect(Context& ctx) const;
  Task NotFound(Context& ctx) const;
  // Runs the request's chain, redirect or 404; gives the route label for metrics.
  boost::asio::awaitable<std::string_view> Dispatch(Context& ctx) const;

  NoticeLog notices_;
  std::vector<MethodRoutes> methods_;
  Group root_;
};

// Matches a pattern of literal and ":name" segments against a request path.
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>* params);

}  // namespace router
