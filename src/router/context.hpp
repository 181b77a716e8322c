#pragma once

#include <utility>

#include <any>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "router/handler.hpp"
#include "router/notice_log.hpp"
#include "runtime/loop_services.hpp"

namespace router {

class BodyStream;
class ClientWatch;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// A free-form JSON object; its keys are written sorted.
using H = std::map<std::string, std::string, std::less<>>;
inline H ErrorBody(std::string text) { return H{{"error", std::move(text)}}; }
inline H MessageBody(std::string text) { return H{{"message", std::move(text)}}; }

void WriteJson(json::Writer& writer, const H& object);

template <class T>
void WriteJson(json::Writer& writer, const std::vector<T>& list) {
  writer.StartArray();
  for (const T& item : list) WriteJson(writer, item);
  writer.EndArray();
}

// A list that a failed query never filled is written as null.
template <class T>
void WriteJson(json::Writer& writer, const std::optional<std::vector<T>>& list) {
  if (list) {
    WriteJson(writer, *list);
  } else {
    writer.Null();
  }
}

// The state of one request as it passes through its handler chain. The
// response is buffered here and sent by the connection once the chain is done.
class Context {
 public:
  Context(const Request& request, std::string path, std::string_view rawQuery,
          std::string peerAddress, NoticeLog notices);

  // The request.
  const Request& Req() const { return request_; }
  std::string_view Method() const { return request_.method_string(); }
  std::string_view Path() const { return path_; }  // percent-escapes decoded
  std::string_view RawQuery() const { return rawQuery_; }
  std::string_view Header(std::string_view name) const;  // first value, "" when absent
  // X-Forwarded-Prefix, under which a proxy mounted the service; none when absent.
  std::optional<std::string_view> ForwardedPrefix() const;
  std::string_view Body() const { return request_.body(); }
  std::string_view PeerAddress() const { return peerAddress_; }
  std::string_view Param(std::string_view name) const;
  // The id that correlates this request's answer and reports (X-Request-ID).
  void SetRequestId(std::string id) { requestId_ = std::move(id); }
  const std::string& RequestId() const { return requestId_; }

  // What the request's event loop lends it; throws std::logic_error when the
  // context was made without (a handler that needs none never asks).
  void SetServices(const runtime::LoopServices& services) { services_ = &services; }
  const runtime::LoopServices& Services() const;
  // The loop's request counters; none without services, or when not counted.
  metrics::LoopMetrics* Counters() const { return services_ ? services_->counters : nullptr; }
  // The loop's request log buffer; none without services.
  requestlog::LoopLog* RequestLog() const { return services_ ? services_->requestLog : nullptr; }

  // The caller the bearer guard admitted, kept under kCallerKey; nothing on a
  // route without the guard.
  static constexpr std::string_view kCallerKey = "user_id";
  void SetCaller(std::uint64_t userId) { Set(std::string(kCallerKey), userId); }
  std::optional<std::uint64_t> Caller() const;
  // Whether the operator check found the caller to be an operator, kept
  // under kOperatorKey; false on a route without that check.
  static constexpr std::string_view kOperatorKey = "operator";
  void SetCallerIsOperator() { Set(std::string(kOperatorKey), true); }
  bool CallerIsOperator() const;

  // The chain.
  void Start(const Chain* chain, std::vector<std::pair<std::string, std::string>> params);
  Task Next();  // runs the entries after the current one
  void Abort();
  bool IsAborted() const;

  // The key-value store.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;

  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // The response.
  void SetStatus(int status);
  int Status() const { return status_; }
  bool Written() const { return written_; }
  void SetHeader(std::string name, std::string value);
  std::string_view ResponseHeader(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const {
    return headers_;
  }
  const std::string& ResponseBody() const { return body_; }
  std::string TakeResponseBody() { return std::move(body_); }
  std::vector<std::pair<std::string, std::string>> TakeResponseHeaders() {
    return std::move(headers_);
  }
  // Storage the connection kept from its last answer, emptied, for this
  // answer's headers and body, handed in before anything is written: a
  // keep-alive connection then allocates them once.
  void ReuseStorage(std::vector<std::pair<std::string, std::string>> headers, std::string body);
  // The status and the JSON content type, for a JSON body written piecemeal.
  void StartJson(int status) {
    SetStatus(status);
    SetContentType(kJsonContentType);
  }
  // Where a body can go out while it is written (router::StreamedJson);
  // nullptr when every answer is held whole.
  void SetStream(BodyStream* stream) { stream_ = stream; }
  BodyStream* Stream() const { return stream_; }
  // What tells the request that its client hung up; nullptr where nothing
  // does (a context made without a connection).
  void SetClientWatch(ClientWatch* watch) { clientWatch_ = watch; }
  ClientWatch* Watch() const { return clientWatch_; }
  // Marks the head as final: the answer goes out with whatever body has been written (none by
  // default) and later status changes are refused.
  void MarkWritten() { written_ = true; }
  void WriteBody(std::string body);
  // Forgets an answer held whole that has not gone out, so another can take
  // its place: a record answered before its transaction failed to commit.
  void DiscardAnswer() {
    status_ = 200;
    written_ = false;
    body_.clear();
  }

  template <class T>
  void JSON(int status, const T& value) {
    SetStatus(status);
    if (BodyNotAllowed(status)) {
      SetContentType(kJsonContentType);
      MarkWritten();
      return;
    }
    // Written straight into the body's storage; a value that fails to encode
    // leaves the body as it was.
    const std::size_t before = body_.size();
    try {
      json::Writer writer(body_);
      WriteJson(writer, value);
    } catch (const json::EncodeError& error) {
      body_.resize(before);
      AddError(error.what());
      Abort();
      MarkWritten();
      return;
    } catch (...) {
      body_.resize(before);
      throw;
    }
    SetContentType(kJsonContentType);
    written_ = true;
  }

 private:
  static constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
  static bool BodyNotAllowed(int status);
  void SetContentType(std::string_view type);

  const Request& request_;
  std::string path_;
  std::string rawQuery_;
  std::string peerAddress_;
  std::string requestId_;
  const runtime::LoopServices* services_ = nullptr;
  NoticeLog notices_;

  const Chain* chain_ = nullptr;
  std::size_t index_ = 0;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  std::vector<std::string> errors_;

  int status_ = 200;
  bool written_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  BodyStream* stream_ = nullptr;
  ClientWatch* clientWatch_ = nullptr;
};

}  // namespace router
