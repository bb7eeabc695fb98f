// The program and its folders among other users of the same computer. It runs
// as an ordinary user here, as it does for the operator; the test, with the
// administrator's rights, plays the other users.

#include "desktop/settings.h"
#include "support/desktop_session.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include "builtin_service.h"
#include "desktop_program_fixture.h"
#include "x11_probe.h"

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Talvex Quenda Tessil 1.35.2";

class DataFolderTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    session_user_ = unprivileged_user();
    if (!session_user_) GTEST_SKIP() << "this system has no unprivileged account to run the program as";
    DesktopProgramTest::SetUp();
  }

  // A file or folder made for the program by the test, as the program's user made it.
  void hand_over(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), session_user_->uid, session_user_->gid), 0) << path;
  }
  void plant_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "half a record";
    for (fs::path part = path; part != session_->data_home() && part.has_parent_path(); part = part.parent_path()) {
      hand_over(part);
    }
  }
};

// Waits, at most `bound`, until `check` holds; the program tells nothing outside.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST_F(DataFolderTest, AFolderAnotherUserMadeFirstDoesNotStopTheStart) {
  // Without a session runtime directory, the place where a start looks for a
  // running instance must be one that no other user can take first. Another
  // user makes the folder a start would once have used in the temporary folder,
  // here one of this session's own (shared by every user, as /tmp is), so that
  // other runs of the suite on this computer never meet it.
  const fs::path temp = session_->root() / "shared-tmp";
  ASSERT_TRUE(fs::create_directory(temp));
  ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
  const std::map<std::string, std::string> in_temp{{"TMPDIR", temp.string()}};
  const fs::path taken = temp / ("com.talvex.quenda-tessil-" + std::to_string(session_user_->uid));
  ASSERT_TRUE(fs::create_directory(taken));
  ::chmod(taken.c_str(), 0700);

  auto first = session_->launch(program_, {}, in_temp, {"XDG_RUNTIME_DIR"});
  auto window = x11_->find_window(kTitle, 20s);
  ASSERT_TRUE(window.has_value()) << first->output();
  EXPECT_TRUE(first->running()) << first->output();

  // The guard still does its work: a second start hands over and ends.
  auto second = session_->launch(program_, {}, in_temp, {"XDG_RUNTIME_DIR"});
  EXPECT_EQ(second->wait_exit(15s), std::optional(0)) << second->output();
  EXPECT_TRUE(first->running());
}

TEST_F(DataFolderTest, WhatInterruptedWritesLeftIsGoneAfterAStart) {
  // A kill while the program wrote its files leaves their temporary files behind.
  const std::vector<fs::path> folders{data_dir(), data_dir() / "recovery", data_dir() / "diagnostics"};
  for (const auto& folder : folders) {
    plant_file(folder / ".tmpAbC123");
    plant_file(folder / ".tmp0zZ9y8");
    plant_file(folder / "notes.tmp");  // not a name the program gives
  }

  auto program = session_->launch(program_, {});
  ASSERT_TRUE(x11_->find_window(kTitle, 20s).has_value()) << program->output();
  const auto gone = [&] {
    for (const auto& folder : folders) {
      if (fs::exists(folder / ".tmpAbC123") || fs::exists(folder / ".tmp0zZ9y8")) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(gone, 10s));
  for (const auto& folder : folders) EXPECT_TRUE(fs::exists(folder / "notes.tmp")) << folder;
  EXPECT_TRUE(program->running()) << program->output();
}

TEST_F(DataFolderTest, EverythingTheProgramAndItsWebViewCreateIsPrivate) {
  TestService service{builtin_service_options()};
  serve_builtin_service(service);
  auto environment = builtin_service_environment(service, session_->root() / "service-roots.pem");
  // Pairs through the page's own command, so that every kind of file the
  // program keeps is written: settings, the sealed token, diagnostics, records.
  std::string script = R"js(
    window.tessilHost.invoke('tessil_save_connection', { request: { connection:
        { server: ORIGIN, host: '127.0.0.1', port: 50000, adapter: null }, token: TOKEN } })
      .then(() => console.log('PAIRING saved'), (e) => console.log('PAIRING refused ' + e));
  )js";
  script.replace(script.find("ORIGIN"), 6, boost::json::serialize(boost::json::value(std::string(builtin_service_origin()))));
  script.replace(script.find("TOKEN"), 5, "'" + std::string(64, 'c') + "'");
  std::ofstream(session_->root() / "pair.js") << script;
  environment.emplace("TESSIL_TEST_PAGE_SCRIPT", (session_->root() / "pair.js").string());

  auto program = session_->launch(program_, {}, environment);
  ASSERT_TRUE(program->wait_for_output("PAIRING saved", 30s)) << program->output();
  EXPECT_EQ(process_umask(program->pid()), std::optional<mode_t>(077));
  ASSERT_TRUE(wait_for_route(service, "POST", "/api/v1/tessil/diagnostics", 30s)) << program->output();
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / "recovery" / "installation.json"); }, 30s));
  auto window = x11_->find_window(kTitle, 10s);
  ASSERT_TRUE(window.has_value());
  x11_->request_close(*window);
  ASSERT_EQ(program->wait_exit(20s), std::optional(0)) << program->output();

  // Folders 0700, files 0600, and nothing any other user may so much as look into.
  std::size_t folders = 0, files = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    EXPECT_EQ(st.st_uid, session_user_->uid) << it->path();
    if (S_ISDIR(st.st_mode)) {
      ++folders;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << it->path();
    } else if (S_ISREG(st.st_mode)) {
      ++files;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << it->path();
    } else {
      EXPECT_EQ(st.st_mode & 077, 0u) << it->path();
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  // The walk saw the program's folders and the web view's.
  for (const char* made : {"recovery", "diagnostics", "webview", "webview-cache"}) {
    EXPECT_TRUE(fs::is_directory(data_dir() / made)) << made;
  }
  EXPECT_GT(files, 5u);
  std::cout << "looked at " << folders << " folders and " << files << " files\n";
}

}  // namespace
}  // namespace tessil::test
