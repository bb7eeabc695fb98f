#include "update/control_task.h"

#include "core/update/installation_fixture.h"
#include "desktop/app_handle.h"
#include "desktop/async_runtime.h"
#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/update_requests.h"
#include "support/test_service.h"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <future>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
using P = TransactionPhase;

class ControlTaskTest : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    controller_.emplace(new_controller(data_dir_, true, runtime_.executor()));
  }
  void TearDown() override {
    runtime_.shutdown();
    InstallFixture::TearDown();
  }

  ControlContext context() {
    UpdateService service{*Url::parse(service_.origin())};
    service.public_key = key_->public_key_base64();
    service.connect_timeout = 2s;
    service.total_timeout = 5s;
    return ControlContext{.service = std::move(service),
                          .data_dir = data_dir_,
                          .installation_id = Uuid::new_v4(),
                          .launch_helper = [this](const std::filesystem::path&) -> UpdateResult<void> {
                            ++launches_;
                            return {};
                          },
                          .interval = 60s};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto outcome = done.get_future();
    boost::asio::co_spawn(runtime_.executor(), std::move(task),
                          [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
    EXPECT_EQ(outcome.wait_for(20s), std::future_status::ready);
    return outcome.get();
  }

  TestService service_;
  AsyncRuntime runtime_{2};
  std::optional<Controller> controller_;
  std::atomic<int> launches_{0};
};

TEST_F(ControlTaskTest, RejectedReportCancelsAPreparedTransaction) {
  // Without a saved connection no report can be made: the service would
  // refuse it, and a prepared transaction is given up.
  Transaction t = prepared(package("1.36.0", 'b'), package("1.35.2", 'a'));
  save(t);
  ControlCache cache;
  auto step = run(run_control_step(context(), *controller_, cache, true));
  ASSERT_FALSE(step);
  EXPECT_EQ(load()->phase, P::Cancelled);
  DesktopState state = desktop_state(*controller_);
  EXPECT_EQ(state.update.status, UpdateStatus::Failed);
  EXPECT_EQ(state.update.error, std::string(kControlRequestRejected));
  EXPECT_EQ(launches_, 0);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ControlTaskTest, RejectedReportLeavesAnInstallationUnderWayAlone) {
  Transaction t = prepared(package("1.36.0", 'b'), package("1.35.2", 'a'));
  t.phase = P::Installing;
  save(t);
  ControlCache cache;
  auto step = run(run_control_step(context(), *controller_, cache, true));
  ASSERT_FALSE(step);
  EXPECT_EQ(load()->phase, P::Installing);
  // The task's failure handling shows nothing while the helper works.
  auto before = desktop_state(*controller_).update;
  handle_control_failure(context(), *controller_, step.error());
  EXPECT_EQ(desktop_state(*controller_).update, before);
  EXPECT_TRUE(desktop_state(*controller_).event_protected);
}

TEST_F(ControlTaskTest, TaskEndsWhenTheQueueCloses) {
  UpdateRequestQueue queue(runtime_.executor());
  auto receiver = queue.take_receiver();
  ASSERT_TRUE(receiver);
  std::promise<void> ended;
  auto done = ended.get_future();
  boost::asio::co_spawn(runtime_.executor(), run_control_loop(context(), *controller_, std::move(*receiver), 0ms),
                        [&ended](std::exception_ptr) { ended.set_value(); });
  // The first tick runs a step at once; it fails without a connection.
  auto failed = [&] { return desktop_state(*controller_).update.status == UpdateStatus::Failed; };
  ASSERT_TRUE(eventually(failed));
  queue.close();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tessil::test
