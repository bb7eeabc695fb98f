#include "service/http/service_route.h"

#include <atomic>
#include <list>
#include <mutex>

namespace tessil {

namespace {

std::atomic<const ServiceRoute*> g_route{nullptr};

// Every route ever installed stays here, reachable and never destroyed: a client
// made before a change may still read the earlier one, even at exit.
std::list<ServiceRoute>& installed_routes() {
  static auto* routes = new std::list<ServiceRoute>();
  return *routes;
}

std::mutex g_install_mutex;

}  // namespace

void install_service_route(std::optional<ServiceRoute> route) {
  const ServiceRoute* next = nullptr;
  if (route) {
    std::lock_guard lock(g_install_mutex);
    next = &installed_routes().emplace_back(std::move(*route));
  }
  g_route.store(next, std::memory_order_release);
}

const ServiceRoute* installed_service_route() { return g_route.load(std::memory_order_acquire); }

}  // namespace tessil
