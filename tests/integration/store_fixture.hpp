#pragma once

// Running the record store in-process against a fresh test database.

#include <utility>

#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "failure/expected.hpp"
#include "harness.hpp"
#include "store/database.hpp"

namespace itest {

// Whether a store operation succeeded; when it failed, the failure says why.
template <class T>
::testing::AssertionResult Succeeded(const failure::Expected<T>& outcome) {
  if (outcome) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: \"" << outcome.Error().text << '"';
}

// Whether the operation failed with a failure of `kind`.
template <class T>
::testing::AssertionResult FailedAs(const failure::Expected<T>& outcome, failure::Kind kind) {
  if (outcome) return ::testing::AssertionFailure() << "succeeded";
  if (outcome.Error().kind == kind) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "failed with another kind: \"" << outcome.Error().text << '"';
}

// Keeps a found value in `value`, as the tests read it after the call.
template <class T>
failure::Expected<> Keep(failure::Expected<T> found, T& value) {
  if (!found) return found.Error();
  value = std::move(*found);
  return {};
}

// The database handle of in-process store tests.
inline store::Database& TestDatabase() {
  static store::Database database;
  return database;
}

// Points the tests' database handle at the named database.
inline void UseDatabase(const std::string& name, const store::TimeLimits& limits = {}) {
  const ClusterSettings& cluster = Cluster();
  config::Settings settings;
  settings.dbHost = cluster.host;
  settings.dbPort = cluster.port;
  settings.dbUser = cluster.user;
  settings.dbPassword = cluster.password;
  settings.dbName = name;
  settings.preparedStatements = !cluster.viaPooler;
  settings.limits = limits;
  TestDatabase().Configure(config::ConnectionSettingsFor(settings));
}

// An event loop on the test thread with a pool of its own on the named
// database, kept across operations the way a serving loop keeps it.
class StoreLoop {
 public:
  explicit StoreLoop(const std::string& database, std::size_t poolSize = 1,
                     const store::TimeLimits& limits = {}) {
    UseDatabase(database, limits);
    pool_ = TestDatabase().OpenPool(context_.get_executor(), poolSize);
    closer_.emplace(*pool_);
  }
  StoreLoop(const StoreLoop&) = delete;
  StoreLoop& operator=(const StoreLoop&) = delete;

  // Spawns the operation without running the loop yet.
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(boost::asio::awaitable<T> operation) {
    auto outcome = std::make_shared<std::optional<T>>();
    ++running_;
    boost::asio::co_spawn(context_, std::move(operation),
                          [this, outcome](std::exception_ptr failure, T value) {
                            // The pool watches its idle connections, so the loop never runs
                            // dry: it stops when the last operation is done.
                            if (--running_ == 0) context_.stop();
                            if (failure) std::rethrow_exception(failure);
                            *outcome = std::move(value);
                          });
    return outcome;
  }

  // Runs the loop until every spawned operation has finished.
  void RunAll() {
    context_.restart();
    if (running_ > 0) context_.run_for(std::chrono::seconds(30));
    if (running_ > 0) throw std::runtime_error("store operations still running after 30s");
  }

  // Runs the loop until `done` holds, 30 s at most; gives whether it held.
  bool RunUntil(const std::function<bool()>& done) {
    context_.restart();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      if (context_.run_one_for(std::chrono::milliseconds(100)) == 0 && context_.stopped()) break;
    }
    return done();
  }

  template <class T>
  T Run(boost::asio::awaitable<T> operation) {
    auto outcome = Spawn(std::move(operation));
    RunAll();
    return std::move(outcome->value());
  }

  store::Pool& Pool() const { return *pool_; }

 private:
  // In this order: the pool outlives the loop, and the closer closes the
  // pool's connections while the loop still exists.
  std::unique_ptr<store::Pool> pool_;
  boost::asio::io_context context_;
  std::optional<store::PoolCloser> closer_;
  std::size_t running_ = 0;
};

// A database created and dropped over connections of their own, so that it
// outlives a restart of the cluster (itest::Database keeps its connections).
class RestartProofDatabase {
 public:
  RestartProofDatabase()
      : name_(
            fmt::format("itest_restart_{}_{:06x}", ::getpid(), std::random_device()() & 0xFFFFFF)) {
    Admin("CREATE DATABASE \"" + name_ + "\"");
  }
  ~RestartProofDatabase() { Admin("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)"); }
  RestartProofDatabase(const RestartProofDatabase&) = delete;
  RestartProofDatabase& operator=(const RestartProofDatabase&) = delete;

  const std::string& Name() const { return name_; }

 private:
  static void Admin(const std::string& sql) {
    const itest::ClusterSettings& cluster = itest::Cluster();
    const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {cluster.host.c_str(), cluster.directPort.c_str(),
                            cluster.user.c_str(), cluster.password.c_str(),
                            "postgres",           nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 0);
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) ADD_FAILURE() << PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
  }

  std::string name_;
};

inline void RestartCluster() {
  const char* control = std::getenv("TEST_PG_CTL");
  ASSERT_NE(control, nullptr) << "TEST_PG_CTL is not set: run through scripts/test.sh";
  ASSERT_EQ(std::system(fmt::format("'{}' stop", control).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("'{}' start", control).c_str()), 0);
}

// Standard output redirected into a temporary file while it lives.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    if (file_ == nullptr || saved_ < 0) throw std::runtime_error("cannot capture stdout");
    std::fflush(stdout);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CapturedStdout() {
    Restore();
    std::fclose(file_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Ends the capture and gives everything written meanwhile.
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_))
      text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

}  // namespace itest
