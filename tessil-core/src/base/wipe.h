#pragma once

// Copies of a secret (the token) are overwritten with zero bytes once they are
// done with, so that freed memory, a core file or a look into the process finds
// nothing of it.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>

namespace tessil {

// Zeroes the bytes and empties the text.
void wipe(std::string& text);
void wipe(char* bytes, std::size_t size);

// Zeroes every string value inside `value`, however deeply nested; keys and the
// shape stay.
void wipe_strings(boost::json::value& value);

// Wipes a text when the scope that holds it ends, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  std::string& text_;
};

}  // namespace tessil
