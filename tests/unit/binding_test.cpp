/*
 * Runs binding::Bind over a table of request bodies and compares both the error text and the
 * record left behind. The expected outcome of a case also selects the record type: the test loads
 * a fresh record of that type, binds the body into it and compares the two as text, field by
 * field. Together the cases fix an order of precedence: a syntax error or U+0000 outranks a value
 * of the wrong kind, which outranks a missing required field. Expected records start from the same
 * loaded values as the bound one, so a case states only what its body changes.
 */
#include "binding/bind.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "models/flight.hpp"
#include "models/passenger.hpp"
#include "models/user.hpp"

namespace {

using models::Flight;
using models::LoginInput;
using models::Passenger;

// Records as loaded from the database, so that a body is seen updating them.
template <class Record>
Record Loaded();

// The values set here differ from a new record's zeros and empty strings, so a field that Bind
// resets by mistake shows up: after the body "{}" the price must still be 120.5, not 0.
template <>
Flight Loaded<Flight>() {
  Flight flight;
  // The ID and creation time are set so that a body with "ID":"seven" or "CreatedAt":5 can be seen
  // to leave them alone.
  flight.ID = 7;
  flight.CreatedAt = {1'700'000'000, 5, 3600};
  flight.Airline = "Old Air";
  flight.From = "AMS";
  flight.To = "LIS";
  flight.Departure = "Mon 08:00";
  flight.Arrival = "Mon 11:00";
  flight.Price = 120.5;
  flight.SeatsAvailable = 40;
  return flight;
}

template <>
Passenger Loaded<Passenger>() {
  Passenger passenger;
  passenger.ID = 9;
  // Being non-zero matters for the refused booking_id values: if "-0" were accepted and stored as
  // 0, the record would no longer show 3.
  passenger.BookingID = 3;
  passenger.Name = "Ann";
  passenger.Age = 30;
  passenger.Gender = "f";
  return passenger;
}

// The login input starts empty, unlike the other two, because the required check goes by the
// field's value after decoding. A prefilled email would hide that the body "{}" has none.
template <>
LoginInput Loaded<LoginInput>() {
  return {};
}

using Outcome = std::variant<Flight, Passenger, LoginInput>;

// The expected record for a body that must write nothing, either because it is refused or because
// it has nothing to store. The record type has to be named, as there is no argument to deduce it
// from.
template <class Record>
Outcome Unchanged() {
  return Loaded<Record>();
}

// Applies the change to a fresh loaded record, so the fields that the change does not touch are
// expected to keep their loaded values. The parameter is a plain function pointer: a lambda passed
// here must capture nothing, and the record type must be spelled out, since it cannot be deduced
// from a lambda.
template <class Record>
Outcome Changed(void (*change)(Record&)) {
  Record record = Loaded<Record>();
  change(record);
  return record;
}

// One overload for each field type that Describe can print; a record field of a new type needs its
// own. The quotes make an empty string or trailing white space visible in a failure.
void Put(std::ostream& out, const std::string& value) { out << '"' << value << '"'; }
void Put(std::ostream& out, std::uint64_t value) { out << value << 'u'; }
void Put(std::ostream& out, std::int64_t value) { out << value; }
// A negative zero prints as "-0d" and a positive one as "0d", so the two differ here although they
// compare equal as numbers. The case with the price -1e-400 depends on this, as it expects -0.0.
void Put(std::ostream& out, double value) { out << value << 'd'; }
void Put(std::ostream& out, const models::Timestamp& value) {
  // The nanoseconds are not padded: 10 seconds and 5 nanoseconds at offset 0 print as "10.5@0".
  // That is enough to compare two values, but it is not a decimal fraction.
  out << value.seconds << '.' << value.nanos << '@' << value.offset;
}
void Put(std::ostream& out, const models::NullableTimestamp& value) {
  if (value.valid) Put(out, value.time);
  if (!value.valid) out << "null";
}

// Every field by name, so that a failure shows which one differs.
template <class Record>
std::string Describe(const Record& record) {
  std::ostringstream out;
  // Seventeen significant digits tell any two different doubles apart. With the default of six,
  // 120.5 and 120.5000001 would both print as 120.5 and a wrong price could pass.
  out.precision(17);
  models::ForEachField<Record>([&](const auto& field) {
    out << field.name << '=';
    Put(out, record.*field.member);
    out << ' ';
  });
  return out.str();
}

// One body and what must come of it. The outcome is needed for refused bodies too, because it
// selects the record type and because some errors still leave changed fields behind.
struct Case {
  std::string name;
  std::string body;
  // The complete error text, compared exactly; no value means that Bind must succeed.
  std::optional<std::string> error;
  Outcome after;
};

// A valid JSON number, but far beyond the largest double, which is about 1.8e308. It must be
// ignored under an unknown key and refused as a price, with all 400 digits repeated in the error.
const std::string kDigits400(400, '9');
// Validation errors name the member, "LoginInput.Email", while mismatch errors name the JSON key,
// "LoginInput.email".
const std::string kLoginEmailMissing =
    "Key: 'LoginInput.Email' Error:Field validation for 'Email' failed on the 'required' tag";
const std::string kLoginPasswordMissing =
    "Key: 'LoginInput.Password' Error:Field validation for 'Password' failed on the 'required' "
    "tag";

// Bodies that are not valid JSON. The record is unchanged in each case, even when good members
// come before the error: {"airline":"KLM","price":} must not store "KLM", so the syntax has to be
// checked before any field is written. A body with nothing but white space gives "EOF", while one
// that stops inside a value gives "unexpected EOF". In {"price":01} the number ends after the 0,
// so the 1 is reported as a stray character after the pair. The 100'000 open brackets must end in
// the ordinary cut-off error.
std::vector<Case> SyntaxCases() {
  return {
      {"empty body", "", "EOF", Unchanged<Flight>()},
      {"white space only", " \t\r\n ", "EOF", Unchanged<Flight>()},
      {"cut off after key", R"({"airline":)", "unexpected EOF", Unchanged<Flight>()},
      {"cut off in string", R"({"airline":"Ne)", "unexpected EOF", Unchanged<Flight>()},
      {"cut off after minus", R"({"price":-)", "unexpected EOF", Unchanged<Flight>()},
      {"cut off in escape", R"({"to":"\)", "unexpected EOF", Unchanged<Flight>()},
      {"cut off in \\u escape", R"({"to":"\u00)", "unexpected EOF", Unchanged<Flight>()},
      {"cut off after high surrogate", R"({"to":"\ud800)", "unexpected EOF", Unchanged<Flight>()},
      {"open brace only", "{", "unexpected EOF", Unchanged<Flight>()},
      {"cut-off null", "nul", "unexpected EOF", Unchanged<Flight>()},
      {"deep nesting cut off", std::string(100'000, '['), "unexpected EOF", Unchanged<Flight>()},
      {"missing colon", R"({"airline" 1})", "invalid character '1' after object key",
       Unchanged<Flight>()},
      {"comma for key", "{,}", "invalid character ',' looking for beginning of object key string",
       Unchanged<Flight>()},
      {"trailing comma in object", R"({"price":1,})",
       "invalid character '}' looking for beginning of object key string", Unchanged<Flight>()},
      {"missing comma in object", R"({"price":1 "to":"x"})",
       "invalid character '\"' after object key:value pair", Unchanged<Flight>()},
      {"missing comma in array", "[1 2]", "invalid character '2' after array element",
       Unchanged<Flight>()},
      {"trailing comma in array", R"({"x":[1,]})",
       "invalid character ']' looking for beginning of value", Unchanged<Flight>()},
      {"no value after colon", R"({"price":})",
       "invalid character '}' looking for beginning of value", Unchanged<Flight>()},
      {"bare word", R"({"x":abc})", "invalid character 'a' looking for beginning of value",
       Unchanged<Flight>()},
      {"plus sign", "+1", "invalid character '+' looking for beginning of value",
       Unchanged<Flight>()},
      {"misspelt null", "nope", "invalid character 'o' in literal null (expecting 'u')",
       Unchanged<Flight>()},
      {"misspelt null at its end", "nulL", "invalid character 'L' in literal null (expecting 'l')",
       Unchanged<Flight>()},
      {"misspelt true", R"({"x":trUe})", "invalid character 'U' in literal true (expecting 'u')",
       Unchanged<Flight>()},
      {"cut-short false", R"({"x":fals})", "invalid character '}' in literal false (expecting 'e')",
       Unchanged<Flight>()},
      {"minus without digits", R"({"price":-x})", "invalid character 'x' in numeric literal",
       Unchanged<Flight>()},
      {"double minus", "--1", "invalid character '-' in numeric literal", Unchanged<Flight>()},
      {"no digit after point", R"({"price":1.})",
       "invalid character '}' after decimal point in numeric literal", Unchanged<Flight>()},
      {"no digit in exponent", R"({"price":1e+})",
       "invalid character '}' in exponent of numeric literal", Unchanged<Flight>()},
      {"leading zero", R"({"price":01})", "invalid character '1' after object key:value pair",
       Unchanged<Flight>()},
      {"bad escape", R"({"to":"a\x"})", "invalid character 'x' in string escape code",
       Unchanged<Flight>()},
      {"bad hex escape", R"({"to":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape", Unchanged<Flight>()},
      {"bad hex after high surrogate", R"({"to":"\ud800\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape", Unchanged<Flight>()},
      {"raw newline in string", "{\"to\":\"a\nb\"}", "invalid character '\\n' in string literal",
       Unchanged<Flight>()},
      {"raw tab in string", "{\"to\":\"a\tb\"}", "invalid character '\\t' in string literal",
       Unchanged<Flight>()},
      {"raw control byte in string", "{\"to\":\"\x01\"}",
       "invalid character '\\x01' in string literal", Unchanged<Flight>()},
      {"NUL byte in string", std::string("{\"to\":\"a\0b\"}", 11),
       "invalid character '\\x00' in string literal", Unchanged<Flight>()},
      {"NUL byte as the body", std::string("\0", 1),
       "invalid character '\\x00' looking for beginning of value", Unchanged<Flight>()},
      {"NUL byte after a member", std::string("{\"price\":1\0}", 12),
       "invalid character '\\x00' after object key:value pair", Unchanged<Flight>()},
      {"single-quoted key", "{'to':1}",
       "invalid character '\\'' looking for beginning of object key string", Unchanged<Flight>()},
      {"backslash", "\\", "invalid character '\\\\' looking for beginning of value",
       Unchanged<Flight>()},
      {"non-ASCII byte", "\xc3\xa9", "invalid character '\\xc3' looking for beginning of value",
       Unchanged<Flight>()},
      {"DEL byte", "\x7f", "invalid character '\\x7f' looking for beginning of value",
       Unchanged<Flight>()},
      {"syntax error after good members", R"({"airline":"KLM","price":})",
       "invalid character '}' looking for beginning of value", Unchanged<Flight>()},
      {"syntax error wins over mismatch", R"({"price":"cheap","to" "x"})",
       "invalid character '\"' after object key", Unchanged<Flight>()},
      {"top-level array still syntax checked", "[1,]",
       "invalid character ']' looking for beginning of value", Unchanged<Flight>()},
  };
}

std::vector<Case> MatchingCases() {
  return {
      {"every field", R"({"airline":"KLM","from":"AMS","to":"JFK","departure":"d","arrival":"a",
                          "price":399.99,"seats_available":180})",
       std::nullopt, Changed<Flight>([](Flight& f) {
         // The body also sends "from", but its "AMS" equals the loaded value, so there is no
         // change to list for it.
         f.Airline = "KLM";
         f.To = "JFK";
         f.Departure = "d";
         f.Arrival = "a";
         f.Price = 399.99;
         f.SeatsAvailable = 180;
       })},
      {"empty object", "{}", std::nullopt, Unchanged<Flight>()},
      {"null body", "null", std::nullopt, Unchanged<Flight>()},
      {"leading white space", " \n\t{\"to\":\"OPO\"}", std::nullopt,
       Changed<Flight>([](Flight& f) { f.To = "OPO"; })},
      {"trailing garbage ignored", R"({"airline":"KLM"} trailing {[ garbage)", std::nullopt,
       Changed<Flight>([](Flight& f) { f.Airline = "KLM"; })},
      {"second value ignored", R"({"airline":"KLM"}{"airline":"TAP"})", std::nullopt,
       Changed<Flight>([](Flight& f) { f.Airline = "KLM"; })},
      {"keys in other case", R"({"Airline":"KLM","SEATS_AVAILABLE":12,"pRiCe":99.5})", std::nullopt,
       Changed<Flight>([](Flight& f) {
         f.Airline = "KLM";
         f.SeatsAvailable = 12;
         f.Price = 99.5;
       })},
      {"later duplicate wins", R"({"airline":"A","price":1,"AIRLINE":"C","price":2})", std::nullopt,
       Changed<Flight>([](Flight& f) {
         // "airline" and "AIRLINE" count as the same key, so the later "C" replaces "A" just as
         // the price 2 replaces 1.
         f.Airline = "C";
         f.Price = 2;
       })},
      {"null leaves fields", R"({"airline":null,"price":null,"seats_available":null})",
       std::nullopt, Unchanged<Flight>()},
      {"escaped key", R"({"\u0061irline":"KLM"})", std::nullopt,
       Changed<Flight>([](Flight& f) { f.Airline = "KLM"; })},
      {"server-owned keys ignored whatever their values",
       R"({"ID":"seven","CreatedAt":5,"UpdatedAt":[1],"DeletedAt":{"Valid":true},"id":99,
           "createdat":"2020-01-01T00:00:00Z","airline":"KLM"})",
       std::nullopt, Changed<Flight>([](Flight& f) { f.Airline = "KLM"; })},
      {"nested unknown keys", R"({"meta":{"airline":"inner","list":[1,{"price":3}],"deep":[[[{}]]]},
                                  "airline":"outer"})",
       std::nullopt, Changed<Flight>([](Flight& f) { f.Airline = "outer"; })},
      {"unknown key with every kind of value",
       R"({"x":[true,false,null,"s",-1.5e-3,{}],"seats_available":3})", std::nullopt,
       Changed<Flight>([](Flight& f) { f.SeatsAvailable = 3; })},
      {"deep nesting under an unknown key",
       R"({"x":)" + std::string(50'000, '[') + std::string(50'000, ']') + R"(,"to":"FAO"})",
       std::nullopt, Changed<Flight>([](Flight& f) { f.To = "FAO"; })},
      {"huge numbers under unknown keys", R"({"x":1e999999,"y":)" + kDigits400 + R"(,"to":"JFK"})",
       std::nullopt, Changed<Flight>([](Flight& f) { f.To = "JFK"; })},
  };
}

std::vector<Case> NumberAndTextCases() {
  return {
      {"whole number into float", R"({"price":100})", std::nullopt,
       Changed<Flight>([](Flight& f) { f.Price = 100; })},
      {"float with exponent", R"({"price":-1.5E+3})", std::nullopt,
       Changed<Flight>([](Flight& f) { f.Price = -1500; })},
      {"float too small reads as zero", R"({"price":-1e-400})", std::nullopt,
       Changed<Flight>([](Flight& f) { f.Price = -0.0; })},
      {"float too large", R"({"price":1e400,"to":"JFK"})",
       "json: cannot unmarshal number 1e400 into field Flight.price of type float64",
       Changed<Flight>([](Flight& f) { f.To = "JFK"; })},
      {"huge integer into float", R"({"price":)" + kDigits400 + "}",
       "json: cannot unmarshal number " + kDigits400 + " into field Flight.price of type float64",
       Unchanged<Flight>()},
      {"fraction into int64", R"({"seats_available":30.5})",
       "json: cannot unmarshal number 30.5 into field Flight.seats_available of type int64",
       Unchanged<Flight>()},
      {"exponent into int64", R"({"seats_available":1e2})",
       "json: cannot unmarshal number 1e2 into field Flight.seats_available of type int64",
       Unchanged<Flight>()},
      {"int64 minimum", R"({"seats_available":-9223372036854775808})", std::nullopt,
       Changed<Flight>(
           [](Flight& f) { f.SeatsAvailable = std::numeric_limits<std::int64_t>::min(); })},
      {"past int64", R"({"seats_available":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Flight.seats_available of "
       "type int64",
       Unchanged<Flight>()},
      {"fraction into int64 of passenger", R"({"age":30.5,"name":"Bo"})",
       "json: cannot unmarshal number 30.5 into field Passenger.age of type int64",
       Changed<Passenger>([](Passenger& p) { p.Name = "Bo"; })},
      {"negative into uint64", R"({"booking_id":-1})",
       "json: cannot unmarshal number -1 into field Passenger.booking_id of type uint64",
       Unchanged<Passenger>()},
      {"minus zero into uint64", R"({"booking_id":-0})",
       "json: cannot unmarshal number -0 into field Passenger.booking_id of type uint64",
       Unchanged<Passenger>()},
      {"uint64 maximum", R"({"booking_id":18446744073709551615})", std::nullopt,
       Changed<Passenger>([](Passenger& p) { p.BookingID = 18'446'744'073'709'551'615U; })},
      {"past uint64", R"({"booking_id":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field Passenger.booking_id of "
       "type uint64",
       Unchanged<Passenger>()},
      {"invalid UTF-8 replaced per byte",
       "{\"airline\":\"a\xff"
       "b\xe2\x82\"}",
       std::nullopt, Changed<Flight>([](Flight& f) { f.Airline = "a\uFFFDb\uFFFD\uFFFD"; })},
      {"valid UTF-8 kept", "{\"airline\":\"\xc3\x86r\xc3\xb8 \xe2\x9c\x88\"}", std::nullopt,
       Changed<Flight>([](Flight& f) { f.Airline = "\u00C6r\u00F8 \u2708"; })},
      {"escapes decoded", R"({"airline":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", std::nullopt,
       Changed<Flight>([](Flight& f) { f.Airline = "\"\\/\b\f\n\r\t\u00E9\U0001F600"; })},
      {"lone surrogates replaced", R"({"airline":"a\ud800b\uDC00c\ud800\ud800\udc00"})",
       std::nullopt,
       Changed<Flight>([](Flight& f) { f.Airline = "a\uFFFDb\uFFFDc\uFFFD\U00010000"; })},
  };
}

// Values of the wrong kind. Only the first mismatch is reported, yet the fields after it are still
// filled, so {"airline":5,"price":true,"to":"JFK"} names the airline and stores "JFK". The error
// uses the field's own key, "price" even when the body says "PRICE". A wrong kind is reported
// without the value, as in "number into field", while a number that does not fit its field is
// quoted.
std::vector<Case> MismatchCases() {
  // Unlike a mismatch, an escaped U+0000 refuses the whole body: "KLM" is not stored although it
  // comes first. It counts under unknown keys too. A raw NUL byte is a syntax error instead and
  // has its own cases.
  constexpr const char* kNul = "Text values cannot contain the character U+0000";
  return {
      {"U+0000 refuses the whole body", R"({"airline":"KLM","departure":"abc\u0000def"})", kNul,
       Unchanged<Flight>()},
      {"U+0000 under a key no field has", R"({"to":"JFK","note":"\u0000"})", kNul,
       Unchanged<Flight>()},
      {"U+0000 outranks an earlier mismatch", R"({"price":"x","to":"a\u0000"})", kNul,
       Unchanged<Flight>()},
      {"string into float", R"({"price":"100","airline":"KLM"})",
       "json: cannot unmarshal string into field Flight.price of type float64",
       Changed<Flight>([](Flight& f) { f.Airline = "KLM"; })},
      {"first mismatch reported", R"({"airline":5,"price":true,"to":"JFK"})",
       "json: cannot unmarshal number into field Flight.airline of type string",
       Changed<Flight>([](Flight& f) { f.To = "JFK"; })},
      {"bool into int64", R"({"seats_available":true})",
       "json: cannot unmarshal bool into field Flight.seats_available of type int64",
       Unchanged<Flight>()},
      {"object into string", R"({"from":{"code":"BRU"},"to":"JFK"})",
       "json: cannot unmarshal object into field Flight.from of type string",
       Changed<Flight>([](Flight& f) { f.To = "JFK"; })},
      {"array into float", R"({"price":[1,2],"from":"BRU"})",
       "json: cannot unmarshal array into field Flight.price of type float64",
       Changed<Flight>([](Flight& f) { f.From = "BRU"; })},
      {"field named by its own key", R"({"PRICE":"x"})",
       "json: cannot unmarshal string into field Flight.price of type float64",
       Unchanged<Flight>()},
      {"array body", R"([{"airline":"KLM"}])",
       "json: cannot unmarshal array into value of type Flight", Unchanged<Flight>()},
      {"string body", R"("KLM")", "json: cannot unmarshal string into value of type Flight",
       Unchanged<Flight>()},
      {"number body", "42", "json: cannot unmarshal number into value of type Flight",
       Unchanged<Flight>()},
      {"bool body", "true", "json: cannot unmarshal bool into value of type Flight",
       Unchanged<Flight>()},
  };
}

// Required fields are checked last, on the decoded record: {"password":"secret"} fails for the
// missing email, but the password is already stored. An empty string counts as missing. Several
// failures are joined by line breaks, email before password. A mismatch or syntax error is
// reported alone, even though the required fields are missing as well.
std::vector<Case> ValidationCases() {
  return {
      {"login empty object", "{}", kLoginEmailMissing + "\n" + kLoginPasswordMissing,
       Unchanged<LoginInput>()},
      {"login null body", "null", kLoginEmailMissing + "\n" + kLoginPasswordMissing,
       Unchanged<LoginInput>()},
      {"login empty strings", R"({"email":"","password":""})",
       kLoginEmailMissing + "\n" + kLoginPasswordMissing, Unchanged<LoginInput>()},
      {"login password only", R"({"password":"secret"})", kLoginEmailMissing,
       Changed<LoginInput>([](LoginInput& l) { l.Password = "secret"; })},
      {"login complete", R"({"email":"a@b.c","password":"pw"})", std::nullopt,
       Changed<LoginInput>([](LoginInput& l) {
         l.Email = "a@b.c";
         l.Password = "pw";
       })},
      {"login mismatch reported before validation", R"({"email":5})",
       "json: cannot unmarshal number into field LoginInput.email of type string",
       Unchanged<LoginInput>()},
      {"login syntax error reported before validation", "{", "unexpected EOF",
       Unchanged<LoginInput>()},
  };
}

// Joins the groups into one table. The group functions share one signature, which lets the braced
// list hold them as function pointers; a new group needs the same signature and an entry in that
// list, or its cases do not run.
std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (auto group :
       {SyntaxCases, MatchingCases, NumberAndTextCases, MismatchCases, ValidationCases}) {
    // The vector returned by the group lives until the loop ends and belongs to nobody else, so
    // its cases can be moved out.
    for (Case& c : group()) cases.push_back(std::move(c));
  }
  return cases;
}

