/*
 * Resolves backslash escapes and variable references in .env values. Where both apply,
 * ResolveEscapes has to run first, since ExpandVariables relies on the backslash it leaves before
 * "$". Each walks its input once into a new string, so a "$" inside a substituted value is not
 * expanded again.
 */
#include "dotenv/substitution.hpp"

#include <cstddef>
#include <optional>

#include "text/cursor.hpp"

namespace dotenv::detail {
namespace {

using text::Cursor;

// Lower-case letters end a name: "$Home" refers to "H" and leaves "ome" as text, while "${Home}"
// is no reference because "}" does not follow the "H".
bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::size_t NameLength(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && IsNameChar(text[length])) ++length;
  return length;
}

struct Reference {
  std::string_view name;
  std::size_t length;  // of the whole reference, "$" and braces included
};

// Recognises "$NAME" or "${NAME}" at the start of text.
std::optional<Reference> ReferenceAt(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  const bool braced = text.substr(1).starts_with('{');
  const std::string_view afterOpening = text.substr(braced ? 2 : 1);
  const std::size_t nameLength = NameLength(afterOpening);
  if (nameLength == 0) return std::nullopt;
  const std::string_view name = afterOpening.substr(0, nameLength);
  // For "$AB" the length is 1 + 2 = 3, for "${AB}" it is 2 + 2 + 1 = 5.
  if (!braced) return Reference{name, 1 + nameLength};
  if (!afterOpening.substr(nameLength).starts_with('}')) return std::nullopt;
  return Reference{name, 2 + nameLength + 1};
}

char EscapedChar(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    default:
      return c;
  }
}

}  // namespace

std::string ResolveEscapes(std::string_view raw) {
  std::string resolved;
  Cursor cursor(raw);
  while (!cursor.AtEnd()) {
    const char c = cursor.Peek();
    cursor.Advance();
    // A backslash that ends the text is kept. Consuming both characters of a pair turns "\\n" into
    // a backslash and an "n", not a line feed.
    if (c == '\\' && !cursor.AtEnd() && !cursor.IsAt('$')) {
      resolved += EscapedChar(cursor.Peek());
      cursor.Advance();
    } else {
      resolved += c;
    }
  }
  return resolved;
}

std::string ExpandVariables(std::string_view text, const ValueLookup& valueOf) {
  std::string expanded;
  Cursor cursor(text);
  while (!cursor.AtEnd()) {
    const std::string_view rest = cursor.Rest();
    if (rest.starts_with('\\')) {
      // For "\$AB" the reference is 3 long, so 4 characters are consumed and "$AB" is kept. Before
      // anything but a reference the backslash stays.
      if (const auto escaped = ReferenceAt(rest.substr(1))) {
        expanded += rest.substr(1, escaped->length);
        cursor.Advance(1 + escaped->length);
        continue;
      }
    }
    if (const auto reference = ReferenceAt(rest)) {
      expanded += valueOf(reference->name);
      cursor.Advance(reference->length);
      continue;
    }
    expanded += cursor.Peek();
    cursor.Advance();
  }
  return expanded;
}

}  // namespace dotenv::detail
