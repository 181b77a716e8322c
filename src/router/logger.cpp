/*
 * Logs a request after the rest of its chain has returned. Redirects that the router answers
 * itself run no chain, so they leave no line here.
 */
#include <chrono>
#include <cstdlib>

#include "console/console.hpp"
#include "requestlog/client_address.hpp"
#include "requestlog/loop_log.hpp"
#include "requestlog/request_log_line.hpp"
#include "router/context.hpp"
#include "router/middleware.hpp"

namespace router {
namespace {

Task LogRequest(Context& ctx) {
  static const bool colour =
      requestlog::ColourWanted(console::StdoutIsTerminal(), std::getenv("TERM"));
  const auto start = std::chrono::steady_clock::now();

  // Status, errors and latency are read after this returns, so they hold the final outcome. An
  // exception passing through here would skip the line.
  co_await ctx.Next();

  const std::string client = requestlog::ClientAddress(
      ctx.PeerAddress(), ctx.Header("X-Forwarded-For"), ctx.Header("X-Real-IP"));
  const requestlog::RequestLogFields fields{
      .finished = std::chrono::system_clock::now(),
      .status = ctx.Status(),
      .latency = std::chrono::steady_clock::now() - start,
      .clientAddress = client,
      .method = ctx.Method(),
      .path = ctx.Path(),
      .rawQuery = ctx.RawQuery(),
      .errors = ctx.Errors(),
      .colour = colour,
  };
  // With a loop log the line is built straight in its buffer; otherwise it is written out at once.
  if (requestlog::LoopLog* log = ctx.RequestLog()) {
    requestlog::AppendRequestLogLine(log->Buffer(), fields);
    log->Appended();
  } else {
    console::WriteOut(requestlog::FormatRequestLogLine(fields));
  }
}

}  // namespace

Handler Logger() { return {"router::Logger", LogRequest}; }

}  // namespace router
