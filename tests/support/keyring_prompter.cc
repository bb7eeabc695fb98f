/*
 * Stands in for the desktop's system prompter on a test D-Bus. A thread of its own connects to the
 * session's bus address, registers the prompter object, claims the prompter's well-known name and
 * runs a GLib main loop on a private context. Calls from the keyring reach on_method, which
 * replies at once and schedules each callback through later so it lands after that reply.
 * BeginPrompting gives the caller a fresh Diffie-Hellman key pair, PerformPrompt counts the prompt
 * and then answers it after the set delay or holds it for answer, and StopPrompting forgets the
 * caller. Only the prompt count is shared with the test thread, under State's mutex.
 */
#include "support/keyring_prompter.h"

#include <gio/gio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessil::test {
namespace {

// The well-known name that on_method's object is published under; start_with fails when another
// connection already owns it.
constexpr const char* kPrompterName = "org.gnome.keyring.SystemPrompter";
constexpr const char* kPrompterPath = "/org/gnome/keyring/Prompter";
constexpr const char* kCallbackInterface = "org.gnome.keyring.internal.Prompter.Callback";
// The prompters' secret exchange: Diffie-Hellman in the 1536-bit IKE group,
// HKDF-SHA256 down to an AES-128 key, the secret in AES-128-CBC with PKCS#7 padding.
constexpr const char* kExchangeGroup = "sx-aes-1";
// AES-128 takes a 16-byte key; CBC takes an IV of one 16-byte block.
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kIvBytes = 16;

// Only the interface name and the three methods' argument types matter here: GDBus checks each
// incoming call against them before on_method sees it.
constexpr const char* kIntrospection =
    "<node><interface name='org.gnome.keyring.internal.Prompter'>"
    "<method name='BeginPrompting'><arg type='o' name='callback' direction='in'/></method>"
    "<method name='PerformPrompt'><arg type='o' name='callback' direction='in'/>"
    "<arg type='s' name='type' direction='in'/><arg type='a{sv}' name='properties' direction='in'/>"
    "<arg type='s' name='exchange' direction='in'/></method>"
    "<method name='StopPrompting'><arg type='o' name='callback' direction='in'/></method>"
    "</interface></node>";

using Bytes = std::vector<unsigned char>;

// Clears the number's memory before freeing it, since these hold private exponents and shared
// secrets.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Big-endian, with no leading zero bytes: the length is the number's own byte count, not the
// prime's width.
Bytes to_bytes(const BIGNUM* n) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

std::string base64(const Bytes& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// HMAC writes at most EVP_MAX_MD_SIZE bytes; the result is cut down to the 32 bytes SHA-256 gives.
Bytes hmac_sha256(const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  out.resize(length);
  return out;
}

// One caller's side of the exchange: our key pair, made when it began prompting.
class Exchange {
 public:
  Exchange() : prime_(BN_get_rfc3526_prime_1536(nullptr)), private_(BN_new()), public_(BN_new()) {
    Bn generator(BN_new());
    BN_set_word(generator.get(), 2);
    // A 512-bit private exponent whose top bit is set, so it is never shorter than 512 bits.
    BN_rand(private_.get(), 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_CTX* ctx = BN_CTX_new();
    // Public key is 2 raised to the private exponent modulo the 1536-bit prime.
    BN_mod_exp(public_.get(), generator.get(), private_.get(), prime_.get(), ctx);
    BN_CTX_free(ctx);
  }

  // Our public key and, when given, the secret sealed for the peer whose
  // exchange text is `received`.
  std::string send(const std::string& received, const std::string* secret) const {
    GKeyFile* out = g_key_file_new();
    g_key_file_set_value(out, kExchangeGroup, "public", base64(to_bytes(public_.get())).c_str());
    if (secret) {
      // The key comes from the peer's public key in `received`, so the sealed secret is readable
      // only by the holder of that key pair.
      auto key = transport_key(received);
      Bytes iv(kIvBytes);
      RAND_bytes(iv.data(), static_cast<int>(iv.size()));
      // PKCS#7 adds 1 to 16 bytes, so 32 spare bytes always suffice; an 11-byte secret seals to 16
      // bytes, a 16-byte one to 32.
      Bytes sealed(secret->size() + 32);
      int written = 0;
      int last = 0;
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
      EVP_EncryptUpdate(ctx, sealed.data(), &written, reinterpret_cast<const unsigned char*>(secret->data()),
                        static_cast<int>(secret->size()));
      EVP_EncryptFinal_ex(ctx, sealed.data() + written, &last);
      EVP_CIPHER_CTX_free(ctx);
      // Trims the buffer to the bytes the update and final steps actually wrote.
      sealed.resize(static_cast<std::size_t>(written + last));
      g_key_file_set_value(out, kExchangeGroup, "secret", base64(sealed).c_str());
      g_key_file_set_value(out, kExchangeGroup, "iv", base64(iv).c_str());
    }
    gchar* text = g_key_file_to_data(out, nullptr, nullptr);
    g_key_file_free(out);
    // g_strchomp removes the trailing newline that the key-file text ends with.
    std::string result = g_strchomp(text);
    g_free(text);
    return result;
  }

 private:
  // The shared secret's own digits, through HKDF-SHA256 with no salt and no
  // info. Not padded to the prime's width: the keyring leaves a leading zero
  // byte out, and a padded key then failed to unlock about once in 256 prompts.
  Bytes transport_key(const std::string& received) const {
    Bytes peer_bytes;
    GKeyFile* in = g_key_file_new();
    // When the text does not parse or has no public key, peer_bytes stays empty.
    if (g_key_file_load_from_data(in, received.c_str(), received.size(), G_KEY_FILE_NONE, nullptr)) {
      gchar* text = g_key_file_get_value(in, kExchangeGroup, "public", nullptr);
      if (text) {
        gsize length = 0;
        guchar* decoded = g_base64_decode(text, &length);
        peer_bytes.assign(decoded, decoded + length);
        g_free(decoded);
        g_free(text);
      }
    }
    g_key_file_free(in);
    Bn peer(BN_bin2bn(peer_bytes.data(), static_cast<int>(peer_bytes.size()), nullptr));
    Bn shared(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    // Shared secret is the peer's public key raised to our private exponent modulo the prime, the
    // same number the peer derives from our public key.
    BN_mod_exp(shared.get(), peer.get(), private_.get(), prime_.get(), ctx);
    BN_CTX_free(ctx);
    // HKDF extract: an absent salt stands as 32 zero bytes, the hash's length, used as the HMAC
    // key.
    Bytes prk = hmac_sha256(Bytes(32, 0), to_bytes(shared.get()));
    // HKDF expand, first block: with empty info the input is the single counter byte 1, giving 32
    // bytes of which the first 16 are kept.
    Bytes okm = hmac_sha256(prk, Bytes{1});
    okm.resize(kKeyBytes);
    return okm;
  }

  Bn prime_;
  Bn private_;
  Bn public_;
};

}  // namespace

struct KeyringPrompter::State {
  // Read when a scheduled prompt fires, not when it was shown.
  Answer answer = Answer::Password;
  // Delay between a prompt being shown and its answer when not holding.
  std::chrono::milliseconds after{0};
  bool holding = false;  // prompts wait for `KeyringPrompter::answer`
  // The secret sealed into the reply for password prompts.
  std::string password;

  // Private context, so the prompter's sources never run on the test's default main context.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  // Registration id; 0 means the object never got registered, and teardown then skips
  // unregistering.
  unsigned object = 0;
  std::thread thread;

  // Each caller's side of the exchange, by its bus name and callback path.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Exchange>> callers;  // prompter thread only

  // A prompt that is up, waiting for its answer.
  struct Shown {
    // The caller's unique bus name and callback object path, the same key as in callers.
    std::pair<std::string, std::string> caller;
    bool password = false;  // asks for a password (else only a confirmation)
    // The caller's exchange text from PerformPrompt, holding its public key for the transport key.
    std::string exchange_in;
  };
  // Prompts waiting for answer while holding; answer takes them all at once.
  std::vector<Shown> held;  // prompter thread only

  mutable std::mutex mutex;
  mutable std::condition_variable shown;
  // Counts every PerformPrompt from a known caller, guarded by mutex and announced through shown.
  std::size_t prompts = 0;
};

namespace {

using State = KeyringPrompter::State;

// Fire-and-forget: no reply callback, so an error from the caller goes unseen.
void call_back(State& s, const std::string& caller, const std::string& path, const char* method, GVariant* args) {
  g_dbus_connection_call(s.bus, caller.c_str(), path.c_str(), kCallbackInterface, method, args, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The properties dictionary is always empty; only the reply word and the exchange text vary.
GVariant* ready(const char* reply, const std::string& exchange) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  return g_variant_new("(sa{sv}s)", reply, &properties, exchange.c_str());
}

// Runs `work` on the prompter's thread once the current method's reply has
// gone out: a caller only listens for its callback after that reply.
void later(State& s, std::chrono::milliseconds delay, std::function<void()> work) {
  // A timeout source on the prompter's context, so work always runs on the prompter thread
  // whatever thread calls this.
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  // The heap copy belongs to the source: the destroy callback deletes it once the source is
  // removed or destroyed.
  auto* owned = new std::function<void()>(std::move(work));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, s.context);
  g_source_unref(source);
}

// Answers one prompt that is up, unless its caller has stopped prompting.
void respond(State& s, const State::Shown& shown, KeyringPrompter::Answer answer) {
  // StopPrompting erased the caller, so a prompt answered late, or released by answer, sends
  // nothing.
  auto found = s.callers.find(shown.caller);
  if (found == s.callers.end()) return;
  const Exchange& exchange = *found->second;
  const auto& [name, path] = shown.caller;
  if (answer == KeyringPrompter::Answer::Dismiss) {
    // A dismissal replies "no" with our public key only, nothing sealed.
    call_back(s, name, path, "PromptReady", ready("no", exchange.send(shown.exchange_in, nullptr)));
  } else {
    // A confirmation prompt gets "yes" without a secret; only password prompts carry it.
    const std::string* secret = shown.password ? &s.password : nullptr;
    call_back(s, name, path, "PromptReady", ready("yes", exchange.send(shown.exchange_in, secret)));
  }
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& s = *static_cast<State*>(data);
  const char* path = nullptr;
  // All three methods take the callback path first; "&o" borrows a pointer into parameters, copied
  // into key before the reply.
  g_variant_get_child(parameters, 0, "&o", &path);
  const std::pair<std::string, std::string> key{sender, path};
  std::string method_name = method;
  // Replies before acting, so every callback scheduled below goes out after this reply, when the
  // caller listens for it.
  g_dbus_method_invocation_return_value(invocation, nullptr);

  if (method_name == "BeginPrompting") {
    // A second BeginPrompting from the same caller and path replaces its key pair.
    auto& exchange = s.callers[key];
    exchange = std::make_unique<Exchange>();
    // The first PromptReady carries only our public key, with an empty reply word.
    std::string begin = exchange->send("", nullptr);
    later(s, std::chrono::milliseconds(0), [&s, key, begin] {
      call_back(s, key.first, key.second, "PromptReady", ready("", begin));
    });
  } else if (method_name == "PerformPrompt") {
    // A PerformPrompt without an earlier BeginPrompting has already been replied to and is
    // otherwise ignored.
    if (!s.callers.contains(key)) return;
    const char* type = nullptr;
    const char* received = nullptr;
    g_variant_get_child(parameters, 1, "&s", &type);
    g_variant_get_child(parameters, 3, "&s", &received);
    // Any type other than "password" is treated as a confirmation.
    const bool password = std::string(type) == "password";
    const std::string exchange_in = received;
    {
      std::lock_guard lock(s.mutex);
      ++s.prompts;
    }
    // Notified after the lock is released; waiters check prompts again themselves.
    s.shown.notify_all();
    State::Shown shown{key, password, exchange_in};
    if (s.holding) {
      s.held.push_back(std::move(shown));
    } else {
      // Captures a copy of shown, because the call's own values are gone by the time the timeout
      // fires.
      later(s, s.after, [&s, shown] { respond(s, shown, s.answer); });
    }
  } else if (method_name == "StopPrompting") {
    // Dropping the exchange makes any pending or held answer for this caller a no-op in respond.
    s.callers.erase(key);
    later(s, std::chrono::milliseconds(0), [&s, key] {
      call_back(s, key.first, key.second, "PromptDone", g_variant_new("()"));
    });
  }
}

}  // namespace

std::unique_ptr<KeyringPrompter> KeyringPrompter::start_holding(const SecretServiceSession& session,
                                                                std::string* error) {
  return start_with(session, Answer::Password, std::chrono::milliseconds(0), true, error);
}

std::unique_ptr<KeyringPrompter> KeyringPrompter::start(const SecretServiceSession& session, Answer answer,
                                                        std::chrono::milliseconds after, std::string* error) {
  return start_with(session, answer, after, false, error);
}

std::unique_ptr<KeyringPrompter> KeyringPrompter::start_with(const SecretServiceSession& session, Answer answer,
                                                             std::chrono::milliseconds after, bool holding,
                                                             std::string* error) {
  std::unique_ptr<KeyringPrompter> prompter(new KeyringPrompter);
  // Shared with the thread through a raw pointer; the destructor joins that thread before this
  // State can go.
  auto state = std::make_shared<State>();
  prompter->state_ = state;
  state->answer = answer;
  state->after = after;
  state->holding = holding;
  state->password = std::string(SecretServiceSession::kKeyringPassword);
  // The loop runs on this context, the one later and the destructor attach their sources to.
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);

  std::promise<std::string> started;
  auto outcome = started.get_future();
  State* s = state.get();
  // started is captured by reference; it is only used up to set_value, and this function waits for
  // that.
  state->thread = std::thread([s, &started, address = session.bus_address()] {
    // Makes the private context the thread default, so GDBus dispatches this connection's method
    // calls and replies on it.
    g_main_context_push_thread_default(s->context);
    GError* failure = nullptr;
    // Authenticates as a client and sends the bus Hello, so the connection gets a unique name and
    // may request names.
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    s->bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &failure);
    std::string problem;
    if (s->bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      // Static because GDBus keeps the pointer for as long as the object is registered.
      static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
      s->object = g_dbus_connection_register_object(s->bus, kPrompterPath, node->interfaces[0], &vtable, s, nullptr,
                                                    &failure);
      g_dbus_node_info_unref(node);
      // RequestName is only tried once the object is registered.
      GVariant* owned = s->object ? g_dbus_connection_call_sync(
                                        s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", kPrompterName, 4u), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure)
                                  : nullptr;
      guint reply = 0;
      if (owned) {
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
        // D-Bus reply 1 means this connection became the primary owner; anything else counts as
        // failure.
        if (reply != 1) problem = "the prompter's name is taken on the test bus";
      }
    }
    // A GError's message takes precedence over the name-taken message.
    if (failure) problem = failure->message;
    g_clear_error(&failure);
    // Unblocks start_with; an empty string means ready.
    started.set_value(problem);
    // On failure the loop never runs and teardown follows at once, while the destructor still
    // joins.
    if (problem.empty()) g_main_loop_run(s->loop);
    if (s->bus) {
      if (s->object) g_dbus_connection_unregister_object(s->bus, s->object);
      // Key pairs are cleared on this thread, the only thread that touches callers.
      s->callers.clear();
      g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
      g_object_unref(s->bus);
    }
    g_main_context_pop_thread_default(s->context);
  });
  // Blocks until the thread has connected and claimed the name, or failed.
  std::string problem = outcome.get();
  if (!problem.empty()) {
    *error = problem;
    return nullptr;  // the destructor ends the thread
  }
  return prompter;
}

KeyringPrompter::~KeyringPrompter() {
  if (!state_) return;
  // Quits directly when the loop is already running.
  g_main_loop_quit(state_->loop);
  // A quit before the loop ran is lost: stop it from inside as well.
  GMainLoop* loop = state_->loop;
  // The idle source's callback runs on the loop and quits it from inside, so a loop that starts
  // after the quit above still ends.
  GSource* stop = g_idle_source_new();
  g_source_set_callback(
      stop,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(stop, state_->context);
  g_source_unref(stop);
  // Joined before unreffing the loop and context, which the thread uses until it ends.
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Runs on the prompter thread like every other use of held; holding stays set, so later prompts
// are held again.
void KeyringPrompter::answer(Answer answer) {
  State* s = state_.get();
  later(*s, std::chrono::milliseconds(0), [s, answer] {
    // Moves the list out first, so respond works on a copy while held starts empty.
    std::vector<State::Shown> up = std::move(s->held);
    s->held.clear();
    for (const auto& shown : up) respond(*s, shown, answer);
  });
}

// Taken under the same mutex on_method counts under, since the counting happens on the prompter
// thread.
std::size_t KeyringPrompter::prompts() const {
  std::lock_guard lock(state_->mutex);
  return state_->prompts;
}

bool KeyringPrompter::wait_for_prompt_after(std::size_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // With seen 2, this returns true as soon as the third prompt is counted, or false after limit.
  return state_->shown.wait_for(lock, limit, [&] { return state_->prompts > seen; });
}

}  // namespace tessil::test
