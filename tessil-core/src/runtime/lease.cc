/*
 * Handles the connection lease that another collector holds. A 409 answer's body is parsed for the
 * holder's lease, written as an object or as a five-element array, and kept only if its owner is a
 * non-nil UUID, its version uses plain characters and its RFC 3339 times give a remaining time and
 * silence within 60 s. wait_after_collector_in_use feeds that remaining time and a
 * LeaseWaitTracker into the wait before the next pass and into when the wait is flagged
 * persistent. release_lease sends the DELETE at most twice, each attempt racing a 2 s timer.
 */
#include "runtime/lease.h"

#include "runtime/service_calls.h"
#include "base/redact.h"
#include "base/uuid.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

namespace tessil {

namespace {

using namespace std::chrono_literals;
// Microseconds: years up to 9999 fit, which nanoseconds would not.
using Micros = std::chrono::microseconds;
using MicroTime = std::chrono::sys_time<Micros>;

// Bodies above this length are not parsed at all, and the wait falls back to the unknown-lease
// case.
constexpr std::size_t kMaxLeaseBody = 61'440;
constexpr std::size_t kMaxTimeText = 64;
// 36 is the length of a hyphenated UUID text; longer owner ids are rejected before parsing.
constexpr std::size_t kMaxOwnerText = 36;
// After this long since the first refusal, the wait counts as persistent whatever the lease says.
constexpr Duration kPersistentAfter = 75s;
// Added to the first lease's remaining time to give the holder a chance to let the lease lapse.
constexpr Duration kRenewalGrace = 5s;
// Used when no lease passes the checks.
constexpr Duration kUnknownRemaining = 5s;
constexpr Duration kMinWait = 1s;
constexpr Duration kMaxWait = 5s;
// Upper bound both for the remaining lease time and for the silence since last contact.
constexpr Duration kMaxLeaseSpan = 60s;

constexpr Duration kReleaseAttemptLimit = 2s;
constexpr Duration kReleasePause = 250ms;
constexpr std::string_view kReleaseLabel = "DELETE api/v1/tessil/lease";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  // Digits only: no sign or space is accepted, and a short text fails before any character is
  // read.
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// An RFC 3339 date-time ("2026-06-01T12:00:00.5+02:00") as a point in time.
std::optional<MicroTime> parse_date_time(std::string_view s) {
  // Fixed positions for YYYY-MM-DDTHH:MM:SS; all six reads succeeding means the text has at least
  // 19 characters, so the separator checks below stay in bounds.
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                         std::chrono::day(unsigned(*day))};
  // A second of 60 is accepted as a leap second and simply adds 60 s.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  Micros fraction{0};
  // The first fraction digit is worth 100000 µs and each next one a tenth of that; from the
  // seventh digit on the scale is 0, so ".1234567" gives 123456 µs and ".5" gives 500000 µs.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000;
    while (pos < s.size() && is_digit(s[pos])) {
      fraction += Micros((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone is required: "Z", "z" or a numeric offset.
  if (pos >= s.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  return MicroTime(std::chrono::sys_days(date)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + fraction - offset;
}

std::optional<MicroTime> bounded_time(std::string_view text) {
  if (text.size() > kMaxTimeText) return std::nullopt;
  return parse_date_time(text);
}

bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(char(c)) || c == '+' || c == '-' ||
           c == '.';
  });
}

// The time the holder still has, when its details pass every check.
std::optional<Duration> checked_remaining(const TessilConnectionLease& lease) {
  if (lease.owner_id.size() > kMaxOwnerText) return std::nullopt;
  auto owner = Uuid::parse(lease.owner_id);
  if (!owner || owner->is_nil()) return std::nullopt;
  if (lease.version && !valid_version(*lease.version)) return std::nullopt;
  auto server_time = bounded_time(lease.server_time);
  auto expires_at = bounded_time(lease.expires_at);
  if (!server_time || !expires_at) return std::nullopt;
  // For expiry 12:00:30 and server time 12:00:00 the remaining time is 30 s; zero, negative or
  // more than 60 s fails.
  const Micros remaining = *expires_at - *server_time;
  if (remaining <= Micros::zero() || remaining > kMaxLeaseSpan) return std::nullopt;
  // When a last contact is given, it must lie 0 to 60 s before the server time.
  if (lease.last_contact_at) {
    auto contact = bounded_time(*lease.last_contact_at);
    if (!contact) return std::nullopt;
    const Micros silent = *server_time - *contact;
    if (silent < Micros::zero() || silent > kMaxLeaseSpan) return std::nullopt;
  }
  return std::chrono::duration_cast<Duration>(remaining);
}

// The calendar clock's own resolution cannot hold every year a text may name:
// times beyond its range are held at its ends.
WallTime wall_time(MicroTime t) {
  using Wall = WallTime::duration;
  constexpr auto lowest = std::chrono::duration_cast<Micros>(Wall::min()) + Micros(1);
  constexpr auto highest = std::chrono::duration_cast<Micros>(Wall::max()) - Micros(1);
  // Clamped one microsecond inside the clock's ends before the cast back.
  const Micros since = std::clamp(t.time_since_epoch(), lowest, highest);
  return WallTime(std::chrono::duration_cast<Wall>(since));
}

TessilError lease_length_error(JsonReader& r, std::size_t expected) {
  return r.error_here("invalid length, expected an array of " + std::to_string(expected) + " lease fields");
}

Result<TessilConnectionLease> read_lease_array(JsonReader& r) {
  if (auto st = r.begin_array(); !st) return st.error();
  TessilConnectionLease lease;
  // The array must hold exactly five elements: the three required strings, then the two optional
  // ones; any other count gives the length error.
  std::string* required[] = {&lease.owner_id, &lease.expires_at, &lease.server_time};
  std::optional<std::string>* optional[] = {&lease.last_contact_at, &lease.version};
  for (std::string* field : required) {
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return lease_length_error(r, 5);
    if (auto st = read_json(r, *field); !st) return st.error();
  }
  for (std::optional<std::string>* field : optional) {
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return lease_length_error(r, 5);
    if (auto st = read_json(r, *field); !st) return st.error();
  }
  auto more = r.next_element();
  if (!more) return more.error();
  if (*more) return lease_length_error(r, 5);
  return lease;
}

// The holder's lease from a 409 answer's body, before its checks.
std::optional<TessilConnectionLease> lease_of_body(std::string_view body) {
  static constexpr std::array<std::string_view, 2> kKeys = {"code", "tessil_connection"};
  JsonReader r(body);
  std::string code;
  std::optional<TessilConnectionLease> lease;
  // The mask requires both keys; any parse error, trailing text or another code yields no lease
  // rather than an error.
  auto st = read_object(r, {kKeys, 0b11}, [&](std::size_t i) -> Status {
    if (i == 0) return read_json(r, code);
    auto value = read_lease_value(r);
    if (!value) return value.error();
    lease = std::move(*value);
    return {};
  });
  if (!st || !r.finish() || code != "tessil_connection_in_use") return std::nullopt;
  return lease;
}

}  // namespace

Result<TessilConnectionLease> read_lease_map(JsonReader& r) {
  TessilConnectionLease lease;
  if (auto st = read_json(r, lease); !st) return st.error();
  return lease;
}

Result<TessilConnectionLease> read_lease_value(JsonReader& r) {
  // Each probe is a copy, so a failed begin leaves r where it was; an array is tried before an
  // object.
  if (JsonReader probe = r; probe.begin_array()) return read_lease_array(r);
  if (JsonReader probe = r; probe.begin_object()) return read_lease_map(r);
  return r.type_error("a lease object or array");
}

std::optional<TessilConnectionLease> parse_connection_lease(const TessilError& error) {
  // Operation wrappers are unwrapped until the HTTP answer itself is reached.
  const TessilError* answer = &error;
  while (answer->is(TessilError::Kind::Operation)) answer = answer->source_error();
  if (!answer->is(TessilError::Kind::Response) || answer->status() != 409) return std::nullopt;
  if (answer->text().size() > kMaxLeaseBody) return std::nullopt;
  auto lease = lease_of_body(answer->text());
  if (!lease || !checked_remaining(*lease)) return std::nullopt;
  return lease;
}

Duration wait_after_collector_in_use(LeaseWaitTracker& tracker, const TessilError& error, Instant now,
                                     EventSink& sink, std::string_view token) {
  // A lease returned here has already passed checked_remaining and parsed its expiry, so both
  // dereferences hold.
  const std::optional<TessilConnectionLease> lease = parse_connection_lease(error);
  const Duration remaining = lease ? *checked_remaining(*lease) : kUnknownRemaining;
  std::optional<WallTime> expiry;
  if (lease) expiry = wall_time(*parse_date_time(lease->expires_at));

  // Set on the first refusal only: a lease with 30 s left gives a 35 s threshold, no lease gives
  // 75 s.
  if (!tracker.first_seen) {
    tracker.first_seen = now;
    tracker.first_expiry = expiry;
    tracker.threshold = lease ? remaining + kRenewalGrace : kPersistentAfter;
  }
  const Duration elapsed = std::max(Duration::zero(), now - *tracker.first_seen);
  bool persistent_now = elapsed >= kPersistentAfter;
  // The wait becomes persistent sooner only when the expiry has moved past the first one seen,
  // meaning the holder renewed, and the threshold has elapsed.
  if (!persistent_now && tracker.first_expiry && expiry && *expiry > *tracker.first_expiry) {
    persistent_now = elapsed >= tracker.threshold;
  }
  // Once persistent, the tracker stays so.
  tracker.persistent = tracker.persistent || persistent_now;

  if (tracker.persistent) sink.emit_event_value(error_event(std::nullopt, error, token));
  // Remaining 30 s waits 5 s, 300 ms waits 1 s; the announced seconds are never below 1.
  const Duration wait = std::clamp(remaining, kMinWait, kMaxWait);
  const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  sink.emit_event_value(event::TessilConnectionWaiting{lease, seconds, tracker.persistent});
  sink.emit_event_value(event::Retrying{seconds});
  return wait;
}

namespace {

// One DELETE, given up after its time limit.
boost::asio::awaitable<Result<JsonNull>> release_attempt(const CollectorContext& context) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (release_lease_request(context) || context.clock->sleep_for(kReleaseAttemptLimit));
  // Index 1 means the timer finished first, so the attempt counts as a time-out.
  if (outcome.index() == 1) co_return operation_error(kReleaseLabel, TessilError::timeout());
  co_return std::move(std::get<0>(outcome));
}

bool worth_retrying(const TessilError& error) {
  const TessilError& k = innermost_error(error);
  // Time-outs, transport failures and 5xx answers are retried; anything else, a 4xx for instance,
  // ends the release.
  if (k.is(TessilError::Kind::Timeout) || k.is(TessilError::Kind::Http)) return true;
  return k.is(TessilError::Kind::Server) && k.status() >= 500 && k.status() <= 599;
}

}  // namespace

boost::asio::awaitable<void> release_lease(const CollectorContext& context, EventSink& sink) {
  for (std::uint8_t attempt = 1; attempt <= 2; ++attempt) {
    auto released = co_await release_attempt(context);
    if (released) {
      sink.emit_event(event::LeaseRelease{true, attempt, "Tessil connection released."});
      co_return;
    }
    // The token is removed from the reported error text.
    sink.emit_event(event::LeaseRelease{
        false, attempt, redact_token(error_chain_text(released.error()), context.config.token)});
    if (!worth_retrying(released.error())) co_return;
    // The pause follows only the first attempt; after the second the loop ends.
    if (attempt == 1) co_await context.clock->sleep_for(kReleasePause);
  }
}

}  // namespace tessil