TEST(BindTest, DecodesValidatesAndReports) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    // The visit turns the alternative held by the expected outcome into the static type that Bind
    // needs. The lambda returns nothing, as ASSERT_FALSE requires, and a failed assertion leaves
    // only the lambda, so the remaining cases still run.
    std::visit(
        [&](const auto& expected) {
          using Record = std::decay_t<decltype(expected)>;
          // Bind updates the record in place, so each case needs a fresh one; a shared record
          // would carry changes into the next case.
          Record record = Loaded<Record>();
          const failure::Expected<> bound = binding::Bind(c.body, record);
          if (c.error) {
            ASSERT_FALSE(bound);
            // Syntax, mismatch, U+0000 and validation errors share this one kind and differ only
            // in their text.
            EXPECT_EQ(bound.Error().kind, failure::Kind::BadInput);
            EXPECT_EQ(bound.Error().text, *c.error);
          } else {
            // The error text is read only if the expectation fails, when there is an error to
            // read. The test then goes on to compare the records.
            EXPECT_TRUE(bound) << bound.Error().text;
          }
          // Compared after errors as well, because a refused body may leave some fields filled
          // (mismatch, validation) or must leave none (syntax, U+0000).
          EXPECT_EQ(Describe(record), Describe(expected));
        },
        c.after);
  }
}

}  // namespace
