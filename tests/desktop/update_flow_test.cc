// The whole update road on a temporary install, with the real programs under a
// private X display: version A learns of B from the service, downloads and
// checks B's installer, hands over to the recovery helper, which installs B,
// relaunches it and keeps it once it has stayed ready. Then a release C whose
// program never becomes ready is installed by B's helper and rolled back to B,
// once. The test build's waits are divided by kTimeDivisor.

#include "desktop/settings.h"
#include "support/desktop_session.h"
#include "support/minisign_tool.h"
#include "support/test_certificates.h"
#include "support/test_service.h"
#include "update/platform.h"
#include "update/recovery_records.h"
#include "update/release.h"
#include "service/url.h"
#include "base/version.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kTimeDivisor = 5;
constexpr const char* kFlowToken = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

// Saves a connection once, so that the control channel has a token to send.
// Relaunched programs inherit the script and find the connection saved.
constexpr const char* kSaveConnectionScript = R"js(
window.tessilHost.invoke('tessil_state', {}).then((state) => {
  if (state.connection) { console.log('UPDATE-FLOW connection kept'); return; }
  const request = { connection: { server: '@ORIGIN@', host: '127.0.0.1', port: 50000, adapter: null },
                    token: '@TOKEN@' };
  return window.tessilHost.invoke('tessil_save_connection', { request }).then(
    () => console.log('UPDATE-FLOW connection saved'),
    (e) => console.log('UPDATE-FLOW save refused ' + e));
});
)js";

// Installed as the program of release C: it starts, and never says it is ready.
constexpr const char* kNeverReadyProgram = "#!/bin/sh\nexec sleep 120\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool run_shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The processes whose executable lies under `folder` (deleted files included).
std::vector<pid_t> processes_running_from(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec) continue;
    if (exe.string().rfind(folder.string() + "/", 0) == 0) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// One release as the service offers it: its manifest and its signed installer.
struct OfferedRelease {
  TessilReleaseIdentity release;
  std::string installer;
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(TESSIL_DESKTOP_TEST_EXE) || !defined(TESSIL_DESKTOP_TEST_NEXT_EXE)
    GTEST_SKIP() << "the program's test builds are not configured";
#else
    program_a_ = TESSIL_DESKTOP_TEST_EXE;
    program_b_ = TESSIL_DESKTOP_TEST_NEXT_EXE;
#endif
    std::string error;
    session_ = DesktopSession::start(error);
    ASSERT_NE(session_, nullptr) << error;
    work_ = session_->root() / "update-flow";
    install_dir_ = session_->root() / "Quenda Tessil";
    fs::create_directories(work_);
    key_ = std::make_unique<MinisignKey>(work_ / "key");

