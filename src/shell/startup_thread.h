#pragma once

#include <cstddef>
#include <functional>

namespace tessil {

inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for
// it. False when the thread could not be created (`work` then did not run).
bool run_on_startup_thread(std::function<void()> work, std::size_t stack_size = kStartupStackSize);

}  // namespace tessil
