/*
 * Decodes and encodes the JSON null answer: decoding accepts only the literal null, with
 * whitespace around it and nothing after it.
 */
#include "service/json/document.h"

#include "service/json/reader.h"

namespace tessil {

Result<JsonNull> decode_document(std::string_view bytes, std::type_identity<JsonNull>) {
  JsonReader r(bytes);
  if (!r.consume_null()) return r.type_error("null");
  if (auto st = r.finish(); !st) return st.error();
  return JsonNull{};
}

std::string encode_document(JsonNull) { return "null"; }

}  // namespace tessil
