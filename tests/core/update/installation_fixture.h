#pragma once

// Stand-in installers and programs for the helper's steps: signed shell
// scripts that install a shell-script "program" into the install directory,
// and programs that answer (or fail to answer) readiness like the real one.

#include "core/update/update_fixture.h"
#include "support/minisign_tool.h"
#include "update/helper.h"
#include "update/installation.h"
#include "update/platform.h"

#include <fstream>

namespace tessil::test {

class InstallFixture : public UpdateDirFixture {
 protected:
  void SetUp() override {
    UpdateDirFixture::SetUp();
    key_.emplace(root_ / "key");
    std::filesystem::create_directories(data_dir_);
    install_dir_ = root_ / "install dir";
    context_.data_dir = data_dir_;
    context_.public_key = key_->public_key_base64();
    context_.timings = fast_timings();
  }

  void TearDown() override {
    if (context_.child) context_.child->kill_tree();
    UpdateDirFixture::TearDown();
  }

  static RecoveryTimings fast_timings() {
    using std::chrono::milliseconds;
    RecoveryTimings t;
    t.previous_exit = milliseconds(3'000);
    t.lock_wait = milliseconds(1'000);
    t.lock_retry = milliseconds(10);
    t.installer_limit = milliseconds(1'500);
    t.installer_poll = milliseconds(10);
    // The stand-in program is a shell loop that starts processes for every record;
    // on a loaded machine it can pause for a second, so the readiness windows leave room.
    t.readiness_limit = milliseconds(6'000);
    t.readiness_poll = milliseconds(50);
    t.ready_streak = milliseconds(3'000);
    t.serial_stall = milliseconds(1'500);
    return t;
  }

  // A program that writes health records every 20 ms. `ready` is "true" or
  // "false"; `attempt` overrides the transaction id it reports; `records` caps
  // how many it writes before it only sleeps; `then` runs after the cap.
  std::string program(const TessilReleaseIdentity& release, const std::string& ready = "true",
                      const std::string& attempt = "$2", int records = 1'000'000,
                      const std::string& then = "sleep 60") const {
    std::string rec = (data_dir_ / "recovery").string();
    return "n=0\n"
           "echo \"$@\" > \"" + (root_ / "relaunch-args").string() + "\"\n"
           "while [ $n -lt " + std::to_string(records) + " ]; do\n"
           "  n=$((n+1))\n"
           "  printf '{\"attempt\":\"%s\",\"release\":{\"version\":\"" + release.version +
           "\",\"source_sha\":\"" + release.source_sha + "\"},\"serial\":%d,\"ready\":" + ready +
           ",\"deliberate_exit\":false}' \"" + attempt + "\" $n > \"" + rec + "/.tmpP$$\"\n"
           "  mv \"" + rec + "/.tmpP$$\" \"" + rec + "/health.json\"\n"
           "  sleep 0.02\n"
           "done\n" + then + "\n";
  }

  // A retained, signed installer of `release` that logs its arguments and
  // installs `program_body` as the program, then exits with `code`.
  Package retain(const TessilReleaseIdentity& release, const std::string& program_body, int code = 0,
                 const std::string& before_exit = "") {
    std::string body =
        "log=\"" + (root_ / "installer-log").string() + "\"\n"
        "printf '%s|' \"$@\" >> \"$log\"; echo >> \"$log\"\n"
        "for a in \"$@\"; do case \"$a\" in /D=*) dir=\"${a#/D=}\";; esac; done\n"
        "mkdir -p \"$dir\"\n"
        "cat > \"$dir/quenda-tessil\" <<'PROGRAM'\n#!/bin/sh\n" + program_body + "\nPROGRAM\n"
        "chmod 755 \"$dir/quenda-tessil\"\n" + before_exit + "\nexit " + std::to_string(code) + "\n";
    std::string installer = "#!/bin/sh\n" + body;
    auto path = retained_installer_path(data_dir_, release);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << installer;
    std::string signature = key_->sign_bytes(installer, "version:" + release.version);
    return Package{release, base64(signature), installer.size()};
  }

  Transaction prepared(const Package& target, const Package& previous) const {
    Transaction t = transaction(TransactionPhase::Prepared);
    t.target = target;
    t.previous = previous;
    t.executable = install_dir_ / "quenda-tessil";
    return t;
  }

  std::vector<std::string> installer_runs() const {
    std::vector<std::string> runs;
    std::ifstream in(root_ / "installer-log");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  static TessilReleaseIdentity release(std::string version, char digit) {
    return TessilReleaseIdentity{std::move(version), std::string(40, digit)};
  }

  std::optional<MinisignKey> key_;
  std::filesystem::path install_dir_;
  HelperContext context_;
};

}  // namespace tessil::test
