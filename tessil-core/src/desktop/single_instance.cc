/*
 * Frames a forwarded start as NUL-ended fields, the working directory and then each argument, and
 * parses them back; only decoding enforces the byte and argument caps.
 */
#include "desktop/single_instance.h"

namespace tessil {

std::string encode_forwarded_start(const ForwardedStart& start) {
  std::string out;
  auto put = [&out](std::string_view text) {
    // A NUL cannot occur in a path or an argument; cutting there keeps the framing intact.
    out.append(text.substr(0, text.find('\0')));
    out.push_back('\0');
  };
  put(start.working_directory);
  for (const auto& argument : start.arguments) put(argument);
  return out;
}

std::optional<ForwardedStart> decode_forwarded_start(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kForwardedStartMaxBytes || bytes.back() != '\0') return std::nullopt;
  ForwardedStart start;
  std::size_t pos = bytes.find('\0');
  start.working_directory = std::string(bytes.substr(0, pos));
  ++pos;
  // Example: "/home\0a\0bc\0" gives the directory "/home", then the arguments "a" and "bc";
  // because the input ends in NUL, every find here succeeds.
  while (pos < bytes.size()) {
    if (start.arguments.size() == kForwardedStartMaxArguments) return std::nullopt;
    std::size_t end = bytes.find('\0', pos);
    start.arguments.emplace_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  return start;
}

}  // namespace tessil
