#include "base/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace tessil {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Wake = asio::experimental::concurrent_channel<void(error_code)>;

std::atomic<std::size_t> running_lookups{0};

// What one lookup thread shares with its waiter. The waiter's wake-up lives in
// the waiter's frame and is reachable only while `waiter` is set, so the thread
// never touches the waiter's event loop once the waiter has left.
struct Lookup {
  std::mutex mutex;
  Wake* waiter = nullptr;
  error_code error;
  ResolvedAddresses addresses;
};

// Points the lookup at the waiter's wake-up for as long as the waiter's frame lives,
// however the frame ends: returning, or destroyed with its event loop.
class Watch {
 public:
  Watch(Lookup& lookup, Wake& wake) : lookup_(lookup) {
    std::lock_guard lock(lookup_.mutex);
    lookup_.waiter = &wake;
  }
  ~Watch() {
    std::lock_guard lock(lookup_.mutex);
    lookup_.waiter = nullptr;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Lookup& lookup_;
};

void run_lookup(Lookup& lookup, const std::string& host, const std::string& service) {
  error_code ec;
  ResolvedAddresses addresses;
  try {
    // The synchronous resolver belongs to an event loop that never runs.
    asio::io_context home;
    tcp::resolver resolver(home);
    for (const auto& entry : resolver.resolve(host, service, ec)) addresses.push_back(entry.endpoint());
  } catch (const std::exception&) {
    ec = make_error_code(boost::system::errc::not_enough_memory);
  }
  std::lock_guard lock(lookup.mutex);
  lookup.error = ec;
  lookup.addresses = std::move(addresses);
  if (lookup.waiter) lookup.waiter->try_send(error_code{});
}

// Starts the lookup on a detached thread; false when too many run already.
bool start_lookup(std::shared_ptr<Lookup> lookup, std::string host, std::string service) {
  if (running_lookups.fetch_add(1) >= kMaxRunningLookups) {
    running_lookups.fetch_sub(1);
    return false;
  }
  try {
    std::thread([lookup = std::move(lookup), host = std::move(host), service = std::move(service)] {
      run_lookup(*lookup, host, service);
      running_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running_lookups.fetch_sub(1);
    return false;
  }
  return true;
}

}  // namespace

asio::awaitable<boost::system::result<ResolvedAddresses>> resolve_host(std::string host, std::uint16_t port,
                                                                       std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return ResolvedAddresses{tcp::endpoint(address, port)};

  auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>();
  Wake wake(executor, 1);
  const Watch watch(*lookup, wake);
  if (!start_lookup(lookup, std::move(host), std::to_string(port))) {
    co_return make_error_code(boost::system::errc::resource_unavailable_try_again);
  }
  asio::steady_timer limit(executor, deadline);
  auto outcome = co_await (wake.async_receive(kTuple) || limit.async_wait(kTuple));
  if (outcome.index() == 1) {
    auto [limit_ec] = std::get<1>(outcome);
    if (limit_ec) co_return asio::error::make_error_code(asio::error::operation_aborted);
    co_return asio::error::make_error_code(asio::error::timed_out);
  }
  auto [wake_ec] = std::get<0>(outcome);
  if (wake_ec) co_return asio::error::make_error_code(asio::error::operation_aborted);
  std::lock_guard lock(lookup->mutex);
  if (lookup->error) co_return lookup->error;
  co_return std::move(lookup->addresses);
}

}  // namespace tessil
