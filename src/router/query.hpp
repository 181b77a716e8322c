#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/expected.hpp"

namespace router {

// A request's query as application/x-www-form-urlencoded pairs: names and
// values percent-decoded, '+' read as a space. A pair whose name does not
// decode is nobody's parameter and is passed over; one whose value does not
// decode is its parameter's mistake, reported when it is asked for.
class Query {
 public:
  explicit Query(std::string_view raw);

  // The value of the parameter given once; nothing when it is absent. Given
  // twice, with a malformed escape in its value, not valid UTF-8 or holding a
  // NUL, it fails with failure::BadInput(`invalid`).
  failure::Expected<std::optional<std::string>> Value(std::string_view name,
                                                      std::string_view invalid) const;

  // The pairs as sent, in their order, but those with one of the `dropped`
  // names, joined with '&'.
  std::string RawWithout(std::initializer_list<std::string_view> dropped) const;

 private:
  struct Pair {
    std::string_view raw;
    std::optional<std::string> name;
    std::optional<std::string> value;
  };
  std::vector<Pair> pairs_;
};

}  // namespace router
