// The desktop keyring stands in for per-user data protection: it keeps one
// random key for this user and program, and token files are sealed with it.
// Every keyring call is asynchronous on a private main context under a time
// limit. Only a call that may prompt unlocks a locked keyring, through the
// keyring's own prompt, and waits longer for the person's answer.
#include "desktop/token_store.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tessil {
namespace {

constexpr std::string_view kProtectFailed = "The desktop keyring could not protect the Tessil Token.";
constexpr std::string_view kUnprotectFailed =
    "The desktop keyring could not open the saved Tessil Token. Enter it again in Connection.";

// What the keyring gave a protect or an unprotect.
enum class KeyringAnswer : std::uint8_t {
  Keys,    // the keys it holds for us (possibly none)
  Locked,  // the default collection is locked and nothing unlocked it
  Failed,  // no keyring, no answer in time, or it refused
};

constexpr unsigned char kFormat = 1;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// A whole protect or unprotect, bus connection included.
constexpr guint kKeyringTimeoutMs = 5000;
// After a cancel, how long the loop waits for the cancelled call to come back.
constexpr guint kCancelGraceMs = 2000;

const SecretSchema kKeySchema = {
    "com.talvex.QuendaTessil.TokenKey",
    SECRET_SCHEMA_NONE,
    {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

using Key = std::array<unsigned char, kKeyBytes>;

// A key wiped when it goes.
struct KeyList {
  std::vector<Key> keys;
  ~KeyList() {
    for (auto& k : keys) sodium_memzero(k.data(), k.size());
  }
};

template <class T>
struct GFree {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GFree<T>>;

// One asynchronous call's completion. Heap-held: a call that does not come back
// after its cancel keeps it (and the context) alive rather than write into freed memory.
struct Completion {
  GAsyncResult* result = nullptr;
  bool done = false;
};

void on_complete(GObject*, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Completion*>(data);
  c->result = G_ASYNC_RESULT(g_object_ref(result));
  c->done = true;
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The one unlock of the default collection that may be asked for at a time in
// this process. It runs on a thread of its own, with its own main context, to
// its end: the person's answer at the prompt, or the keyring daemon or the bus
// going away (the prompt then ends as dismissed). It is never cancelled: a
// cancelled unlock dismisses the prompt, which some keyring daemons do not
// survive, and the person may still answer after every caller stopped waiting.
// Callers join it and wait with bounds of their own; a call that comes while
// the prompt is up waits on that prompt rather than queue another.
class UnlockFlight {
 public:
  // Never destroyed: the flight's thread may outlive everything else, and the
  // program exits without waiting for it.
  static UnlockFlight& instance() {
    static auto* flight = new UnlockFlight;
    return *flight;
  }

  // Asks to unlock the default collection over `bus` unless an unlock is in
  // flight already, then waits for the one in flight to end, at most `wait`.
  void join(GDBusConnection* bus, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!flying_) {
      g_object_ref(bus);
      try {
        std::thread(&UnlockFlight::fly, this, bus).detach();
      } catch (const std::system_error&) {
        g_object_unref(bus);
        return;
      }
      flying_ = true;
    }
    const std::uint64_t flight = landings_;
    landed_.wait_for(lock, wait, [&] { return landings_ != flight; });
  }

 private:
  UnlockFlight() = default;

  // The flight's thread. It holds the caller's reference to `bus`, the
  // program's shared session bus, so that the service it opens asks over the
  // same connection, which then stays open for the prompt's answer.
  void fly(GDBusConnection* bus) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    ask_to_unlock(context);
    // Let the completions of what was released run while the context is current.
    for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(bus);
    {
      std::lock_guard lock(mutex_);
      flying_ = false;
      ++landings_;
    }
    landed_.notify_all();
  }

  // Each step waits for its call to come back, however long that takes: the
  // calls before the prompt end at the bus's own time limit, and the prompt
  // with the person's answer or the daemon's going (libsecret watches the
  // service's name while it prompts, and a closed bus ends every call).
  template <class Start>
  static GRef<GAsyncResult> finish_of(GMainContext* context, Start&& start) {
    Completion done;
    start(&done);
    while (!done.done) g_main_context_iteration(context, TRUE);
    return GRef<GAsyncResult>(done.result);
  }

  static void ask_to_unlock(GMainContext* context) {
    GError* error = nullptr;
    auto opened = finish_of(context, [](Completion* c) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &on_complete, c);
    });
    GRef<SecretService> service(secret_service_open_finish(opened.get(), &error));
    g_clear_error(&error);
    if (!service) return;
    auto alias = finish_of(context, [&](Completion* c) {
      secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                  &on_complete, c);
    });
    GRef<SecretCollection> collection(secret_collection_for_alias_finish(alias.get(), &error));
    g_clear_error(&error);
    // Someone may have unlocked it meanwhile: then there is nothing to ask.
    if (!collection || !secret_collection_get_locked(collection.get())) return;
    GList* objects = g_list_append(nullptr, collection.get());
    auto unlocked = finish_of(context, [&](Completion* c) {
      secret_service_unlock(service.get(), objects, nullptr, &on_complete, c);
    });
    g_list_free(objects);
    GList* list = nullptr;
    secret_service_unlock_finish(service.get(), unlocked.get(), &list, &error);
    g_list_free_full(list, g_object_unref);
    g_clear_error(&error);
  }

