#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessil {

struct TessilSnapshot;
struct TessilConfiguration;

using Fingerprint = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes; fails only when the crypto library cannot allocate.
Result<Fingerprint> sha256(std::string_view bytes);

// The text that the fingerprint hashes: what the snapshot says, without what
// differs between two snapshots of the same content (identity, sequence, time),
// together with what decides how the service treats it (timing applied, the
// run's binding, the rescan revision).
Result<std::string> snapshot_fingerprint_text(const TessilSnapshot& snapshot,
                                              const TessilConfiguration& configuration);

// Equal for two snapshots that say the same under the same configuration.
Result<Fingerprint> snapshot_fingerprint(const TessilSnapshot& snapshot, const TessilConfiguration& configuration);

}  // namespace tessil
