#include "http/bounded_body.hpp"

#include <algorithm>

namespace http {

bool BoundedStringBody::Hold(value_type& body, std::uint64_t bytes) {
  std::string& text = body.text;
  if (bytes <= text.capacity()) return true;
  if (bytes > text.max_size()) return false;
  // Doubling keeps the copies of a body that arrives in chunks few; close to
  // the bound the body gets just what it needs, so that it is refused only
  // when its bytes themselves would pass it.
  const std::uint64_t roomy =
      std::max(bytes, std::min<std::uint64_t>(std::uint64_t{2} * text.capacity(), body.limit));
  std::uint64_t grown = roomy;
  if (body.reservation != nullptr && !body.reservation->Cover(roomy)) {
    if (!body.reservation->Cover(bytes)) return false;
    grown = bytes;
  }
  // Reserved afresh: growing a string in place may give it up to twice what
  // it is asked for, past what its reservation covers.
  std::string storage;
  storage.reserve(grown);
  storage.append(text);
  text.swap(storage);
  return true;
}

}  // namespace http