  std::mutex mutex_;
  std::condition_variable landed_;
  bool flying_ = false;
  std::uint64_t landings_ = 0;
};

// A private main context, current on this thread while the object lives, with one
// deadline for every call made through it.
class KeyringSession {
 public:
  KeyringSession() : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    deadline_ = add_timer(kKeyringTimeoutMs, &expired_);
  }
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  ~KeyringSession() {
    // The bus connection is shared with the rest of the program: released, never closed.
    service_.reset();
    connection_.reset();
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    // Let pending completions of the closed connection run while the context is current.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    if (!abandoned_) g_main_context_unref(context_);
  }

  GCancellable* cancellable() const { return cancellable_; }

  // A new limit for the calls from now on, unless the last one has passed already.
  void restart_deadline(guint ms) {
    if (expired_) return;
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    deadline_ = add_timer(ms, &expired_);
  }

  // Starts one call with (callback, data) and waits for it within the deadline;
  // null when the deadline passed first (the call is then cancelled).
  template <class Start>
  GRef<GAsyncResult> await(Start&& start) {
    if (expired_ || abandoned_) return nullptr;
    auto* c = new Completion;
    start(&on_complete, c);
    while (!c->done && !expired_) g_main_context_iteration(context_, TRUE);
    if (!c->done) {
      g_cancellable_cancel(cancellable_);
      bool grace_over = false;
      GSource* grace = add_timer(kCancelGraceMs, &grace_over);
      while (!c->done && !grace_over) g_main_context_iteration(context_, TRUE);
      g_source_destroy(grace);
      g_source_unref(grace);
      if (!c->done) {
        abandoned_ = true;  // c stays allocated for the straggling callback
        return nullptr;
      }
      g_object_unref(c->result);
      delete c;
      return nullptr;
    }
    GRef<GAsyncResult> result(c->result);
    delete c;
    return result;
  }

  // The user's session bus. Only an address that is already known is used, so
  // that nothing gets auto-launched; losing the bus later must not end the program.
  bool connect() {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!env || !*env) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!runtime || !*runtime) return false;
      std::error_code ec;
      if (!std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec)) return false;
    }
    auto done = await([&](GAsyncReadyCallback cb, gpointer data) {
      g_bus_get(G_BUS_TYPE_SESSION, cancellable_, cb, data);
    });
    if (!done) return false;
    GError* error = nullptr;
    connection_.reset(g_bus_get_finish(done.get(), &error));
    g_clear_error(&error);
    if (!connection_ || g_dbus_connection_is_closed(connection_.get())) return false;
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    return true;
  }

  // A Secret Service proxy of our own (not the shared one, which would outlive a
  // change of session) with a transfer session open; opening one never prompts.
  bool open_service() {
    auto done = await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable_, cb, data);
    });
    if (!done) return false;
    GError* error = nullptr;
    service_.reset(secret_service_open_finish(done.get(), &error));
    g_clear_error(&error);
    return service_ != nullptr;
  }

  // The default collection (null when there is none); none when the lookup failed.
  std::optional<GRef<SecretCollection>> default_collection() {
    auto alias = await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_collection_for_alias(service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable_, cb,
                                  data);
    });
    if (!alias) return std::nullopt;
    GError* error = nullptr;
    GRef<SecretCollection> collection(secret_collection_for_alias_finish(alias.get(), &error));
    g_clear_error(&error);
    return collection;
  }

  // Whether the default collection is locked (false when there is none);
  // nothing when the keyring did not say.
  std::optional<bool> default_collection_locked() {
    auto collection = default_collection();
    if (!collection) return std::nullopt;
    return *collection && secret_collection_get_locked(collection->get());
  }

  // Unlocks the default collection when it is locked, through the process's
  // one unlock (which shows the desktop's unlock prompt), waiting for the
  // person's answer up to unlock_wait(). A wait that ends leaves the prompt up
  // for the person. Keys when the collection is unlocked (or there is none).
  KeyringAnswer unlock_default_collection() {
    auto locked = default_collection_locked();
    if (!locked) return KeyringAnswer::Failed;
    if (!*locked) return KeyringAnswer::Keys;
    UnlockFlight::instance().join(connection_.get(), unlock_wait());
    // The keyring's own limit counts from here, not from before the person's answer.
    restart_deadline(kKeyringTimeoutMs);
    locked = default_collection_locked();
    if (!locked) return KeyringAnswer::Failed;
    return *locked ? KeyringAnswer::Locked : KeyringAnswer::Keys;
  }

  // The keys stored for this program in unlocked items. Locked items are skipped,
  // never unlocked. False when the search itself fails.
  bool find_keys(KeyList& out) {
    GHashTable* attributes = key_attributes();
    auto done = await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_search(service_.get(), &kKeySchema, attributes, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                            cancellable_, cb, data);
    });
    g_hash_table_unref(attributes);
    if (!done) return false;
    GError* error = nullptr;
    GList* items = secret_service_search_finish(service_.get(), done.get(), &error);
    bool ok = error == nullptr;
    g_clear_error(&error);
    for (GList* l = items; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      if (auto key = decode_key(value)) out.keys.push_back(*key);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return ok;
  }

  // Stores a new key in the default collection, only when that collection exists
  // and is unlocked already: creating or unlocking one would prompt.
  bool store_key(const Key& key) {
    auto collection = default_collection();
    if (!collection || !*collection || secret_collection_get_locked(collection->get())) return false;

    char hex[kKeyBytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
    SecretValue* value = secret_value_new(hex, kKeyBytes * 2, "text/plain");
    sodium_memzero(hex, sizeof hex);
    GHashTable* attributes = key_attributes();
    auto done = await([&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_store(service_.get(), &kKeySchema, attributes, SECRET_COLLECTION_DEFAULT,
                           "Quenda Tessil token key", value, cancellable_, cb, data);
    });
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (!done) return false;
    GError* error = nullptr;
    gboolean stored = secret_service_store_finish(service_.get(), done.get(), &error);
    g_clear_error(&error);
    return stored;
  }

 private:
  GSource* add_timer(guint ms, bool* flag) {
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(source, on_deadline, flag, nullptr);
    g_source_attach(source, context_);
    return source;
  }

  static GHashTable* key_attributes() {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>("quenda-tessil"));
    return attributes;
  }

  static std::optional<Key> decode_key(SecretValue* value) {
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    if (!text || length != kKeyBytes * 2) return std::nullopt;
    Key key{};
    std::size_t written = 0;
    if (sodium_hex2bin(key.data(), key.size(), text, length, nullptr, &written, nullptr) != 0 ||
        written != key.size())
      return std::nullopt;
    return key;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  bool expired_ = false;
  bool abandoned_ = false;
  GRef<GDBusConnection> connection_;
  GRef<SecretService> service_;
};

