#pragma once

// What every test of the real program starts from: the test build of the
// program, a private desktop session (X server, bus, unlocked keyring, its own
// home) and a probe of that session's X display.

#include "support/desktop_session.h"

#include <gtest/gtest.h>

#include "x11_probe.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace tessil::test {

class DesktopProgramTest : public ::testing::Test {
 protected:
  // Derived set-ups call this first and return when it skipped or failed.
  void SetUp() override {
#ifndef TESSIL_DESKTOP_TEST_EXE
    GTEST_SKIP() << "the program's test build is not configured";
#else
    program_ = TESSIL_DESKTOP_TEST_EXE;
#endif
    std::string error;
    session_ = DesktopSession::start(error, session_user_);
    ASSERT_NE(session_, nullptr) << error;
    x11_ = std::make_unique<X11Probe>(session_->display());
    ASSERT_TRUE(x11_->ok());
    // Another account may not reach the build tree (a clone in root's home); it runs its own copy.
    if (session_user_) {
      auto copy = session_->install_program(program_);
      ASSERT_TRUE(copy.has_value()) << "cannot copy " << program_ << " into the session";
      program_ = copy->string();
    }
  }

  void TearDown() override {
    x11_.reset();
    session_.reset();
  }

  bool set_up_stopped() const { return IsSkipped() || HasFatalFailure(); }

  std::filesystem::path data_dir() const { return session_->data_home() / "com.talvex.quenda-tessil"; }

  // The whole X display as a PNG under the artefact folder, at `relative` (without ".png").
  void capture_display(const std::filesystem::path& relative) {
#ifdef TESSIL_ARTIFACT_DIR
    auto file = std::filesystem::path(TESSIL_ARTIFACT_DIR) / relative;
    file += ".png";
    std::filesystem::create_directories(file.parent_path());
    auto shot = spawn_process({"/usr/bin/import", "-window", "root", file.string()}, session_->environment(),
                              session_->root());
    if (shot) shot->wait_exit(std::chrono::seconds(15));
#else
    (void)relative;
#endif
  }

  std::string program_;
  // Set before SetUp to run the session and the program as that account.
  std::optional<SessionUser> session_user_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<X11Probe> x11_;
};

// A file the program keeps; empty when it is missing, since the program may
// replace or remove its files while a test looks at them.
inline std::string read_program_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tessil::test
