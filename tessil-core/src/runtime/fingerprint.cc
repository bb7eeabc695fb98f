#include "runtime/fingerprint.h"

#include "service/json/writer.h"
#include "service/model/configuration.h"
#include "service/model/snapshot.h"

#include <openssl/evp.h>

#include <memory>

namespace tessil {

namespace {

// The digest is looked up once: a lookup on every call costs more than hashing a
// small text.
const EVP_MD* sha256_digest() {
  static const EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

TessilError digest_failed() { return TessilError::json(ExternalError{"SHA-256 digest failed", nullptr}); }

// SHA-256 over a text handed over in pieces.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ && sha256_digest() && EVP_DigestInit_ex(context_.get(), sha256_digest(), nullptr) == 1;
  }

  void update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
  }

  Result<Fingerprint> finish() {
    Fingerprint digest{};
    unsigned int size = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(context_.get(), digest.data(), &size) == 1 && size == digest.size();
    // Fails only when the library cannot allocate.
    if (!ok_) return digest_failed();
    return digest;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
  bool ok_ = false;
};

const TessilBinding* find_binding(const TessilConfiguration& configuration, const TessilSnapshot& snapshot) {
  for (const TessilEventScope& scope : configuration.scopes) {
    if (scope.source_event_key != snapshot.source_event_key) continue;
    // Only the first scope with the key counts.
    for (const TessilBinding& binding : scope.bindings)
      if (binding.native_run_id == snapshot.native_run_id) return &binding;
    return nullptr;
  }
  return nullptr;
}

// The fingerprint document, its members and theirs in ascending byte order of keys.
void write_fingerprint_text(const TessilSnapshot& snapshot, const TessilConfiguration& configuration,
                            TextChunks& chunks) {
  std::string& out = chunks.text();
  out.append(configuration.apply_timing ? R"({"apply_timing":true,"binding":)" : R"({"apply_timing":false,"binding":)");
  if (const TessilBinding* binding = find_binding(configuration, snapshot)) {
    out.append(R"({"kind":)");
    append_json_string(out, session_kind_name(binding->kind));
    out.append(R"(,"native_run_id":)");
    append_json_integer(out, binding->native_run_id);
    out.append(binding->paused ? R"(,"paused":true,"session_id":)" : R"(,"paused":false,"session_id":)");
    append_json_string(out, binding->session_id);
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.append(R"(,"observation":)");
  write_tessil_snapshot_value(snapshot, StampMembers::LeftOut, chunks);
  out.append(R"(,"rescan_revision":)");
  append_json_integer(out, configuration.rescan_revision);
  out.push_back('}');
  chunks.flush();
}

}  // namespace

Result<Fingerprint> sha256(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

Result<std::string> snapshot_fingerprint_text(const TessilSnapshot& snapshot,
                                              const TessilConfiguration& configuration) {
  std::string text;
  TextChunks chunks(text);
  write_fingerprint_text(snapshot, configuration, chunks);
  return text;
}

Result<Fingerprint> snapshot_fingerprint(const TessilSnapshot& snapshot, const TessilConfiguration& configuration) {
  // The text is hashed as it is written, through one buffer of a few pieces.
  constexpr std::size_t kChunk = 64 * 1024;
  Sha256 digest;
  std::string buffer;
  buffer.reserve(kChunk + 4096);
  TextChunks chunks(buffer, [&](std::string_view piece) { digest.update(piece); }, kChunk);
  write_fingerprint_text(snapshot, configuration, chunks);
  return digest.finish();
}

}  // namespace tessil
