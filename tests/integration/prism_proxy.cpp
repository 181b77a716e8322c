/*
 * Runs the proxy binary as a child process that lives as long as its C++ object, with its output
 * going to a log file. Construction does not wait for the port, so a caller has to await listening
 * before it sends a request. The stored process id links the steps: it tells destruction whether
 * there is still a process to stop.
 */
#include "prism_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "harness.hpp"

extern char** environ;

namespace itest {
namespace {

bool Accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

PrismProxy::PrismProxy(const std::string& binary, const std::string& document, unsigned short port,
                       const std::string& log)
    : port_(port) {
  const std::string upstream = "http://127.0.0.1:" + std::to_string(kServicePort);
  const std::string portText = std::to_string(port);
  std::vector<std::string> args = {binary,   "proxy",     document, upstream,
                                   "--host", "127.0.0.1", "--port", portText};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change before the spawn
  // returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Follows the open, so that stderr joins the log rather than the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + binary);
}

PrismProxy::~PrismProxy() {
  // kill with -1 would signal every process the caller may signal, so a proxy already reaped must
  // return here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool PrismProxy::AwaitListening() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) return true;
    int status = 0;
    // Reaps an early exit, so a proxy that dies is reported without waiting out the deadline.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // gone already: nothing to stop
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace itest
