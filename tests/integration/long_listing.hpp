#pragma once

// What the tests of long listings share: a catalogue seeded in one statement,
// a client that reads as slowly as it likes, and a connection to every loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "host/usable_cpus.hpp"

namespace itest {

// Seeds flights with ids 1..count straight through SQL, far faster than the API.
inline void SeedFlights(Database& database, int count) {
  database.Exec(
      "INSERT INTO flights (created_at, updated_at, airline, \"from\", \"to\", departure, "
      "arrival, price, seats_available) "
      "SELECT now(), now(), 'Airline ' || g, 'From ' || g % 7, 'To ' || g % 11, "
      "'2027-03-01 08:30+00'::timestamptz + g * interval '1 minute', "
      "'2027-03-01 10:45+00'::timestamptz + g * interval '1 minute', 1000 + g * 0.25, g % 300 "
      "FROM generate_series(1, " +
      std::to_string(count) + ") AS g");
}

// A quiet service (no request log) on `database`, with `settings` added to its .env.
inline ServiceOptions ReleaseOptions(const Database& database, const Vars& settings = {}) {
  ServiceOptions options;
  options.dotenv = ServiceSettings(database);
  options.dotenv->insert(settings.begin(), settings.end());
  options.environment = {{"SERVICE_MODE", "release"}};
  return options;
}

// A client socket with a small receive window, reading by hand.
class SlowReader {
 public:
  SlowReader() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  bool Send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Reads until `text` has arrived; false when the stream ended first.
  bool ReadUntil(std::string_view text) {
    std::size_t from = 0;  // only what arrived since, and the text's length before it
    while (received_.find(text, from) == std::string::npos) {
      from = received_.size() >= text.size() ? received_.size() - text.size() + 1 : 0;
      if (ReadSome() <= 0) return false;
    }
    return true;
  }
  // Reads until the stream ends; false when it is still open after the timeout.
  bool ReadToEnd() {
    for (;;) {
      const ssize_t n = ReadSome();
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n < 0) return false;
    }
  }
  // Waits, reading nothing, until the server has closed or reset the
  // connection; false when it is still open after `bound`.
  bool WaitHungUp(std::chrono::milliseconds bound) const {
    pollfd watched{.fd = fd_, .events = POLLRDHUP, .revents = 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(bound.count()));
    return ready == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  const std::string& Received() const { return received_; }

 private:
  ssize_t ReadSome() {
    char scratch[4096];
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n > 0) received_.append(scratch, static_cast<std::size_t>(n));
    return n;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// The service's event loops, as many as the machine has cores.
inline unsigned LoopCount() { return static_cast<unsigned>(host::UsableCpus()); }

// Runs `requests` on a fresh connection to every event loop: the service
// deals connections out to its loops in turn.
inline void OnEveryLoop(const std::function<void(Http&)>& requests) {
  for (unsigned loop = 0; loop < LoopCount(); ++loop) {
    SCOPED_TRACE(loop);
    Http http(kServicePort, std::chrono::seconds(30));
    requests(http);
  }
}

}  // namespace itest
