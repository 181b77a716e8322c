#pragma once

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/body_memory.hpp"
#include "http/server_limits.hpp"

namespace http {

// A request body read into text whose storage its reservation covers before
// it is allocated: a declared length at once, a chunked body as its bytes
// arrive. Reading fails with OutOfBodyMemory() when the storage would pass
// the bound. Beast's string_body, with the bound in front of every
// allocation.
struct BoundedStringBody {
  struct value_type {
    std::string text;
    BodyReservation* reservation = nullptr;  // none: no bound
    // The most the body may hold (the parser's body limit): storage never
    // grows past it in advance.
    std::uint64_t limit = server_limits::kMaxBodyBytes;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& /*head*/, value_type& body)
        : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (length && !Hold(body_, *length)) ec = OutOfBodyMemory();
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t extra = boost::beast::buffer_bytes(buffers);
      const std::size_t size = body_.text.size();
      if (!Hold(body_, std::uint64_t{size} + extra)) {
        ec = OutOfBodyMemory();
        return 0;
      }
      ec = {};
      body_.text.resize(size + extra);
      char* dest = body_.text.data() + size;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        std::memcpy(dest, buffer.data(), buffer.size());
        dest += buffer.size();
      }
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  // Gives the body storage for at least `bytes`, covered by its reservation
  // first; false, the body untouched, when the reservation cannot grow so far.
  static bool Hold(value_type& body, std::uint64_t bytes);
};

}  // namespace http
