#pragma once

#include <utility>

#include <string>
#include <string_view>
#include <vector>

#include "failure/expected.hpp"

// Who runs the service: the accounts whose e-mail addresses ADMIN_EMAILS
// lists. None by default, and then the catalogue is open to every client.
namespace operators {

class Addresses {
 public:
  Addresses() = default;

  // ADMIN_EMAILS: addresses separated by commas, blanks around each
  // dropped; empty or blank, no operators. An empty entry fails, naming the
  // setting.
  static failure::Expected<Addresses> Parse(std::string_view text);

  bool Any() const { return !emails_.empty(); }
  // Compared as login compares addresses: byte for byte.
  bool Listed(std::string_view email) const;
  const std::vector<std::string>& Emails() const { return emails_; }

 private:
  explicit Addresses(std::vector<std::string> emails) : emails_(std::move(emails)) {}

  std::vector<std::string> emails_;
};

}  // namespace operators
