// A recovery record as another process (or a damaged disk) left it: the first
// input byte chooses the record (transaction, health, inventory, installation
// identifier, intent marker, helper-ready), the rest is the file. The real reader
// loads it from the recovery folder; whatever loads must save with the real
// writer and load again unchanged, since the helper and the program hand these
// records back and forth.

#include "scratch_folder.h"
#include "update/recovery_records.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using tessil::UpdateResult;

constexpr std::array<std::string_view, 4> kReadFailures = {tessil::kRecordUnavailable, tessil::kRecordUnreadable,
                                                           tessil::kRecordTooLarge, tessil::kRecordInvalid};
const tessil::Uuid kTransactionId = *tessil::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out.flush()));
}

// A failed read says why in one of its four texts; a file over the cap is never parsed.
template <class T>
void check_read(const UpdateResult<T>& loaded, std::size_t size) {
  if (size > tessil::kMaxRecordBytes) check(!loaded && loaded.error().message == tessil::kRecordTooLarge);
  if (loaded) return;
  check(std::find(kReadFailures.begin(), kReadFailures.end(), loaded.error().message) != kReadFailures.end());
}

// Saved by `save` and loaded by `load`, the record is unchanged.
template <class T, class Save, class Load>
void check_saved_again(const T& record, Save save, Load load) {
  check(save(record).has_value());
  auto again = load();
  check(again && *again == record);
}

void fuzz_transaction(const fs::path& data_dir, std::string_view bytes) {
  const fs::path path = tessil::transaction_path(data_dir);
  write_file(path, bytes);
  auto loaded = tessil::load_transaction(path);
  check_read(loaded, bytes.size());
  if (!loaded) return;
  check_saved_again(
      *loaded, [&](const tessil::Transaction& t) { return tessil::save_transaction(path, t); },
      [&] { return tessil::load_transaction(path); });

  // The settings to restore carry the intent marker's request when the copy can hold it.
  check(tessil::save_flag_record(tessil::intent_marker_path(data_dir, loaded->id), false).has_value());
  const boost::json::value restored = tessil::restored_settings_value(data_dir, *loaded);
  if (loaded->settings.is_object() || loaded->settings.is_null()) {
    const auto* object = restored.if_object();
    check(object != nullptr && object->contains("collection_requested") && object->at("collection_requested") == false);
    // Every other member of the copy is kept.
    if (const auto* copy = loaded->settings.if_object()) check(object->size() >= copy->size());
  } else {
    check(restored == loaded->settings);
  }
  check(tessil::save_settings_value(data_dir / "settings.json", restored).has_value());
}

void fuzz_health(const fs::path& data_dir, std::string_view bytes) {
  const fs::path path = tessil::health_path(data_dir);
  write_file(path, bytes);
  auto loaded = tessil::load_health(path);
  check_read(loaded, bytes.size());
  if (!loaded) return;
  check_saved_again(
      *loaded, [&](const tessil::Health& h) { return tessil::save_health(path, h); },
      [&] { return tessil::load_health(path); });
}

void fuzz_inventory(const fs::path& data_dir, std::string_view bytes) {
  write_file(tessil::inventory_path(data_dir), bytes);
  // Never fails: whatever does not read is the empty inventory.
  const tessil::Inventory loaded = tessil::load_inventory(data_dir);
  check_saved_again(
      loaded, [&](const tessil::Inventory& i) { return tessil::save_inventory(data_dir, i); },
      [&] { return UpdateResult<tessil::Inventory>(tessil::load_inventory(data_dir)); });
}

void fuzz_installation(const fs::path& data_dir, std::string_view bytes) {
  const fs::path path = tessil::installation_path(data_dir);
  write_file(path, bytes);
  auto loaded = tessil::load_installation_record(path);
  check_read(loaded, bytes.size());
  if (!loaded) return;
  check_saved_again(
      *loaded, [&](const tessil::Uuid& id) { return tessil::save_installation_record(path, id); },
      [&] { return tessil::load_installation_record(path); });
}

void fuzz_flag(const fs::path& data_dir, std::string_view bytes) {
  const fs::path path = tessil::intent_marker_path(data_dir, kTransactionId);
  write_file(path, bytes);
  auto loaded = tessil::load_flag_record(path);
  check_read(loaded, bytes.size());
  if (!loaded) return;
  check_saved_again(
      *loaded, [&](bool flag) { return tessil::save_flag_record(path, flag); },
      [&] { return tessil::load_flag_record(path); });
}

void fuzz_helper_ready(const fs::path& data_dir, std::string_view bytes) {
  const fs::path path = tessil::helper_ready_path(data_dir);
  write_file(path, bytes);
  auto loaded = tessil::load_helper_ready(path);
  check_read(loaded, bytes.size());
  if (!loaded) return;
  check_saved_again(
      *loaded, [&](std::uint32_t pid) { return tessil::save_helper_ready(path, pid); },
      [&] { return tessil::load_helper_ready(path); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path& data_dir = fuzz::scratch_folder("tessil-recovery-fuzz").fresh();
  switch (data[0] % 6) {
    case 0:
      fuzz_transaction(data_dir, bytes);
      break;
    case 1:
      fuzz_health(data_dir, bytes);
      break;
    case 2:
      fuzz_inventory(data_dir, bytes);
      break;
    case 3:
      fuzz_installation(data_dir, bytes);
      break;
    case 4:
      fuzz_flag(data_dir, bytes);
      break;
    default:
      fuzz_helper_ready(data_dir, bytes);
      break;
  }
  return 0;
}
