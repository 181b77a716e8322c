/*
 * Compares what a process's epoll sets watch with the sockets it holds, using text read from
 * /proc. EpollFaults first takes a snapshot mapping descriptor numbers to names, then reads the
 * registrations of each epoll descriptor in it and collects the inodes they watch. The kernel's
 * TCP tables then give the inodes that ought to be watched. The inode ties the three sources
 * together, because a descriptor number can be closed and given to another socket.
 */
#include "epoll_watch.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace itest {
namespace {

namespace fs = std::filesystem;

// Descriptor number -> what it names ("socket:[123]", "anon_inode:[eventpoll]").
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // A descriptor closed between the listing and this read gives an error and is left out.
    if (!ec) names[std::stoi(entry.path().filename().string())] = target.string();
  }
  return names;
}

// The inode of a socket's name, or 0 for anything else.
unsigned long SocketInode(const std::string& name) {
  if (!name.starts_with("socket:[")) return 0;
  // The digits start after the eight characters of "socket:[", and stoul stops at the bracket, so
  // "socket:[123]" gives 123.
  return std::stoul(name.substr(8));
}

struct Registration {
  int descriptor;
  unsigned long inode;
};

// "tfd:       12 events:       19 data: ...  pos:0 ino:4d2 sdev:8"
std::vector<Registration> Registrations(pid_t pid, int epoll) {
  std::vector<Registration> found;
  std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, epoll));
  for (std::string line; std::getline(info, line);) {
    if (!line.starts_with("tfd:")) continue;
    std::istringstream fields(line.substr(4));
    Registration registration{};
    fields >> registration.descriptor;
    const auto ino = line.find("ino:");
    if (ino == std::string::npos) continue;
    // The kernel prints this inode in hexadecimal but the one in a socket's name in decimal:
    // "ino:4d2" is "socket:[1234]".
    registration.inode = std::stoul(line.substr(ino + 4), nullptr, 16);
    found.push_back(registration);
  }
  return found;
}

// Inodes of the TCP sockets with the given local or remote port, from
// /proc/PID/net/tcp and tcp6 ("sl local rem st ... inode").
std::set<unsigned long> TcpInodes(pid_t pid, unsigned short localPort, unsigned short remotePort) {
  std::set<unsigned long> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream lines(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // The two queue sizes are joined by a colon, as are the timer and its expiry, so each pair
      // reads as one field and the inode comes tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto port = [](const std::string& address) {
        // Ports are hexadecimal after the colon: "0100007F:1F90" gives 8080.
        return static_cast<unsigned short>(
            std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      // Entries without an inode, such as connections in TIME_WAIT, belong to no descriptor.
      if (inode != 0 && (port(local) == localPort || port(remote) == remotePort)) {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

}  // namespace

std::vector<std::string> EpollFaults(pid_t pid, unsigned short servedPort,
                                     unsigned short databasePort) {
  const std::map<int, std::string> descriptors = Descriptors(pid);
  std::vector<std::string> faults;
  std::set<unsigned long> watched;
  for (const auto& [number, name] : descriptors) {
    if (name != "anon_inode:[eventpoll]") continue;
    for (const Registration& registration : Registrations(pid, number)) {
      watched.insert(registration.inode);
      const auto now = descriptors.find(registration.descriptor);
      if (now == descriptors.end() || SocketInode(now->second) == 0) continue;
      if (SocketInode(now->second) != registration.inode) {
        faults.push_back(fmt::format("epoll {} watches descriptor {} for socket {}, now {}", number,
                                     registration.descriptor, registration.inode, now->second));
      }
    }
  }
  // These tables cover the whole network namespace, so the loop below judges only inodes that the
  // process itself holds.
  const std::set<unsigned long> expected = TcpInodes(pid, servedPort, databasePort);
  for (const auto& [number, name] : descriptors) {
    const unsigned long inode = SocketInode(name);
    if (inode != 0 && expected.contains(inode) && !watched.contains(inode)) {
      faults.push_back(fmt::format("descriptor {} ({}) is in no epoll set", number, name));
    }
  }
  return faults;
}

}  // namespace itest
