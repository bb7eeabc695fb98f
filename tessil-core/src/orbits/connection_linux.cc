/*
 * Returns the calling process's id, from getpid, as an unsigned 32-bit value.
 */
#include "orbits/connection.h"

#include <unistd.h>

namespace tessil {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace tessil
