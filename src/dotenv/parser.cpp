/*
 * Turns .env text into ordered key/value pairs in one forward pass. Parse normalises line ends and
 * hands the text to a Parser, whose cursor moves over blanks, comments and statements until the
 * end or the first invalid statement, which discards the whole result. A statement's pair is
 * stored only once its value is complete. The table being filled also answers variable references,
 * so a value sees the statements before it and not those after.
 */
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "dotenv/char_classes.hpp"
#include "dotenv/dotenv.hpp"
#include "dotenv/substitution.hpp"
#include "text/cursor.hpp"

namespace dotenv {
namespace {

using text::Cursor;

constexpr std::string_view kExportWord = "export";

// Keeps the first position of a key while later statements replace its value.
class EntryTable {
 public:
  void Set(std::string_view key, std::string value) {
    // The size before the append is the position the new pair will take, so the third new key gets
    // 2; a known key keeps its stored position.
    const auto [found, inserted] = indexByKey_.try_emplace(std::string(key), entries_.size());
    if (inserted) {
      entries_.emplace_back(std::string(key), std::move(value));
    } else {
      entries_[found->second].second = std::move(value);
    }
  }

  // Unknown names read as empty text. The view points into entries_ and holds only until the next
  // Set, which may replace the string or move the entries.
  std::string_view ValueOf(std::string_view key) const {
    const auto found = indexByKey_.find(key);
    return found == indexByKey_.end() ? std::string_view() : entries_[found->second].second;
  }

  // Leaves indexByKey_ with positions into a moved-from vector, so this must be the last call on
  // the table.
  Entries Take() { return std::move(entries_); }

