/*
 * Checks when lines appended to a LoopLog reach standard output: in a flush posted to the event
 * loop, at once when the buffer reaches its bound, or on an explicit Flush. Each test points
 * descriptor 1 at a temporary file, appends lines and compares the file's text before and after
 * the loop runs.
 */
#include "requestlog/loop_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Standard output sent to a temporary file for the life of the object: the
// log writes to file descriptor 1 itself.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    // Text still held by stdio must go out to the real output first, or it would land in the
    // captured file.
    std::fflush(stdout);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // A copy would close the same descriptor and file a second time.
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string Text() const {
    std::string text;
    char chunk[4096];
    // Descriptor 1 shares its file position with file_, so an ordinary read would move the place
    // where the log writes next. pread takes its own offset and leaves that position alone.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, at);
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file_;
  int saved_;
};

void Append(requestlog::LoopLog& log, std::string_view lines) {
  // The text has to be in the buffer before Appended() is called, since that call is what leads to
  // a flush.
  log.Buffer().append(lines);
  log.Appended();
}

TEST(LoopLogTest, LinesOfATurnGoOutTogetherAfterTheHandlersQueuedBeforeThem) {
  boost::asio::io_context loop;
  requestlog::LoopLog log(loop.get_executor());
  CapturedStdout out;
  std::string seenByLaterHandler = "not run";
  boost::asio::post(loop, [&] {
    Append(log, "first\n");
    Append(log, "second\n");
  });
  boost::asio::post(loop, [&] {
    seenByLaterHandler = out.Text();
    Append(log, "third\n");
  });
  EXPECT_EQ(out.Text(), "");
  loop.run();
  EXPECT_EQ(seenByLaterHandler, "");  // queued before the flush, so it ran first
  EXPECT_EQ(out.Text(), "first\nsecond\nthird\n");
}

TEST(LoopLogTest, ABufferPastTheBoundIsWrittenAtOnce) {
  boost::asio::io_context loop;
  requestlog::LoopLog log(loop.get_executor());
  CapturedStdout out;
  const std::string line(1000, 'x');
  std::string expected;
  // Each round adds 1001 bytes, so the loop stops at the first append that reaches or passes the
  // bound.
  while (expected.size() < requestlog::LoopLog::kFlushBytes) {
    Append(log, line + "\n");
    expected += line + "\n";
  }
  EXPECT_EQ(out.Text(), expected);  // the loop has not run
  Append(log, "after\n");
  loop.run();
  EXPECT_EQ(out.Text(), expected + "after\n");
}

TEST(LoopLogTest, FlushWritesWhatIsBufferedWithoutTheLoop) {
  boost::asio::io_context loop;
  requestlog::LoopLog log(loop.get_executor());
  CapturedStdout out;
  Append(log, "a line\n");
  log.Flush();
  EXPECT_EQ(out.Text(), "a line\n");
  loop.run();  // the posted flush finds nothing left
  EXPECT_EQ(out.Text(), "a line\n");
}

}  // namespace