// The user's keys; with `create`, a fresh key is stored first when there is none.
KeyringAnswer keyring_keys(KeyList& keys, bool create, KeyringUnlock unlock) {
  KeyringSession session;
  if (!session.connect() || !session.open_service()) return KeyringAnswer::Failed;
  if (unlock == KeyringUnlock::Prompt) {
    if (auto unlocked = session.unlock_default_collection(); unlocked != KeyringAnswer::Keys) return unlocked;
  }
  if (!session.find_keys(keys)) return KeyringAnswer::Failed;
  if (!keys.keys.empty()) return KeyringAnswer::Keys;
  // No key can be read: a locked collection may hold ours, and takes a new one
  // only once it is unlocked.
  auto locked = session.default_collection_locked();
  if (!locked) return KeyringAnswer::Failed;
  if (*locked) return KeyringAnswer::Locked;
  if (!create) return KeyringAnswer::Keys;
  Key fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  bool stored = session.store_key(fresh);
  sodium_memzero(fresh.data(), fresh.size());
  // Read back what the keyring holds, so that the key used is one that will be found again.
  if (!stored || !session.find_keys(keys) || keys.keys.empty()) return KeyringAnswer::Failed;
  return KeyringAnswer::Keys;
}

// The failure text of an answer that brought no usable key.
ErrorText keyring_failure(KeyringAnswer answer, std::string_view failed) {
  return ErrorText{std::string(answer == KeyringAnswer::Locked ? kKeyringLockedText : failed)};
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TextResult<std::string> seal(std::string_view plain, std::string_view origin, KeyringUnlock unlock) {
  KeyList keys;
  if (auto answer = keyring_keys(keys, true, unlock); answer != KeyringAnswer::Keys)
    return keyring_failure(answer, kProtectFailed);
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  dst[0] = kFormat;
  randombytes_buf(dst + 1, kNonceBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(dst + 1 + kNonceBytes, &written, bytes_of(plain), plain.size(),
                                                 bytes_of(origin), origin.size(), nullptr, dst + 1,
                                                 keys.keys.front().data()) != 0)
    return ErrorText{std::string(kProtectFailed)};
  out.resize(1 + kNonceBytes + written);
  return text_value(std::move(out));
}

TextResult<std::string> open_sealed(std::string_view sealed, std::string_view origin, KeyringUnlock unlock) {
  if (sealed.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(sealed[0]) != kFormat)
    return ErrorText{std::string(kUnprotectFailed)};
  KeyList keys;
  if (auto answer = keyring_keys(keys, false, unlock); answer != KeyringAnswer::Keys)
    return keyring_failure(answer, kUnprotectFailed);
  const auto* nonce = bytes_of(sealed) + 1;
  std::string_view cipher = sealed.substr(1 + kNonceBytes);
  std::string plain(cipher.size() - kTagBytes, '\0');
  for (const Key& key : keys.keys) {
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &written, nullptr,
                                                   bytes_of(cipher), cipher.size(), bytes_of(origin), origin.size(),
                                                   nonce, key.data()) == 0) {
      plain.resize(written);
      return text_value(std::move(plain));
    }
  }
  sodium_memzero(plain.data(), plain.size());
  return ErrorText{std::string(kUnprotectFailed)};
}

}  // namespace

TextResult<std::string> protect_token(std::string_view data, std::string_view entropy, Protection direction,
                                      KeyringUnlock unlock) {
  if (sodium_init() < 0) {
    return ErrorText{std::string(direction == Protection::Protect ? kProtectFailed : kUnprotectFailed)};
  }
  return direction == Protection::Protect ? seal(data, entropy, unlock) : open_sealed(data, entropy, unlock);
}

}  // namespace tessil
