// An HTTP answer from the service, read by the real client over loopback: the
// status line, the headers, plain, chunked or unframed bodies, the body caps and,
// for error answers, the kept body text and the conflict code.
//
// Input: one flags byte, a u16 little-endian repeat count, a one-byte tail
// length, then the bytes the peer sends. Flag 1 chooses the reader: clear, a
// collector request, whose 2xx body is decoded as the service's documents; set,
// an update download capped like a release manifest, whose body is then read as
// one. Flag 2 makes the peer send, after the bytes, their last `tail` bytes
// `repeat * 64` more times (at most about 2.2 MB in all), so that small inputs
// can grow bodies past the caps; it is off in most inputs, which stay fast.

#include "base/utf8.h"
#include "loopback_peer.h"
#include "service/model/configuration.h"
#include "service/model/lease.h"
#include "service/model/snapshot.h"
#include "service/service_request.h"
#include "update/manifest.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using fuzz::tcp;
using tessil::TessilError;
using Kind = TessilError::Kind;

constexpr std::size_t kPreamble = 4;
constexpr std::size_t kMaxSent = 2'200'000;
constexpr std::string_view kToken = "f7c2d9e4a1b8365f0e9d2c7b4a1f8e3d6c9b2a5f8e1d4c7b0a3f6e9d2c5b8a1f";
constexpr std::string_view kRoute = "api/v1/tessil/config?collector_id=5e0c0a52-8c5f-4c39-9d7e-0b1d0f8a2c11";
constexpr std::string_view kInvalidUpdateResponse = "Quenda returned an invalid update response.";
constexpr std::string_view kUpdateTooLarge = "The update download is too large.";
constexpr std::string_view kUpdateInterrupted = "The update download was interrupted: ";
// Texts a kept error body may grow by: the cut note and the read-failure note.
constexpr std::size_t kBodyNotesRoom = 1024;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// An interim head (1xx, but for a switch of protocols) is never the answer. (Any
// other three digits are, even those no status is defined for.)
bool final_status(unsigned status) { return status < 100 || status == 101 || status >= 200; }

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor = fuzz::loopback_acceptor(io);
  tessil::Url origin =
      *tessil::Url::parse("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  std::shared_ptr<tessil::HttpClient> http;

  Fixture() {
    tessil::HttpClientOptions options = tessil::collector_http_options();
    // Each input gets a connection of its own, so that one input never reads another's bytes.
    options.max_idle_per_origin = 0;
    options.total_timeout = std::chrono::seconds(5);
    auto client = tessil::HttpClient::create(io.get_executor(), std::move(options));
    check(client.has_value());
    http = *client;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// What the peer sends: the answer, then copies of its tail.
struct PeerScript {
  std::span<const std::uint8_t> answer;
  std::span<const std::uint8_t> tail;
  std::size_t copies = 0;
};

PeerScript peer_script(const std::uint8_t* data, std::size_t size) {
  PeerScript script;
  script.answer = std::span(data + kPreamble, size - kPreamble);
  if ((data[0] & 2) == 0) return script;
  script.tail = script.answer.last(std::min<std::size_t>(data[3], script.answer.size()));
  if (script.tail.empty()) return script;
  const std::size_t repeat = (std::size_t{data[1]} | std::size_t{data[2]} << 8) * 64;
  script.copies = std::min(repeat, (kMaxSent - std::min(kMaxSent, script.answer.size())) / script.tail.size());
  return script;
}

asio::awaitable<void> peer(tcp::acceptor& acceptor, PeerScript script) {
  auto [ec, socket] = co_await acceptor.async_accept(fuzz::kTuple);
  if (ec) co_return;
  std::string request;
  // The client's requests carry no body: the head is the whole request.
  if (!co_await fuzz::read_until_text(socket, request, "\r\n\r\n", 64 * 1024)) co_return;
  co_await fuzz::answer_and_close(socket, script.answer, script.tail, script.copies);
}

bool mentions_token(std::string_view text) { return text.find(kToken) != std::string_view::npos; }

// The text of an error body: UTF-8 of at most the kept bytes (each bad byte may
// grow to U+FFFD), and a note or two.
void check_body_text(std::string_view text) {
  check(tessil::is_valid_utf8(text));
  check(text.size() <= 3 * tessil::kMaxErrorBodyBytes + kBodyNotesRoom);
}

template <class Document>
void check_decoded(const tessil::ServiceAnswer& answer) {
  auto decoded = tessil::decode_service_answer<Document>(answer);
  if (decoded) return;
  const TessilError& e = decoded.error();
  check(e.is(Kind::Response) && e.status() == answer.status);
  check(e.source_error() && e.source_error()->is(Kind::Json));
  check_body_text(e.text());
}

void check_service_outcome(const tessil::Result<tessil::ServiceAnswer>& outcome, bool input_has_token) {
  if (outcome) {
    check(outcome->status >= 200 && outcome->status <= 299);
    check(outcome->body.size() <= tessil::kMaxServiceAnswerBytes);
    check_decoded<tessil::TessilConfiguration>(*outcome);
    check_decoded<tessil::TessilConnectionLease>(*outcome);
    check_decoded<tessil::TessilSnapshotResult>(*outcome);
    check_decoded<tessil::TessilControlResponse>(*outcome);
    check_decoded<tessil::JsonNull>(*outcome);
    return;
  }
  const TessilError& e = outcome.error();
  switch (e.kind()) {
    case Kind::Http:
      break;
    case Kind::Bound:
      check(e.text() == "HTTP response bytes");
      break;
    case Kind::Response: {
      const unsigned status = e.status();
      check(final_status(status) && (status < 200 || status > 299));
      const TessilError* cause = e.source_error();
      check(cause != nullptr);
      if (status == 401 || status == 403 || status == 410) {
        check(cause->is(Kind::Unauthorized));
      } else if (status == 409) {
        check(cause->is(Kind::Conflict));
      } else {
        check(cause->is(Kind::Server) && cause->status() == status);
      }
      check_body_text(e.text());
      break;
    }
    default:
      check(false);
  }
  const TessilError labelled = tessil::operation_error(tessil::operation_label(http::verb::get, kRoute), e);
  const std::string chain = tessil::error_chain_text(labelled);
  if (!input_has_token) check(!mentions_token(chain) && !mentions_token(labelled.developer()));
  (void)tessil::unavailable_reason(labelled);
}

asio::awaitable<void> service_reader(Fixture& f, bool input_has_token) {
  tessil::ServiceClient client{f.origin, std::string(kToken), f.http};
  auto outcome = co_await tessil::exchange_with_service(client, http::verb::get, std::string(kRoute), std::nullopt);
  check_service_outcome(outcome, input_has_token);
}

// The update channel reads with a client of its own, which differs only in its
// time limits and the headers it sends.
asio::awaitable<void> update_reader(Fixture& f) {
  auto url = f.origin.join("assets/tessil/release.json");
  check(url.has_value());
  auto response = co_await f.http->send(tessil::HttpRequest::to(http::verb::get, *url));
  if (!response) {
    check(response.error().is(Kind::Http));
    co_return;
  }
  const unsigned status = response->status();
  check(final_status(status));
  auto body = co_await tessil::download_bounded_body(*response, tessil::kMaxManifestBytes);
  if (!body) {
    const std::string& text = body.error().message;
    check(text == kInvalidUpdateResponse || text == kUpdateTooLarge || text.starts_with(kUpdateInterrupted));
    co_return;
  }
  check(status >= 200 && status <= 299);
  check(body->size() <= tessil::kMaxManifestBytes);
  (void)tessil::parse_manifest(*body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kPreamble) return 0;
  Fixture& f = fixture();
  const PeerScript script = peer_script(data, size);
  const bool update = data[0] & 1;
  // The token may come back in an error text only when the peer sent it (copies of
  // a tail may put it together as well).
  const std::string_view answer(reinterpret_cast<const char*>(script.answer.data()), script.answer.size());
  const bool input_has_token = script.copies > 0 || mentions_token(answer);

  bool finished = false;
  auto reader = [&]() -> asio::awaitable<void> {
    if (update) {
      co_await update_reader(f);
    } else {
      co_await service_reader(f, input_has_token);
    }
    finished = true;
    // A reader that failed before connecting leaves the peer waiting for nobody.
    boost::system::error_code ignored;
    f.acceptor.cancel(ignored);
  };
  f.io.restart();
  asio::co_spawn(f.io, peer(f.acceptor, script), asio::detached);
  asio::co_spawn(f.io, reader(), asio::detached);
  f.io.run();
  check(finished);
  return 0;
}
