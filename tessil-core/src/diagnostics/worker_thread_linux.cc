#include "diagnostics/worker_thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace tessil {

bool start_detached_named_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      // Linux keeps at most 15 characters of a thread name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tessil
