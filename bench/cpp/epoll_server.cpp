// The floor for GET /: a server that does nothing but answer every request
// on a kept-alive connection with the service's own bytes for GET / (same
// status line, headers and body). One thread per core, each with its own
// SO_REUSEPORT listener and epoll set, as the service has one loop per core.
// It parses nothing beyond the blank line that ends a request head, so it
// stands for the cost of the sockets and the kernel alone.
//
//   epoll_server PORT [THREADS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// The service's answer to GET /, byte for byte in length: a 32-digit request
// id, and a Date header of the fixed length RFC 9110 gives it.
constexpr std::string_view kResponse =
    "HTTP/1.1 200 OK\r\n"
    "X-Request-ID: 5632dde1ed51e041c581a5a88d883eba\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Date: Wed, 16 Dec 2026 13:28:11 GMT\r\n"
    "Content-Length: 41\r\n"
    "\r\n"
    R"({"message":"Flight Booking API working!"})";

constexpr std::string_view kHeadEnd = "\r\n\r\n";

int Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1024) != 0) {
    std::perror("epoll_server: bind/listen");
    std::exit(1);
  }
  return fd;
}

// Answers every whole request head in `pending` and keeps the unfinished rest.
// Returns false when the connection should close.
bool Answer(int fd, std::string& pending) {
  std::size_t heads = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find(kHeadEnd, start)) != std::string::npos;) {
    ++heads;
    start = end + kHeadEnd.size();
  }
  pending.erase(0, start);
  if (heads == 0) return true;
  std::string many;
  std::string_view out = kResponse;
  if (heads > 1) {  // pipelined: all the answers in one send
    for (std::size_t i = 0; i < heads; ++i) many += kResponse;
    out = many;
  }
  // A full send buffer is past what this reference needs to handle.
  return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

void Serve(int port) {
  const int listener = Listen(port);
  const int epoll = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::unordered_map<int, std::string> pending;
  std::vector<epoll_event> ready(256);
  char buffer[16384];
  for (;;) {
    const int count = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          const int on = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          event.data.fd = client;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event);
          pending[client];
        }
        continue;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::string& in = pending[fd];
      if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
      if (n <= 0 || !Answer(fd, in)) {
        ::close(fd);
        pending.erase(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: epoll_server PORT [THREADS]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                                    : std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::thread> loops;
  for (unsigned i = 0; i < threads; ++i) loops.emplace_back(Serve, port);
  for (auto& loop : loops) loop.join();
}
