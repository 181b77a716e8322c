#pragma once

#include <utility>

#include <string>

// How every layer below the handlers reports that it could not do what it
// was asked: a Failure saying what kind of failure it is, which alone decides
// the answer (controllers::Fail), and a text for the logs.
namespace failure {

enum class Kind {
  // Anything not below: a fault of the service, its schema or its data.
  Fault,
  // The request itself is wrong; the text says how and goes to the client.
  BadInput,
  // No such record.
  NotFound,
  // A key the database cannot compare with a stored one: no record has it.
  BadKey,
  // The record would clash with one that exists (a unique key).
  Conflict,
  // The database could not be reached, was shutting down, refused the work
  // for now (read-only, serialization, deadlock) or a time-out ran out, and
  // certainly nothing took effect: the same request may succeed when tried again.
  Unavailable,
  // A write went out and no answer came back: it may or may not have taken
  // effect, so trying it again blindly could do it twice.
  OutcomeUnknown,
  // The CPU work queue is full: nothing was started.
  Busy,
  // The caller is known but may not do this (an operator's route, an operator's address).
  Forbidden,
};

struct Failure {
  Kind kind = Kind::Fault;
  std::string text;
  // The server's five-character error code, when the database answered one.
  std::string sqlState{};

  bool Is(Kind other) const { return kind == other; }
  // No record answers: none has the key, or the key cannot name one.
  bool NamesNoRecord() const { return kind == Kind::NotFound || kind == Kind::BadKey; }
};

inline Failure Fault(std::string text) { return Failure{Kind::Fault, std::move(text)}; }
inline Failure BadInput(std::string text) { return Failure{Kind::BadInput, std::move(text)}; }
inline Failure Forbidden(std::string text) { return Failure{Kind::Forbidden, std::move(text)}; }

}  // namespace failure
