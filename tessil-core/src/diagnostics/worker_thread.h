#pragma once

#include <functional>
#include <string>

namespace tessil {

// Starts `body` on a new detached operating-system thread carrying `name`
// (as far as the system keeps it). False when no thread could be made.
bool start_detached_named_thread(const std::string& name, std::function<void()> body);

}  // namespace tessil
