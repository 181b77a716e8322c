#pragma once

// A second host for a second service on the test's database: a network namespace of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace itest {

[[noreturn]] inline void FailWithErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

inline sockaddr_in LoopbackAddress(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A network namespace with a loopback of its own, as a second machine would have: a second
// service listens there on kServicePort while the first holds it here. Connections to a
// carried port on its loopback are carried over to the same port here, where the database
// (or PgBouncer) listens, or whatever else the second service must reach.
class SecondHost {
 public:
  explicit SecondHost(unsigned short databasePort)
      : SecondHost(std::vector<unsigned short>{databasePort}) {}

  explicit SecondHost(std::vector<unsigned short> carriedPorts) : ports_(std::move(carriedPorts)) {
    std::string failure;
    std::thread([&] {
      try {
        if (::unshare(CLONE_NEWNET) != 0) FailWithErrno("unshare(CLONE_NEWNET)");
        namespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (namespace_ < 0) FailWithErrno("opening the new network namespace");
        LoopbackUp();
        for (const unsigned short port : ports_) listeners_.push_back(Listen(port));
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }).join();
    if (!failure.empty()) {
      Close();
      throw std::runtime_error(failure);
    }
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~SecondHost() {
    closing_ = true;
    acceptor_.join();
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& carrier : carriers_) carrier.join();
    for (const int fd : sockets_) ::close(fd);
    Close();
  }

  SecondHost(const SecondHost&) = delete;
  SecondHost& operator=(const SecondHost&) = delete;

  // Runs fn on the calling thread inside the namespace; processes it starts stay there.
  void Inside(const std::function<void()>& fn) {
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) FailWithErrno("opening this thread's network namespace");
    if (::setns(namespace_, CLONE_NEWNET) != 0) {
      ::close(own);
      FailWithErrno("entering the second namespace");
    }
    try {
      fn();
    } catch (...) {
      ::setns(own, CLONE_NEWNET);
      ::close(own);
      throw;
    }
    const bool back = ::setns(own, CLONE_NEWNET) == 0;
    ::close(own);
    if (!back) FailWithErrno("leaving the second namespace");
  }

  // A thread that runs fn inside the namespace: its connections go to the second service.
  std::thread Thread(std::function<void()> fn) {
    return std::thread([this, fn = std::move(fn)] {
      if (::setns(namespace_, CLONE_NEWNET) != 0) {
        // Running fn here would talk to the first service, and not running it could leave
        // its partners waiting forever.
        std::cerr << "entering the second namespace: " << std::strerror(errno) << std::endl;
        std::abort();
      }
      fn();
    });
  }

 private:
  static void LoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) FailWithErrno("bringing up the loopback of the new namespace");
  }

  static int Listen(unsigned short port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
      if (listener >= 0) ::close(listener);
      FailWithErrno("listening for carried connections in the new namespace");
    }
    return listener;
  }

  void Close() {
    for (const int listener : listeners_) ::close(listener);
    if (namespace_ >= 0) ::close(namespace_);
  }

  // Runs on a thread that stays in the test's own namespace, so the connections it opens
  // reach the listeners here.
  void Accept() {
    std::vector<pollfd> ready;
    for (const int listener : listeners_) ready.push_back({listener, POLLIN, 0});
    while (!closing_) {
      if (::poll(ready.data(), ready.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < ready.size(); ++i) {
        if ((ready[i].revents & POLLIN) != 0) CarryOne(listeners_[i], ports_[i]);
      }
    }
  }

  void CarryOne(int listener, unsigned short port) {
    const int inside = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (inside < 0) return;
    const int here = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    if (here < 0 ||
        ::connect(here, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(inside);
      if (here >= 0) ::close(here);
      return;
    }
    sockets_.push_back(inside);
    sockets_.push_back(here);
    carriers_.emplace_back([inside, here] { Carry(inside, here); });
    carriers_.emplace_back([inside, here] { Carry(here, inside); });
  }

  // Copies one direction of a connection until its end, then passes the end on.
  static void Carry(int from, int to) {
    char buffer[16384];
    for (;;) {
      const ssize_t received = ::recv(from, buffer, sizeof buffer, 0);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) break;
      ssize_t sent = 0;
      while (sent < received) {
        const ssize_t n = ::send(to, buffer + sent, received - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        sent += n;
      }
      if (sent < received) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  std::vector<unsigned short> ports_;
  int namespace_ = -1;
  std::vector<int> listeners_;  // one for each of ports_, in the same order
  std::atomic<bool> closing_{false};
  std::thread acceptor_;
  // Only the acceptor touches these until it has been joined.
  std::vector<int> sockets_;
  std::vector<std::thread> carriers_;
};

}  // namespace itest
