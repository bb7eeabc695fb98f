#pragma once

#include "base/error.h"

#include <string>
#include <string_view>
#include <type_traits>

namespace tessil {

// Every document exchanged with the service provides, found by argument-dependent lookup:
//
//   Result<T> decode_document(std::string_view bytes, std::type_identity<T>);
//   std::string encode_document(const T& document);   // compact JSON
//
// A decode failure is a TessilError of kind Json whose cause names the first fault
// with its line and column.

// The answer type of requests whose answer must be JSON null.
struct JsonNull {
  friend bool operator==(JsonNull, JsonNull) = default;
};

Result<JsonNull> decode_document(std::string_view bytes, std::type_identity<JsonNull>);
std::string encode_document(JsonNull);

template <class T>
Result<T> decode_document_as(std::string_view bytes) {
  return decode_document(bytes, std::type_identity<T>{});
}

}  // namespace tessil
