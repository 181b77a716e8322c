#include "binding/decoder.hpp"

#include <optional>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "binding/record_handler.hpp"
#include "binding/syntax_error.hpp"
#include "json/reader_input.hpp"

namespace binding {
namespace {

// One value from the start, whatever follows it; numbers as text so each field type reads
// them its own way; iterative so deep nesting cannot exhaust the call stack.
constexpr unsigned kParseFlags = rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseIterativeFlag;

}  // namespace

DecodeResult Decode(std::string_view body, const RecordShape& shape, void* record) {
  std::optional<std::string> safeCopy = json::ReaderSafeCopy(body);
  std::string_view input = safeCopy ? std::string_view(*safeCopy) : body;
  rapidjson::MemoryStream stream(input.data(), input.size());
  RecordHandler handler(shape, record, body, stream);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, handler);
  if (handler.HoldsNul()) return {DecodeStatus::kRefused, std::string(kNulRefusal)};
  if (parsed.IsError()) {
    return {DecodeStatus::kSyntaxError, SyntaxErrorText(body, parsed.Code(), parsed.Offset())};
  }
  if (handler.FirstMismatch()) return {DecodeStatus::kMismatch, *handler.FirstMismatch()};
  return {};
}

}  // namespace binding