    auto origin = Url::parse(builtin_service_origin());
    ASSERT_TRUE(origin.has_value());
    origin_ = std::string(builtin_service_origin());
    service_ = std::make_unique<TestService>(
        TestService::Options{.tls = true, .certificates = TestCertificates::make({std::string(origin->host())})});
    roots_ = work_ / "roots.pem";
    write_whole_file(roots_, service_->certificates().ca_pem);
    service_->on("POST", "/api/v1/tessil/control",
                 [this](const RecordedRequest&) { return ScriptedResponse::json(200, control_answer()); });
  }

  void TearDown() override {
    // The helper and the programs it relaunched are not our children; they
    // are found by where they run from, and go before the display does.
    for (const fs::path& folder : {install_dir_, data_dir()}) {
      for (pid_t pid : processes_running_from(folder)) ::kill(pid, SIGKILL);
    }
    if (!install_dir_.empty()) {
      poll_until([&] { return processes_running_from(install_dir_).empty(); }, 5s);
    }
    program_.reset();
    service_.reset();
    session_.reset();
  }

  fs::path data_dir() const { return session_ ? session_->data_home() / "com.talvex.quenda-tessil" : fs::path(); }

  // What a sign-in starts: the helper while an update is unfinished, the program otherwise.
  std::string signin_entry() const {
    return slurp(session_->root() / "config" / "autostart" / "com.talvex.quenda-tessil.desktop");
  }

  // The program's own file without its debugging sections, as a release ships it.
  fs::path shipped_copy(const fs::path& program, const std::string& name) {
    fs::path copy = work_ / name;
    EXPECT_TRUE(run_shell("strip --strip-debug -o " + shell_quote(copy.string()) + " " +
                          shell_quote(program.string())));
    return copy;
  }

  std::string pack_installer(const fs::path& program, const std::string& version) {
    fs::path packed = work_ / ("setup-" + version + ".run");
    EXPECT_TRUE(run_shell(shell_quote(TESSIL_SOURCE_DIR "/scripts/make-installer.sh") + " " +
                          shell_quote(program.string()) + " " + version + " " + shell_quote(packed.string())));
    return slurp(packed);
  }

  // Serves the release the way the service does, at the built-in origin.
  void publish(const OfferedRelease& offered) {
    const auto& release = offered.release;
    const std::string folder = "/assets/tessil/" + release.source_sha + "/";
    const std::string file = installer_file_name(release);
    std::string signature = base64(key_->sign_bytes(
        offered.installer, "timestamp:1765700000\tfile:" + file + "\tversion:" + release.version));
    boost::json::object platform{{"url", origin_ + folder + file}, {"signature", signature}};
    boost::json::object manifest{{"version", release.version},
                                 {"platforms", boost::json::object{{std::string(kReleasePlatformKey), platform}}}};
    service_->on("GET", folder + "release.json", ScriptedResponse::json(200, boost::json::serialize(manifest)));
    service_->on("GET", folder + file, ScriptedResponse{.status = 200, .body = offered.installer});
  }

  std::size_t downloads_of(const TessilReleaseIdentity& release) const {
    const std::string path = "/assets/tessil/" + release.source_sha + "/" + installer_file_name(release);
    std::size_t count = 0;
    for (const auto& request : service_->requests()) count += request.method == "GET" && request.path() == path;
    return count;
  }

  void offer(const TessilReleaseIdentity& release) {
    std::lock_guard lock(offer_mutex_);
    offered_ = release;
  }

  std::string control_answer() {
    std::lock_guard lock(offer_mutex_);
    boost::json::object answer{{"server_time", "2026-12-14T12:00:00Z"}, {"event_protection", "clear"}};
    if (offered_) {
      answer["available_release"] = {{"version", offered_->version}, {"source_sha", offered_->source_sha}};
    }
    return boost::json::serialize(answer);
  }

  // The reports the programs sent, oldest first.
  std::vector<boost::json::object> control_reports() const {
    std::vector<boost::json::object> reports;
    for (const auto& request : service_->requests()) {
      if (request.method != "POST" || request.path() != "/api/v1/tessil/control") continue;
      boost::system::error_code ec;
      auto body = boost::json::parse(request.body, ec);
      if (!ec && body.is_object() && body.as_object().contains("report")) {
        reports.push_back(body.at("report").as_object());
      }
    }
    return reports;
  }

  std::optional<Transaction> transaction() const {
    auto loaded = load_transaction(transaction_path(data_dir()));
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  std::map<std::string, std::string> program_environment() const {
    auto page_script = work_ / "save-connection.js";
    std::string script = kSaveConnectionScript;
    replace_all(script, "@ORIGIN@", origin_);
    replace_all(script, "@TOKEN@", kFlowToken);
    write_whole_file(page_script, script);
    return {{"TESSIL_TEST_SERVICE_ADDRESS", "127.0.0.1:" + std::to_string(service_->port())},
            {"TESSIL_TEST_SERVICE_ROOTS", roots_.string()},
            {"TESSIL_TEST_UPDATER_PUBLIC_KEY", key_->public_key_base64()},
            {"TESSIL_TEST_TIME_DIVISOR", std::to_string(kTimeDivisor)},
            {"TESSIL_TEST_PAGE_SCRIPT", page_script.string()}};
  }

  std::string diagnosis() const {
    std::string text = program_ ? program_->output() : std::string();
    auto t = transaction();
    text += "\ntransaction: " + (t ? std::string(transaction_phase_name(t->phase)) + " target " +
                                         t->target.release.version
                                   : std::string("none"));
    auto reports = control_reports();
    if (!reports.empty()) text += "\nlast report: " + boost::json::serialize(reports.back());
    return text;
  }

  std::string program_a_;
  std::string program_b_;
  std::unique_ptr<DesktopSession> session_;
  fs::path work_;
  fs::path install_dir_;
  fs::path roots_;
  std::string origin_;
  std::unique_ptr<MinisignKey> key_;
  std::unique_ptr<TestService> service_;
  std::unique_ptr<ChildProcess> program_;
  std::mutex offer_mutex_;
  std::optional<TessilReleaseIdentity> offered_;
};

