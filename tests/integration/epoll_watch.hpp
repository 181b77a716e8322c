#pragma once

// What a process's epoll sets watch, read from /proc: for checking that no
// socket of a running service has silently dropped out of its event loop.

#include <sys/types.h>

#include <string>
#include <vector>

namespace itest {

// Every fault found in process `pid`: a TCP socket with local port
// `servedPort` (the listener and accepted clients) or remote port
// `databasePort` (database connections) that no epoll set of the process
// watches, and a registration whose descriptor number now names another file.
std::vector<std::string> EpollFaults(pid_t pid, unsigned short servedPort,
                                     unsigned short databasePort);

}  // namespace itest
