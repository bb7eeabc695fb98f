/*
 * Decodes and encodes the bare JSON `null` document.
 */
#include "json/document.h"

#include <boost/json/parse.hpp>

namespace tessil {

Result<JsonNull> decode_document(std::string_view bytes, std::type_identity<JsonNull>) {
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(bytes, ec);
  // A parse error is returned with its Boost.JSON message.
  if (ec) return TessilError::json({ec.message(), nullptr});
  // Any well-formed value other than `null` is rejected.
  if (!value.is_null()) return TessilError::json({"expected null", nullptr});
  return JsonNull{};
}

std::string encode_document(JsonNull) { return "null"; }

}  // namespace tessil
