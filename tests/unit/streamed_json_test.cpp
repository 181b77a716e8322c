/*
 * Verifies that a JSON answer is held whole while it is short and sent in chunks once it grows,
 * with the same bytes either way. WriteArray plays the handler: it writes strings through
 * StreamedJson, flushing after each, then finishes or abandons the answer. RecordingStream stands
 * in for the connection and keeps what it was given, and Whole builds the expected text. WriteInto
 * must attach the stream before the handler starts.
 */
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router/body_stream.hpp"
#include "router/context.hpp"
#include "router/streamed_json.hpp"

namespace {

namespace asio = boost::asio;

// Records what a connection would have sent.
class RecordingStream : public router::BodyStream {
 public:
  bool CanStream() const override { return streamable; }
  // Status and content type are copied at this moment, because a real head can't be changed once
  // it is sent.
  asio::awaitable<bool> Begin(const router::Context& ctx) override {
    ++heads;
    status = ctx.Status();
    contentType = ctx.ResponseHeader("Content-Type");
    co_return true;
  }
  asio::awaitable<bool> Write(std::string_view part) override {
    // Parts are kept apart, not joined, so their sizes can be checked.
    parts.emplace_back(part);
    co_return true;
  }
  asio::awaitable<bool> End() override {
    ended = true;
    co_return true;
  }

  bool streamable = true;
  int heads = 0;
  int status = 0;
  std::string contentType;
  std::vector<std::string> parts;
  bool ended = false;
};

// Writes `count` strings of `size` bytes as one array, then ends it, or gives
// up after them when `abandon` is set.
router::Task WriteArray(router::Context& ctx, int count, std::size_t size, bool abandon) {
  router::StreamedJson out(ctx, 200);
  out.Writer().StartArray();
  for (int i = 0; i < count; ++i) {
    // The letter changes with each item, so lost or swapped chunks alter the joined text.
    out.Writer().String(std::string(size, 'a' + i % 26));
    const bool flushed = co_await out.Flush();
    // A false flush means that writing on is pointless, so the handler leaves without finishing.
    if (!flushed) co_return;
  }
  // The array is still open here and stays so.
  if (abandon) co_return out.Abandon("cut short");
  out.Writer().EndArray();
  co_await out.Finish();
}

// The same array written whole, as any other answer is.
std::string Whole(int count, std::size_t size) {
  std::string text;
  json::Writer writer(text);
  writer.StartArray();
  for (int i = 0; i < count; ++i) writer.String(std::string(size, 'a' + i % 26));
  writer.EndArray();
  return text;
}

// The request is declared first because members are built in order and the context is constructed
// from it.
struct Written {
  router::Request request{boost::beast::http::verb::get, "/", 11};
  router::Context ctx{request, "/", "", "127.0.0.1", router::NoticeLog(false)};
};

void WriteInto(Written& written, RecordingStream* stream, int count, std::size_t size,
               bool abandon) {
  written.ctx.SetStream(stream);
  asio::io_context io;
  asio::co_spawn(io, WriteArray(written.ctx, count, size, abandon), asio::detached);
  io.run();
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += part;
  return text;
}

TEST(StreamedJson, ShortBodiesAreAnsweredWhole) {
  RecordingStream stream;
  // The cast gives both list entries one pointer type, without which the list's type cannot be
  // deduced.
  for (RecordingStream* given : {static_cast<RecordingStream*>(nullptr), &stream}) {
    Written written;
    // This makes 1031 bytes of JSON: ten strings of 102 with quotes, nine commas and two brackets.
    WriteInto(written, given, 10, 100, false);
    EXPECT_EQ(written.ctx.ResponseBody(), Whole(10, 100));
    EXPECT_EQ(written.ctx.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(stream.heads, 0);
  EXPECT_TRUE(stream.parts.empty());
}

TEST(StreamedJson, LongBodiesGoOutInChunksThatAddUpToTheWhole) {
  const std::size_t chunk = router::StreamedJson::kChunkBytes;
  RecordingStream stream;
  Written written;
  WriteInto(written, &stream, 300, 1000, false);
  EXPECT_EQ(stream.heads, 1);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(stream.ended);
  EXPECT_EQ(Joined(stream.parts), Whole(300, 1000));
  ASSERT_GT(stream.parts.size(), 2u);
  // The last part is left out, as it holds whatever remains and may be short.
  for (std::size_t i = 0; i + 1 < stream.parts.size(); ++i) {
    EXPECT_GE(stream.parts[i].size(), chunk);
    // A flush follows each item of 1003 bytes (1000 letters, two quotes, a comma), so a part can
    // pass the chunk size by less than one item; 1100 leaves a little slack.
    EXPECT_LT(stream.parts[i].size(), chunk + 1100) << "no more than a chunk is held";
  }
  // What was streamed must not also be stored as the body.
  EXPECT_TRUE(written.ctx.ResponseBody().empty());
}

TEST(StreamedJson, AbandonedStreamsAreNeverEnded) {
  RecordingStream stream;
  Written written;
  WriteInto(written, &stream, 300, 1000, true);
  EXPECT_EQ(stream.heads, 1);
  // The 200 has already gone out, so leaving the stream without its end is what shows that the
  // body is incomplete.
  EXPECT_FALSE(stream.ended);
  ASSERT_EQ(written.ctx.Errors().size(), 1u);
  EXPECT_EQ(written.ctx.Errors()[0], "cut short");
}

TEST(StreamedJson, AnswersThatCannotStreamAreHeldWhole) {
  RecordingStream stream;
  // The size alone would call for streaming, so this shows that the stream's own refusal wins.
  stream.streamable = false;
  Written written;
  WriteInto(written, &stream, 300, 1000, false);
  EXPECT_EQ(stream.heads, 0);
  EXPECT_EQ(written.ctx.ResponseBody(), Whole(300, 1000));
}

}  // namespace
