// The check of a frame head from Orbits: input is a u64 largest payload, then the 63 head bytes.

#include "orbits/link.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessil;
  if (size < 8 + kFrameHeadSize) return 0;
  std::uint64_t max_payload = 0;
  std::memcpy(&max_payload, data, 8);
  std::span<const std::uint8_t, kFrameHeadSize> head(data + 8, kFrameHeadSize);

  auto decoded = decode_frame_head(head, max_payload);
  if (!decoded) {
    const auto& e = decoded.error();
    if (!e.is(TessilError::Kind::UnsupportedOrbitsTag) && !e.is(TessilError::Kind::Bound)) __builtin_trap();
    (void)e.display();
    return 0;
  }
  if (decoded->tag != kOrbitsFrameTag || decoded->payload_length > max_payload) __builtin_trap();

  // The fields survive the writer's form (which differs only in the tag).
  Bytes again = encode_native_frame(decoded->opcode, decoded->destination, decoded->source, {});
  again[32] = head[32];
  again[33] = head[33];
  std::memcpy(again.data() + 59, head.data() + 59, 4);
  auto redecoded = decode_frame_head(std::span<const std::uint8_t, kFrameHeadSize>(again.data(), kFrameHeadSize),
                                     max_payload);
  if (!redecoded || redecoded->opcode != decoded->opcode || !(redecoded->source == decoded->source) ||
      !(redecoded->destination == decoded->destination) || redecoded->payload_length != decoded->payload_length) {
    __builtin_trap();
  }
  (void)fmt_endpoint(decoded->source);
  return 0;
}
