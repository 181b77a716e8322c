#include "json/writer.hpp"

#include <array>
#include <charconv>

#include "text/utf8.hpp"

namespace json {
namespace {

// What to do with each byte: 0 copy it, 1 start of a multi-byte UTF-8 sequence or a stray
// byte, any other value is the letter of a short escape or 'u' for \u00XX.
constexpr std::array<char, 256> MakeByteActions() {
  std::array<char, 256> actions{};
  for (int b = 0; b < 0x20; ++b) actions[b] = 'u';
  actions['\b'] = 'b';
  actions['\f'] = 'f';
  actions['\n'] = 'n';
  actions['\r'] = 'r';
  actions['\t'] = 't';
  actions['"'] = '"';
  actions['\\'] = '\\';
  actions['<'] = 'u';
  actions['>'] = 'u';
  actions['&'] = 'u';
  for (int b = 0x80; b < 0x100; ++b) actions[b] = 1;
  return actions;
}

constexpr std::array<char, 256> kByteActions = MakeByteActions();

// The index of the first byte at or after `pos` that needs more than copying.
std::size_t SkipPlainBytes(std::string_view text, std::size_t pos) {
  const char* data = text.data();
  std::size_t size = text.size();
  auto plain = [&](std::size_t i) {
    return kByteActions[static_cast<unsigned char>(data[i])] == 0;
  };
  // Four bytes a step while they are all plain: strings are mostly plain text.
  while (pos + 4 <= size && plain(pos) && plain(pos + 1) && plain(pos + 2) && plain(pos + 3)) {
    pos += 4;
  }
  while (pos < size && plain(pos)) ++pos;
  return pos;
}

bool IsLineOrParagraphSeparator(std::string_view sequence) {
  return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  constexpr char kHex[] = "0123456789abcdef";
  char escape[6] = {'\\',
                    'u',
                    kHex[(code >> 12) & 0xF],
                    kHex[(code >> 8) & 0xF],
                    kHex[(code >> 4) & 0xF],
                    kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

// Length of the multi-byte UTF-8 character at the start of `text` when it goes out as it is,
// else 0.
std::size_t CopyableSequenceLength(std::string_view text) {
  if (kByteActions[static_cast<unsigned char>(text[0])] != 1) return 0;
  std::size_t length = text::utf8::SequenceLength(text);
  return IsLineOrParagraphSeparator(text.substr(0, length)) ? 0 : length;
}

// Appends the escape for what starts `text` and returns how many bytes it stands for.
std::size_t AppendEscape(std::string& out, std::string_view text) {
  auto byte = static_cast<unsigned char>(text[0]);
  char action = kByteActions[byte];
  if (action == 1) {
    std::size_t length = text::utf8::SequenceLength(text);
    if (length == 0) {
      AppendUnicodeEscape(out, 0xFFFD);
      return 1;
    }
    AppendUnicodeEscape(out, text.substr(0, length) == "\xE2\x80\xA8" ? 0x2028 : 0x2029);
    return length;
  }
  if (action == 'u') {
    AppendUnicodeEscape(out, byte);
  } else {
    out += '\\';
    out += action;
  }
  return 1;
}

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char text[24];
  auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t runStart = 0;
  std::size_t pos = 0;
  while ((pos = SkipPlainBytes(text, pos)) < text.size()) {
    std::size_t copyable = CopyableSequenceLength(text.substr(pos));
    if (copyable != 0) {
      pos += copyable;
      continue;
    }
    out.append(text, runStart, pos - runStart);
    pos += AppendEscape(out, text.substr(pos));
    runStart = pos;
  }
  out.append(text, runStart, pos - runStart);
  out += '"';
}

void Writer::BeforeValue() {
  if (afterValue_) out_ += ',';
}

void Writer::StartObject() {
  BeforeValue();
  out_ += '{';
  afterValue_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  afterValue_ = true;
}

void Writer::StartArray() {
  BeforeValue();
  out_ += '[';
  afterValue_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  afterValue_ = true;
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  afterValue_ = false;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
  afterValue_ = true;
}

void Writer::Int(std::int64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
  afterValue_ = true;
}

void Writer::Uint(std::uint64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
  afterValue_ = true;
}

void Writer::Double(double value) {
  BeforeValue();
  AppendNumber(out_, value);
  afterValue_ = true;
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  afterValue_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
  afterValue_ = true;
}

void Writer::Time(const wallclock::Timestamp& time) {
  BeforeValue();
  out_ += '"';
  if (!wallclock::AppendRfc3339(out_, time)) {
    throw EncodeError("a timestamp outside the years 0 to 9999 cannot be written as RFC 3339");
  }
  out_ += '"';
  afterValue_ = true;
}

}  // namespace json
