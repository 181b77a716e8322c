// Binds arbitrary bytes onto a Flight, a Passenger (for the unsigned field) and a LoginInput and
// checks what must hold for any body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "binding/bind.hpp"
#include "json/reader_input.hpp"
#include "models/flight.hpp"
#include "models/passenger.hpp"
#include "models/user.hpp"
#include "text/utf8.hpp"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

rapidjson::ParseResult ParseOnly(std::string_view text) {
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  return reader.Parse<kFlags>(stream, handler);
}

// RapidJSON reports a bad hex digit in the second half of a surrogate pair at the first half;
// the copy has that first half replaced, so the same error comes one escape later.
bool IsHexErrorAfterHighSurrogate(std::string_view body, const rapidjson::ParseResult& original,
                                  const rapidjson::ParseResult& safe) {
  if (original.Code() != rapidjson::kParseErrorStringUnicodeEscapeInvalidHex ||
      safe.Code() != original.Code() || safe.Offset() != original.Offset() + 6) {
    return false;
  }
  std::string_view escape = body.substr(original.Offset(), 4);  // \uD8 to \uDB
  return escape.size() == 4 && escape.substr(0, 2) == "\\u" &&
         (escape[2] == 'd' || escape[2] == 'D') &&
         std::string_view("89abAB").find(escape[3]) != std::string_view::npos;
}

// The copy handed to RapidJSON must fail exactly where the body fails, except for the
// surrogate and number-size errors it exists to avoid.
void CheckSafeCopy(std::string_view body) {
  std::optional<std::string> copy = json::ReaderSafeCopy(body);
  if (!copy) return;
  Require(copy->size() == body.size());
  rapidjson::ParseResult original = ParseOnly(body);
  rapidjson::ParseResult safe = ParseOnly(*copy);
  Require(safe.Code() != rapidjson::kParseErrorNumberTooBig &&
          safe.Code() != rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
  if (original.Code() == rapidjson::kParseErrorNumberTooBig ||
      original.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
      IsHexErrorAfterHighSurrogate(body, original, safe)) {
    return;
  }
  Require(original.Code() == safe.Code() && original.Offset() == safe.Offset());
}

void CheckFlight(std::string_view body) {
  models::Flight flight;
  const failure::Expected<> bound = binding::Bind(body, flight);
  Require(bound || !bound.Error().text.empty());
  for (const std::string* text :
       {&flight.Airline, &flight.From, &flight.To, &flight.Departure, &flight.Arrival}) {
    Require(text::utf8::IsValid(*text));
  }
  Require(flight.ID == 0 && flight.CreatedAt == models::Timestamp{} && !flight.DeletedAt.valid);
  // Later values win, so applying the same body again changes nothing and reports the same.
  models::Flight again = flight;
  const failure::Expected<> boundAgain = binding::Bind(body, again);
  Require(static_cast<bool>(boundAgain) == static_cast<bool>(bound) &&
          (bound || boundAgain.Error().text == bound.Error().text));
  Require(again.Airline == flight.Airline && again.From == flight.From && again.To == flight.To &&
          again.Departure == flight.Departure && again.Arrival == flight.Arrival &&
          again.Price == flight.Price && again.SeatsAvailable == flight.SeatsAvailable);
}

void CheckPassenger(std::string_view body) {
  models::Passenger passenger;
  passenger.BookingID = 5;
  const failure::Expected<> bound = binding::Bind(body, passenger);
  Require(bound || !bound.Error().text.empty());
  Require(text::utf8::IsValid(passenger.Name) && text::utf8::IsValid(passenger.Gender));
}

void CheckLogin(std::string_view body) {
  models::LoginInput login;
  const failure::Expected<> bound = binding::Bind(body, login);
  if (bound) Require(!login.Email.empty() && !login.Password.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckSafeCopy(body);
  CheckFlight(body);
  CheckPassenger(body);
  CheckLogin(body);
  return 0;
}
