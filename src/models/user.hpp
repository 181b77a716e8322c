/*
 * Declares the stored user and the login request body, both as field tables, though only the user
 * has a table in the database.
 */
#pragma once

#include "models/record.hpp"

namespace models {

struct User : BaseRecord {
  std::string Name;
  std::string Email;
  std::string Password;  // the bcrypt hash once stored
  std::string Role;
};

template <>
struct RecordTraits<User> {
  static constexpr std::string_view kName = "User";
  static constexpr std::string_view kTable = "users";
  // The kUnique flag marks email as unique in the schema, and kSecret keeps the password value out
  // of the store log.
  static constexpr auto kFields = std::tuple_cat(
      kBaseFields,
      std::make_tuple(
          Field<User, std::string>{"Name", "name", "name", "text", &User::Name},
          Field<User, std::string>{"Email", "email", "email", "text", &User::Email, kUnique},
          Field<User, std::string>{"Password", "password", "password", "text", &User::Password,
                                   kSecret},
          Field<User, std::string>{"Role", "role", "role", "text", &User::Role}));
};

// The login request body; never stored.
struct LoginInput {
  std::string Email;
  std::string Password;
};

// Without kTable this does not satisfy StoredRecord, and the column and type strings stay empty.
// The table serves request binding, where kRequired rejects an empty email or password.
template <>
struct RecordTraits<LoginInput> {
  static constexpr std::string_view kName = "LoginInput";
  static constexpr auto kFields = std::make_tuple(
      Field<LoginInput, std::string>{"Email", "email", "", "", &LoginInput::Email, kRequired},
      Field<LoginInput, std::string>{"Password", "password", "", "", &LoginInput::Password,
                                     kRequired});
};

}  // namespace models
