// The control step's choice of what to install, fed the service's control answer
// as the step decodes it: a live website command or the offered release, the
// rollback that must be retained, the pending transaction and the quarantined
// release on disk, and the order of versions that decides whether an offer is newer.
//
// Input: the control answer's JSON text, then (read from the end) three bytes of
// local state: the transaction on disk (none, or one of its phases), the
// quarantined release (none, the offered one, the command's target or the running
// one) and the retained rollback (the command's target, the running release or
// another).

#include "scratch_folder.h"
#include "service/json/document.h"
#include "service/model/lease.h"
#include "update/control_task.h"
#include "update/installer_cache.h"
#include "update/recovery_records.h"
#include "update/release.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tessil;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

const TessilReleaseIdentity kOther{"1.30.0", std::string(40, 'a')};

Package package_of(const TessilReleaseIdentity& release) { return Package{release, "signature", 1}; }

// The order of versions: a strict order, and only between semantic versions.
void check_version_order(const std::vector<std::string>& versions) {
  for (const auto& a : versions) {
    check(!version_is_newer(a, a));
    for (const auto& b : versions) {
      if (!version_is_newer(a, b)) continue;
      check(is_semantic_version(a) && is_semantic_version(b));
      check(!version_is_newer(b, a));
      for (const auto& c : versions)
        if (version_is_newer(b, c)) check(version_is_newer(a, c));
    }
    // Distinct semantic versions are ordered, unless they differ only where the
    // order compares identifiers as numbers.
    for (const auto& b : versions) {
      if (a != b && is_semantic_version(a) && is_semantic_version(b) && a.find('+') == std::string::npos &&
          b.find('+') == std::string::npos)
        check(version_is_newer(a, b) || version_is_newer(b, a));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t phase_byte = in.ConsumeIntegral<std::uint8_t>() % 10;
  const std::uint8_t failed_byte = in.ConsumeIntegral<std::uint8_t>() % 4;
  const std::uint8_t rollback_byte = in.ConsumeIntegral<std::uint8_t>() % 3;
  const std::string text = in.ConsumeRemainingBytesAsString();

  auto decoded = decode_document_as<TessilControlResponse>(text);
  if (!decoded) return 0;
  const TessilControlResponse& response = *decoded;
  const TessilReleaseIdentity running = current_release_identity();
  const std::optional<TessilDesktopCommand> live = keep_live_command(response);

  const std::filesystem::path& dir = fuzz::scratch_folder("control-step").fresh();
  std::optional<TransactionPhase> phase;
  if (phase_byte > 0) {
    Transaction t;
    t.id = Uuid::new_v4();
    t.target = package_of(TessilReleaseIdentity{"1.35.3", std::string(40, 'b')});
    t.previous = package_of(running);
    t.phase = static_cast<TransactionPhase>(phase_byte - 1);
    t.executable = "/opt/quenda-tessil/quenda-tessil";
    t.acknowledged = true;
    if (save_transaction(transaction_path(dir), t) && load_transaction(transaction_path(dir))) phase = t.phase;
    check(phase.has_value());
  }
  Inventory inventory;
  inventory.last_good = package_of(running);
  if (failed_byte == 1 && response.available_release) inventory.failed = response.available_release;
  if (failed_byte == 2 && response.command) inventory.failed = response.command->target;
  if (failed_byte == 3) inventory.failed = running;
  if (inventory.failed && is_valid_release_identity(*inventory.failed)) {
    check(static_cast<bool>(save_inventory(dir, inventory)));
  } else {
    inventory.failed.reset();
    (void)save_inventory(dir, inventory);
  }
  const std::optional<TessilReleaseIdentity> failed = load_inventory(dir).failed;
  TessilReleaseIdentity rollback_release = rollback_byte == 1 ? running : kOther;
  if (rollback_byte == 0 && response.command) rollback_release = response.command->target;

  std::optional<IdleUpdateStatus> idle;
  int idle_reports = 0;
  auto chosen = choose_control_target(dir, response, rollback_release, [&](IdleUpdateStatus status) {
    idle = status;
    ++idle_reports;
  });

  const bool pending = phase && is_pending(*phase);
  if (live) {
    // A live command: both times read, and the answer was given before it expired.
    check(rfc3339_earlier(response.server_time, live->expires_at));
    // The same answer still holds it, and it replaces a transaction prepared by the step itself.
    check(command_still_valid(response, live->request_id, live->target));
    Transaction prepared;
    prepared.phase = TransactionPhase::Prepared;
    check(website_command_supersedes(prepared, response));
  }

  if (!chosen) {
    const std::string& message = chosen.error().message;
    if (message == kRollbackNotRetained) {
      check(live && live->kind == CommandKind::Rollback && live->target != rollback_release);
      check(idle_reports == 0);
    } else {
      check(message == kReleaseQuarantined);
      // Only an offer is quarantined, never a website command's target.
      check(!live && response.available_release && failed == response.available_release);
      check(idle_reports == 1);
    }
  } else if (const auto& target = *chosen) {
    check(!pending && idle_reports == 0);
    check(target->website == live.has_value());
    if (live) {
      check(target->release == live->target && target->request_id == live->request_id);
      check(target->rollback == (live->kind == CommandKind::Rollback));
      if (target->rollback) check(target->release == rollback_release);
      else check(version_is_newer(target->release.version, running.version));
    } else {
      check(response.available_release && target->release == *response.available_release);
      check(!target->rollback && !target->request_id);
      check(version_is_newer(target->release.version, running.version));
      check(failed != target->release);
    }
  } else {
    // Nothing to install: a pending transaction (then no status at all), a
    // command or offer that is not newer, or none.
    if (pending) {
      check(idle_reports == 0);
    } else {
      check(idle_reports == 1);
      const IdleUpdateStatus expected = phase == TransactionPhase::Recovered ? IdleUpdateStatus::Recovered
                                        : phase == TransactionPhase::Failed  ? IdleUpdateStatus::Failed
                                                                             : IdleUpdateStatus::Current;
      check(idle == expected);
      const std::optional<TessilReleaseIdentity> offered = live ? std::optional(live->target) : response.available_release;
      check(!offered || !version_is_newer(offered->version, running.version));
      check(!(live && live->kind == CommandKind::Rollback));
    }
  }

  std::vector<std::string> versions{running.version, rollback_release.version};
  if (response.available_release) versions.push_back(response.available_release->version);
  if (response.command) versions.push_back(response.command->target.version);
  check_version_order(versions);
  return 0;
}