bool reports_installed(const boost::json::object& report, const TessilReleaseIdentity& release) {
  const auto& installed = report.at("installed").as_object();
  return installed.at("version").as_string() == release.version &&
         installed.at("source_sha").as_string() == release.source_sha;
}

TEST_F(UpdateFlowTest, InstallsKeepsAndRollsBackOnce) {
  const TessilReleaseIdentity a{std::string(program_version()), std::string(program_source_sha())};
#ifdef TESSIL_TEST_NEXT_VERSION
  const TessilReleaseIdentity b{TESSIL_TEST_NEXT_VERSION, TESSIL_TEST_NEXT_SOURCE_SHA};
#else
  const TessilReleaseIdentity b;
#endif
  const TessilReleaseIdentity c{"1.35.9", std::string(40, 'c')};
  ASSERT_TRUE(version_is_newer(b.version, a.version));
  ASSERT_NE(b.source_sha, a.source_sha);

  const fs::path shipped_a = shipped_copy(program_a_, "quenda-tessil-a");
  const fs::path shipped_b = shipped_copy(program_b_, "quenda-tessil-b");
  const fs::path never_ready = work_ / "quenda-tessil-c";
  write_whole_file(never_ready, kNeverReadyProgram);
  const OfferedRelease release_a{a, pack_installer(shipped_a, a.version)};
  const OfferedRelease release_b{b, pack_installer(shipped_b, b.version)};
  const OfferedRelease release_c{c, pack_installer(never_ready, c.version)};
  for (const auto* offered : {&release_a, &release_b, &release_c}) {
    ASSERT_FALSE(offered->installer.empty());
    publish(*offered);
  }

  // Version A, installed with its own installer on a fresh install folder.
  const fs::path setup_a = work_ / ("setup-" + a.version + ".run");
  ASSERT_TRUE(run_shell("sh " + shell_quote(setup_a.string()) + " /S /D=" + shell_quote(install_dir_.string())));
  const fs::path installed = install_dir_ / "quenda-tessil";
  ASSERT_EQ(slurp(installed), slurp(shipped_a));

  offer(b);
  program_ = session_->launch(installed.string(), {}, program_environment());

  // A fetches B, hands over and exits; the helper installs B and keeps it
  // once it has stayed ready.
  const auto first_complete = [&] {
    auto t = transaction();
    return t && t->phase == TransactionPhase::Complete && t->target.release == b;
  };
  ASSERT_TRUE(poll_until(first_complete, 150s)) << diagnosis();
  EXPECT_EQ(program_->wait_exit(10s), std::optional(0)) << diagnosis();
  const Transaction kept = *transaction();
  EXPECT_EQ(kept.previous.release, a);
  EXPECT_FALSE(kept.recovery_attempted);
  EXPECT_EQ(kept.executable, installed);
  EXPECT_EQ(slurp(installed), slurp(shipped_b));
  Inventory inventory = load_inventory(data_dir());
  ASSERT_TRUE(inventory.last_good && inventory.rollback);
  EXPECT_EQ(inventory.last_good->release, b);
  EXPECT_EQ(inventory.rollback->release, a);
  EXPECT_FALSE(inventory.failed.has_value());
  auto health = load_health(health_path(data_dir()));
  ASSERT_TRUE(health) << diagnosis();
  EXPECT_EQ(health->attempt, kept.id);
  EXPECT_EQ(health->release, b);
  EXPECT_TRUE(health->ready);
  EXPECT_EQ(downloads_of(b), 1u);
  EXPECT_EQ(signin_entry(), os::autostart_entry_text({installed.string()}));

  // B is the program now running, and it says so to the service.
  EXPECT_FALSE(processes_running_from(install_dir_).empty());
  ASSERT_TRUE(poll_until(
      [&] {
        auto reports = control_reports();
        return !reports.empty() && reports_installed(reports.back(), b) &&
               reports.back().at("status").as_string() == "healthy";
      },
      60s))
      << diagnosis();

  // C is offered; its program never becomes ready, and B comes back.
  offer(c);
  const auto rolled_back = [&] {
    auto t = transaction();
    return t && t->id != kept.id && t->phase == TransactionPhase::Recovered;
  };
  ASSERT_TRUE(poll_until(rolled_back, 150s)) << diagnosis();
  const Transaction recovered = *transaction();
  EXPECT_EQ(recovered.target.release, c);
  EXPECT_EQ(recovered.previous.release, b);
  EXPECT_TRUE(recovered.recovery_attempted);
  EXPECT_EQ(slurp(installed), slurp(shipped_b));
  inventory = load_inventory(data_dir());
  ASSERT_TRUE(inventory.last_good && inventory.rollback);
  EXPECT_EQ(inventory.last_good->release, b);
  EXPECT_EQ(inventory.rollback->release, a);
  EXPECT_EQ(inventory.failed, std::optional(c));
  EXPECT_EQ(signin_entry(), os::autostart_entry_text({installed.string()}));

  // B runs again and reports C as failed; C stays quarantined while it is
  // still offered: no second download, no new transaction.
  const std::size_t reports_before = control_reports().size();
  ASSERT_TRUE(poll_until(
      [&] {
        auto reports = control_reports();
        if (reports.size() < reports_before + 3) return false;
        const auto& last = reports.back();
        return reports_installed(last, b) && last.at("failed_release").is_object() &&
               last.at("failed_release").as_object().at("version").as_string() == c.version;
      },
      60s))
      << diagnosis();
  // Its status leaves "reconnecting" within one control step: the first step
  // after the rollback may still come before B's first check, the next one
  // makes it, and the report after that says B came back. It stays so while
  // C is offered, and the service hears "recovered", never "reconnecting" again.
  const auto reports = control_reports();
  std::vector<std::string> statuses;
  for (std::size_t i = reports_before; i < reports.size(); ++i) {
    statuses.emplace_back(reports[i].at("status").as_string());
  }
  const auto first_recovered = std::find(statuses.begin(), statuses.end(), "recovered");
  EXPECT_LT(first_recovered - statuses.begin(), 3) << diagnosis();
  EXPECT_TRUE(std::all_of(first_recovered, statuses.end(), [](const std::string& s) { return s == "recovered"; }))
      << diagnosis();
  EXPECT_EQ(downloads_of(c), 1u);
  ASSERT_TRUE(transaction().has_value());
  EXPECT_EQ(transaction()->id, recovered.id);
  EXPECT_EQ(transaction()->phase, TransactionPhase::Recovered);
  EXPECT_FALSE(processes_running_from(install_dir_).empty());
}

}  // namespace
}  // namespace tessil::test
