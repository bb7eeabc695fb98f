#include "base/wipe.h"

#include <sodium.h>

namespace tessil {

void wipe(char* bytes, std::size_t size) {
  if (bytes != nullptr && size > 0) sodium_memzero(bytes, size);
}

void wipe(std::string& text) {
  // The whole allocation, not only the current length: a text that shrank keeps
  // old bytes beyond it. Grown first, so that every byte written is the text's own.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

void wipe_strings(boost::json::value& value) {
  if (auto* text = value.if_string()) {
    text->resize(text->capacity());
    wipe(text->data(), text->size());
    text->clear();
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) wipe_strings(member.value());
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) wipe_strings(element);
  }
}

}  // namespace tessil
