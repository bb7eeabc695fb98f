#include "http/service_route.h"

#include <atomic>
#include <memory>

namespace tessil {

namespace {

std::atomic<const ServiceRoute*> g_route{nullptr};

}  // namespace

void install_service_route(std::optional<ServiceRoute> route) {
  // An earlier route is left allocated: a client made before the change may still read it.
  const ServiceRoute* next = route ? new ServiceRoute(std::move(*route)) : nullptr;
  g_route.store(next, std::memory_order_release);
}

const ServiceRoute* installed_service_route() { return g_route.load(std::memory_order_acquire); }

}  // namespace tessil