 private:
  Entries entries_;
  std::map<std::string, std::size_t, std::less<>> indexByKey_;
};

std::string JoinCrLf(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF is dropped; a lone CR stays and later ends an unquoted value.
    const bool crBeforeLf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (!crBeforeLf) joined += text[i];
  }
  return joined;
}

std::string_view TrimKeyBlanks(std::string_view key) {
  while (!key.empty() && detail::IsKeyBlank(static_cast<unsigned char>(key.front()))) {
    key.remove_prefix(1);
  }
  while (!key.empty() && detail::IsKeyBlank(static_cast<unsigned char>(key.back()))) {
    key.remove_suffix(1);
  }
  return key;
}

std::string_view TrimBlanks(std::string_view text) {
  while (const std::size_t length = detail::LeadingBlankLength(text)) text.remove_prefix(length);
  while (const std::size_t length = detail::TrailingBlankLength(text)) text.remove_suffix(length);
  return text;
}

// Quotes at the end of the enclosed text go with the closing quote, so "a\"" keeps only "a\".
std::string_view DropTrailingQuotes(std::string_view enclosed, char quote) {
  while (enclosed.ends_with(quote)) enclosed.remove_suffix(1);
  return enclosed;
}

// An unquoted value ends before the last "#" that follows a blank.
std::string_view CutComment(std::string_view value) {
  // Scanning from the end finds the last match: "a #b #c" becomes "a #b ". Index 0 is never
  // tested, so a value that begins with "#" keeps it.
  for (std::size_t i = value.size(); i-- > 1;) {
    if (value[i] == '#' && detail::TrailingBlankLength(value.substr(0, i)) > 0) {
      return value.substr(0, i);
    }
  }
  return value;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : cursor_(text) {}

  std::optional<Entries> ParseFile() {
    while (true) {
      SkipWhitespace();
      if (cursor_.AtEnd()) return table_.Take();
      if (cursor_.IsAt('#')) {
        SkipComment();
      } else if (!ParseStatement()) {
        return std::nullopt;
      }
    }
  }

 private:
  void SkipWhitespace() {
    while (true) {
      if (cursor_.IsAt('\n')) {
        cursor_.Advance();
      } else if (const std::size_t length = detail::LeadingBlankLength(cursor_.Rest())) {
        cursor_.Advance(length);
      } else {
        return;
      }
    }
  }

  void SkipBlanks() {
    while (const std::size_t length = detail::LeadingBlankLength(cursor_.Rest())) {
      cursor_.Advance(length);
    }
  }

  void SkipComment() {
    while (!cursor_.AtEnd() && !cursor_.IsAt('\n')) cursor_.Advance();
  }

  // Returns false when the text is invalid.
  bool ParseStatement() {
    SkipExportPrefix();
    const auto key = ParseKey();
    if (!key) return false;
    // A trailing key without separator is tolerated and sets nothing.
    if (cursor_.AtEnd()) return true;
    cursor_.Advance();  // the separator
    auto value = ParseValue();
    if (!value) return false;
    table_.Set(*key, std::move(*value));
    return true;
  }

  void SkipExportPrefix() {
    const std::string_view rest = cursor_.Rest();
    if (!rest.starts_with(kExportWord)) return;
    // The blank is required so that "exported=1" and "export=1" keep their own names as keys.
    if (detail::LeadingBlankLength(rest.substr(kExportWord.size())) == 0) return;
    cursor_.Advance(kExportWord.size());
    SkipBlanks();
  }

  // Stops at the separator or the end of the text; std::nullopt on a byte a key cannot hold.
  std::optional<std::string_view> ParseKey() {
    const std::size_t start = cursor_.Position();
    while (!cursor_.AtEnd() && !cursor_.IsAt('=') && !cursor_.IsAt(':')) {
      // A line feed is not a key byte, so a line without a separator makes the text invalid unless
      // the text ends right there. Blanks pass: "A B=1" has the key "A B".
      if (!detail::IsKeyByte(cursor_.Peek())) return std::nullopt;
      cursor_.Advance();
    }
    return TrimKeyBlanks(cursor_.Since(start));
  }

  std::optional<std::string> ParseValue() {
    // Must not cross the line end as SkipWhitespace does, or "A=" would take the next line as its
    // value.
    SkipBlanks();
    if (cursor_.AtEnd() || cursor_.IsAt('\n')) return std::string();
    if (cursor_.IsAt('\'')) {
      const auto enclosed = ParseQuoted('\'');
      if (!enclosed) return std::nullopt;
      return std::string(*enclosed);
    }
    if (cursor_.IsAt('"')) {
      const auto enclosed = ParseQuoted('"');
      if (!enclosed) return std::nullopt;
      // Escapes come first and leave "\$" for Expand to recognise. Single-quoted text gets neither
      // step; unquoted text is only expanded, so its "\n" stays two characters.
      return Expand(detail::ResolveEscapes(*enclosed));
    }
    return Expand(ParseUnquoted());
  }

  // The closing quote is the next one not directly after a backslash; std::nullopt if none.
  std::optional<std::string_view> ParseQuoted(char quote) {
    cursor_.Advance();  // the opening quote
    const std::size_t start = cursor_.Position();
    // Any start other than a backslash lets an empty "" close at once. Line feeds are not special
    // here, so a quoted value may span lines.
    char previous = quote;
    while (!cursor_.AtEnd() && !(cursor_.IsAt(quote) && previous != '\\')) {
      previous = cursor_.Peek();
      cursor_.Advance();
    }
    if (cursor_.AtEnd()) return std::nullopt;
    const std::string_view enclosed = cursor_.Since(start);
    // The rest of the line is left to ParseFile: in A="x" B=y the second pair is a statement of
    // its own.
    cursor_.Advance();  // the closing quote
    return DropTrailingQuotes(enclosed, quote);
  }

  std::string_view ParseUnquoted() {
    const std::size_t start = cursor_.Position();
    while (!cursor_.AtEnd() && !cursor_.IsAt('\n') && !cursor_.IsAt('\r')) cursor_.Advance();
    return TrimBlanks(CutComment(cursor_.Since(start)));
  }

  std::string Expand(std::string_view text) const {
    return detail::ExpandVariables(text,
                                   [this](std::string_view name) { return table_.ValueOf(name); });
  }

  Cursor cursor_;
  EntryTable table_;
};

}  // namespace

std::optional<Entries> Parse(std::string_view text) {
  // The parser works on views into joined, which must outlive ParseFile; the returned entries own
  // their strings.
  const std::string joined = JoinCrLf(text);
  return Parser(joined).ParseFile();
}

}  // namespace dotenv
