/*
 * Runs a closure on a new POSIX thread with a chosen stack size and blocks until it ends.
 */
#include "shell/startup_thread.h"

#include <pthread.h>

namespace tessil {
namespace {

void* run_work(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool run_on_startup_thread(std::function<void()> work, std::size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_size) == 0;
  pthread_t thread{};
  ok = ok && pthread_create(&thread, &attr, &run_work, &work) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  // The join keeps `work` alive while run_work reads it through a pointer into this frame.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace tessil
