#include "base/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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

// The lookup threads that run, and the lookups waiting for one of them to end.
// A slot that frees goes straight to the longest waiter, so a newcomer never
// takes it first. A waiter is reachable only while its frame lives, as with `Lookup`.
// The grant wakes the waiter on a channel of its own: a grant that arrives
// before the waiter looks is still there when it does, and is never taken for
// the lookup's answer.
struct SlotWaiter {
  Wake* turn = nullptr;
  bool granted = false;
};

struct Slots {
  std::mutex mutex;
  std::size_t running = 0;
  std::list<SlotWaiter*> waiting;
};

Slots& slots() {
  static Slots* s = new Slots();  // never destroyed: detached lookups may outlive the program's statics
  return *s;
}

// Hands a slot to the longest waiter, or frees it. Called with the mutex held.
void pass_on_slot(Slots& s) {
  if (s.waiting.empty()) {
    --s.running;
    return;
  }
  SlotWaiter* next = s.waiting.front();
  s.waiting.pop_front();
  next->granted = true;
  next->turn->try_send(error_code{});
}

void free_slot() {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  pass_on_slot(s);
}

// One lookup's claim on a slot, for as long as the lookup's frame lives: it takes
// a free slot at once or queues for one, and whatever way the frame ends, leaves
// the queue and passes on a slot that was handed to it and never used.
class SlotClaim {
 public:
  explicit SlotClaim(Wake& turn) {
    waiter_.turn = &turn;
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    if (s.running < kMaxRunningLookups && s.waiting.empty()) {
      ++s.running;
      waiter_.granted = true;
    } else {
      s.waiting.push_back(&waiter_);
    }
  }
  ~SlotClaim() {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    if (!waiter_.granted) {
      s.waiting.remove(&waiter_);
    } else if (!used_) {
      pass_on_slot(s);
    }
  }
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;

  bool granted() {
    std::lock_guard lock(slots().mutex);
    return waiter_.granted;
  }
  // The slot now belongs to the lookup thread, which frees it when it ends.
  void hand_to_thread() { used_ = true; }

 private:
  SlotWaiter waiter_;
  bool used_ = false;
};

// What one lookup thread shares with its waiter. The waiter's wake-up lives in
// the waiter's frame and is reachable only while `waiter` is set, so the thread
// never touches the waiter's event loop once the waiter has left.
struct Lookup {
  std::mutex mutex;
  Wake* waiter = nullptr;
  bool done = false;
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
  // A resolver that names no address and no error has not found the host.
  if (!ec && addresses.empty()) ec = asio::error::host_not_found;
  std::lock_guard lock(lookup.mutex);
  lookup.done = true;
  lookup.error = ec;
  lookup.addresses = std::move(addresses);
  if (lookup.waiter) lookup.waiter->try_send(error_code{});
}

// Starts the lookup on a detached thread that frees its slot when it ends; false
// when no thread could be made.
bool start_lookup(std::shared_ptr<Lookup> lookup, std::string host, std::string service) {
  try {
    std::thread([lookup = std::move(lookup), host = std::move(host), service = std::move(service)] {
      run_lookup(*lookup, host, service);
      free_slot();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// The error that ends a wait that the deadline or a cancel ended before its wake.
template <class Outcome>
std::optional<error_code> left_early(const Outcome& outcome) {
  if (outcome.index() == 1) {
    auto [limit_ec] = std::get<1>(outcome);
    if (limit_ec) return asio::error::make_error_code(asio::error::operation_aborted);
    return asio::error::make_error_code(asio::error::timed_out);
  }
  auto [wake_ec] = std::get<0>(outcome);
  if (wake_ec) return asio::error::make_error_code(asio::error::operation_aborted);
  return std::nullopt;
}

}  // namespace

asio::awaitable<boost::system::result<ResolvedAddresses>> resolve_host(std::string host, std::uint16_t port,
                                                                       std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return ResolvedAddresses{tcp::endpoint(address, port)};

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, deadline);
  auto lookup = std::make_shared<Lookup>();
  Wake turn(executor, 1);
  SlotClaim slot(turn);
  if (!slot.granted()) {
    auto granted = co_await (turn.async_receive(kTuple) || limit.async_wait(kTuple));
    if (auto ended = left_early(granted)) co_return *ended;
  }
  Wake answer(executor, 1);
  const Watch watch(*lookup, answer);
  if (!start_lookup(lookup, std::move(host), std::to_string(port))) {
    co_return make_error_code(boost::system::errc::resource_unavailable_try_again);
  }
  slot.hand_to_thread();
  auto outcome = co_await (answer.async_receive(kTuple) || limit.async_wait(kTuple));
  if (auto ended = left_early(outcome)) co_return *ended;
  std::lock_guard lock(lookup->mutex);
  // Only the lookup thread sends on `answer`, and only once it is done.
  if (!lookup->done) co_return make_error_code(boost::system::errc::state_not_recoverable);
  if (lookup->error) co_return lookup->error;
  co_return std::move(lookup->addresses);
}

}  // namespace tessil
