#include "ui_interface/link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core_main/core_main.hpp"
#include "fake_ipc_server.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "tests/src/ui_interface/ui_fixture.hpp"
#include "ui_cm_interface/connection_manager.hpp"

namespace marivolte::ui_interface::test {
namespace {

namespace asio = boost::asio;
namespace data = ipc::data;
using kmr_common::config::Config;

// A link on the test's own runtime, records, cache, queue and clock.
class LinkTest : public UiFixture {
 protected:
  void start_link(bool as_cm = false) {
    LinkDeps d;
    d.cache = &cache_;
    d.records = &records_;
    d.queue = &queue_;
    d.timers = &timers_;
    d.started_as_cm = as_cm;
    d.terminate_app = [this] { ++terminated_; };
    asio::co_spawn(ctx_, start_ipc_client_for_main(d), asio::detached);
  }
  // Runs the link's runtime until pred holds (bounded in real time).
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds max = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + max;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ctx_.restart();
      ctx_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void advance(std::chrono::milliseconds d) {
    timers_.advance(d);
    ctx_.restart();
    ctx_.poll();
  }
  std::string status() const { return connect_status_json(records_.status(), records_.nothing_to_capture()); }

  asio::io_context ctx_;
  kmr_common::ManualTimers timers_;
  OptionCache cache_{{{"local", "1"}}};
  LinkRecords records_;
  LinkQueue queue_;
  int terminated_ = 0;
};

TEST_F(LinkTest, WithoutServerThenAServerStarts) {
  EXPECT_EQ(status(), R"({"status_num":0,"mouse_time":0,"video_conn_count":0})");
  start_link();
  ASSERT_TRUE(run_until([&] { return records_.status().status_num == -1; }));
  EXPECT_EQ(status(), R"({"status_num":-1,"mouse_time":0,"video_conn_count":0})");
  EXPECT_FALSE(cache_.synced());
  EXPECT_EQ(cache_.get("local"), "1");
  ASSERT_TRUE(run_until([&] { return timers_.pending() == 1; }));  // the pause before the next attempt

  Config::set_option("from-server", "yes");
  Config::set_option("temporary-password", "");
  ASSERT_GT(spawn_main_server(), 0);
  const auto started = std::chrono::steady_clock::now();
  advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(run_until([&] { return cache_.synced() && !records_.temporary_password().empty(); },
                        std::chrono::milliseconds(2000)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const int32_t s = records_.status().status_num;
  EXPECT_TRUE(s == 0 || s == 1) << status();
  EXPECT_EQ(cache_.get("from-server"), "yes");
  EXPECT_EQ(cache_.get("local"), "");  // replaced by the server's map
  EXPECT_EQ(terminated_, 0);
}

// A scripted server: its answers to the seven questions of tick n (counted by
// the status questions, which come first in every tick).
struct Script {
  std::mutex mu;
  int tick = 0;
  std::function<int64_t(int)> online = [](int) { return 0; };
  std::function<uint64_t(int)> video = [](int) { return 0; };
  std::function<std::optional<bool>(int)> modify = [](int) { return std::nullopt; };
  std::function<bool(int)> blind = [](int) { return false; };
  int64_t mouse = 0;
  std::optional<ipc::Data> answer(const ipc::Data& d) {
    std::lock_guard lock(mu);
    if (std::holds_alternative<data::OnlineStatus>(d))
      return ipc::Data{data::OnlineStatus{std::pair{online(++tick), true}}};
    if (std::holds_alternative<data::Options>(d)) return ipc::Data{data::Options{OptionMap{{"s", "1"}}}};
    if (std::holds_alternative<data::VideoConnCount>(d)) return ipc::Data{data::VideoConnCount{video(tick)}};
    if (std::holds_alternative<data::ControlPermissionsRemoteModify>(d))
      return ipc::Data{data::ControlPermissionsRemoteModify{modify(tick)}};
    if (std::holds_alternative<data::MouseMoveTime>(d)) return ipc::Data{data::MouseMoveTime{mouse}};
    if (auto* c = std::get_if<data::Config>(&d); c && c->name == "temporary-password")
      return ipc::Data{data::Config{"temporary-password", std::string("tmp-pw")}};
    if (auto* c = std::get_if<data::Config>(&d); c && c->name == "nothing-to-capture")
      return ipc::Data{data::Config{"nothing-to-capture", std::string(blind(tick) ? "Y" : "N")}};
    return std::nullopt;
  }
};

TEST_F(LinkTest, AnswersFillTheRecords) {
  Script script;
  script.online = [](int tick) { return tick <= 2 ? 123456 : 0; };
  script.video = [](int tick) { return tick <= 2 ? 2u : 5u; };
  script.modify = [](int tick) { return tick <= 2 ? std::optional<bool>(true) : std::nullopt; };
  // A server without a display says so until it finds one.
  script.blind = [](int tick) { return tick <= 2; };
  script.mouse = 777;
  // Queued before any connection: sent after the first connect.
  queue_.push(ipc::Data{data::MouseMoveTime{0}});
  auto server = std::make_unique<marivolte::testing::FakeIpcServer>(
      kmr_common::config::ConfigPaths::ipc_path(""), [&](const ipc::Data& d) { return script.answer(d); });
  ASSERT_TRUE(server->listening());
  start_link();
  ASSERT_TRUE(run_until([&] { return records_.status().status_num == 1 && records_.remote_modify() == true; }));
  // The count answer came after the status answer: it shows with the next one.
  EXPECT_EQ(status(), R"({"status_num":1,"mouse_time":777,"video_conn_count":0,"nothing_to_capture":true})");
  EXPECT_EQ(records_.temporary_password(), "tmp-pw");
  EXPECT_EQ(cache_.get("s"), "1");
  advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(run_until([&] { return records_.status().video_conn_count == 2; }));
  EXPECT_EQ(status(), R"({"status_num":1,"mouse_time":777,"video_conn_count":2,"nothing_to_capture":true})");

  advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(run_until([&] { return !records_.remote_modify().has_value(); }));
  EXPECT_EQ(status(), R"({"status_num":0,"mouse_time":777,"video_conn_count":2})");

  // The server goes: the main window only shows -1.
  server.reset();
  ASSERT_TRUE(run_until([&] { return records_.status().status_num == -1; }));
  EXPECT_EQ(status(), R"({"status_num":-1,"mouse_time":777,"video_conn_count":5})");
  EXPECT_EQ(terminated_, 0);
}

TEST_F(LinkTest, AConnectionManagerLinkEndsTheAppWhenTheServerGoes) {
  Script script;
  auto server = std::make_unique<marivolte::testing::FakeIpcServer>(
      kmr_common::config::ConfigPaths::ipc_path(""), [&](const ipc::Data& d) { return script.answer(d); });
  start_link(true);
  ASSERT_TRUE(run_until([&] { return cache_.synced(); }));
  server.reset();
  ASSERT_TRUE(run_until([&] { return terminated_ == 1; }));
}

TEST_F(LinkTest, AConnectionManagerProcessExitsWhenItsServerDies) {
  pid_t server = spawn_main_server();
  ASSERT_GT(server, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t cm = ::fork();
  if (cm == 0) {
    ::close(ready[0]);
    // "--cm" hands the link's end to the connection manager, whose quit ends the process.
    ui_cm_interface::ConnectionManager::process().set_quit_hook([] { std::_Exit(42); });
    core_main::CoreMainEnv env;
    env.args = {"--cm"};
    std::ostringstream out;
    env.out = &out;
    env.err = &out;
    auto r = core_main::core_main(env);
    if (!r.ok()) std::_Exit(2);
    if (!eventually([] { return option_synced(); })) std::_Exit(3);
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    ::poll(nullptr, 0, 20000);  // the UI would run here
    std::_Exit(4);
  }
  children_.push_back(cm);
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  stop(server);
  EXPECT_EQ(wait_exit(cm), 42);
}

TEST_F(LinkTest, OneShotRequestsOfTheMainWindow) {
  // Nothing listens: each gives its empty or local answer, none blocks for long.
  send_to_cm(ipc::Data{data::Theme{"dark"}});
  EXPECT_FALSE(main_set_permanent_password_with_result("Long-enough-pw-1"));
  ASSERT_TRUE(Config::set_unlock_pin("4321").ok());
  EXPECT_EQ(main_get_unlock_pin(), "4321");

  marivolte::testing::FakeIpcServer cm(kmr_common::config::ConfigPaths::ipc_path("_cm"),
                                       [](const ipc::Data&) { return std::optional<ipc::Data>(); });
  ASSERT_TRUE(cm.listening());
  send_to_cm(ipc::Data{data::Language{"de"}});
  ASSERT_TRUE(cm.wait_for(1));
  EXPECT_TRUE(std::holds_alternative<data::Language>(cm.received()[0]));

  pid_t server = spawn_main_server();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(ipc::set_unlock_pin("9876", false).ok());
  ASSERT_TRUE(Config::set_unlock_pin("1111").ok());
  EXPECT_EQ(main_get_unlock_pin(), "9876");
  EXPECT_EQ(Config::get_unlock_pin(), "9876");  // kept locally
  EXPECT_TRUE(main_set_permanent_password_with_result("Long-enough-pw-1"));
  kmr_common::config::builtin_settings_map().set("disable-change-permanent-password", "Y");
  EXPECT_FALSE(main_set_permanent_password_with_result("Another-long-pw-2"));
}

}  // namespace
}  // namespace marivolte::ui_interface::test
