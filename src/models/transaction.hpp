/*
 * Declares a payment record tied to a booking by id, with the field table that maps it to columns
 * and JSON.
 */
#pragma once

#include "models/record.hpp"

namespace models {

struct Transaction : BaseRecord {
  std::uint64_t BookingID = 0;
  // The column is decimal but the member is a binary double, so an amount such as 0.1 is held here
  // only approximately.
  double Amount = 0;
  std::string Status;
  std::string PaymentMode;
};

template <>
struct RecordTraits<Transaction> {
  static constexpr std::string_view kName = "Transaction";
  static constexpr std::string_view kTable = "transactions";
  // The order here is also the JSON order, with booking_id right after the base fields.
  static constexpr auto kFields = std::tuple_cat(
      kBaseFields,
      std::make_tuple(
          Field<Transaction, std::uint64_t>{"BookingID", "booking_id", "booking_id", "bigint",
                                            &Transaction::BookingID, kIndexed},
          Field<Transaction, double>{"Amount", "amount", "amount", "decimal", &Transaction::Amount},
          Field<Transaction, std::string>{"Status", "status", "status", "text",
                                          &Transaction::Status},
          Field<Transaction, std::string>{"PaymentMode", "payment_mode", "payment_mode", "text",
                                          &Transaction::PaymentMode}));
};

}  // namespace models
