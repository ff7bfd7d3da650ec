#include "core_main/core_main.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread_entries.hpp"
#include "core_main/entry.hpp"
#include "fake_ipc_server.hpp"
#include "ipc/connection.hpp"
#include "root_service/service_jobs.hpp"
#include "test_env.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace marivolte::core_main {
namespace {

namespace data = marivolte::ipc::data;
using marivolte::testing::FakeIpcServer;
using test::CoreMainFixture;

TEST(ConnectionLink, Forms) {
  using V = std::vector<std::string>;
  struct Case { V args; std::optional<std::string> link; };
  for (const Case& c : {
           Case{V{"--connect", "123456789", "--password", "abc", "--relay"},
                "veltrano://connect/123456789?password=abc&relay=true"},
           Case{V{"--connect", "123.veltrano"}, "veltrano://connect/123"},
           Case{V{"--get-id", "--connect", "1"}, "veltrano://connect/1"},
           Case{V{"--connect"}, std::nullopt},
           Case{V{"--file-transfer", "a", "--port-forward", "b", "--switch_uuid", "u", "--request-approval"},
                "veltrano://port-forward/b?switch_uuid=u&request-approval=true"},
           // An argument taken as an ID or value is not read as a flag.
           Case{V{"--connect", "--relay", "--password", "--connect"}, "veltrano://connect/--relay?password=--connect"},
           Case{V{"--terminal", "9", "--password"}, "veltrano://terminal/9"},
       }) {
    EXPECT_EQ(connection_link(c.args, "Veltrano"), c.link);
  }
}

TEST(LogName, Forms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(log_name_for(V{"--server"}), "server");
  EXPECT_EQ(log_name_for(V{"--check-dadodur-config"}), "check-dadodur-config");
  EXPECT_EQ(log_name_for(V{"--cm", "--portable-service-shmem-name=abc"}), "portable-service");
  EXPECT_EQ(log_name_for(V{"--portable-service-shmem-name="}), "portable-service");  // 30 characters
  EXPECT_EQ(log_name_for(V{"--a--b"}), "ab");
  EXPECT_EQ(log_name_for(V{}), "");
  EXPECT_EQ(log_name_for(V{"x"}), "");
  EXPECT_EQ(log_name_for(V{"-"}), "");
}

class EntryTest : public CoreMainFixture {};

// The flag table checks a command line before anything runs: a bad one ends
// with its line and the pointer to --help on stderr, status 2, no log and no
// server. The line never shows a value given after "=" or a link's query.
TEST_F(EntryTest, CommandLinesTheTableDoesNotHoldEndBeforeAnything) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "veltrano: unknown option --frobnicate"},
      {{"frobnicate"}, "veltrano: unknown argument frobnicate"},
      {{"--password"}, "veltrano: --password needs a value: <password>"},
      {{"--option"}, "veltrano: --option needs a value: <key> [<value>]"},
      {{"--option", "a", "b", "c"}, "veltrano: too many values for --option: <key> [<value>]"},
      {{"--server", "Value-Secret"}, "veltrano: --server takes no value but --test-periods"},
      {{"--cm", "Value-Secret"}, "veltrano: --cm takes no value"},
      {{"--server", "--test-periods", "x"}, "veltrano: too many values for --server: [--test-periods]"},
      {{"--connect", "1", "--switch_uuid"}, "veltrano: --switch_uuid needs a value: <uuid>"},
      {{"--connect", "1", "--bogus"}, "veltrano: unknown option --bogus"},
      {{"--no-server", "--get-id=1"}, "veltrano: unknown option --get-id=..."},
      {{"--password=Value-Secret"}, "veltrano: unknown option --password=..."},
      {{"--connect", "1", "--password=Value-Secret"}, "veltrano: unknown option --password=..."},
      {{"veltrano:/1?password=Value-Secret"}, "veltrano: unknown argument veltrano:/1?..."},
      {{"http://me:Value-Secret@host/"}, "veltrano: unknown argument http://..."},
  };
  const std::string hint = "Try '" + common::utf8_lower(app_) + " --help' for more information.\n";
  for (const auto& c : cases) {
    int starts = 0;
    auto e = env(c.args);
    e.services.start_server = [&](bool, bool, bool) {
      ++starts;
      return kmr_common::Status();
    };
    auto r = core_main(e);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, CoreMainOutcome{Failed{2}}) << c.line;
    // Two lines, not the usage.
    EXPECT_EQ(err_.str(), std::string(c.line) + "\n" + hint);
    EXPECT_EQ(out_.str(), "");
    common::join_owned_threads();
    EXPECT_EQ(starts, 0);
  }
  EXPECT_TRUE(log_names_.empty());
  for (const char* help : {"--help", "-h"}) {
    auto e = env({help});
    auto r = core_main(e);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, CoreMainOutcome{Done{}});
    EXPECT_TRUE(out_.str().starts_with("Usage: ")) << out_.str();
    // Every flag of the table is in it.
    for (const Flag& f : flags()) EXPECT_NE(out_.str().find(std::string(f.name)), std::string::npos) << f.name;
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(log_names_.empty());
}

TEST_F(EntryTest, VersionTextsComeBeforeLogging) {
  auto e = env({"--version"});
  auto r = core_main(e);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<Done>(*r));
  // GNU's form: the name, then the number.
  EXPECT_EQ(out_.str(), common::utf8_lower(app_) + " 1.0.0\n");
  EXPECT_TRUE(log_names_.empty());
  auto b = env({"--build-date", "x"});
  ASSERT_TRUE(core_main(b).ok());
  const std::string d = out_.str();
  ASSERT_EQ(d.size(), 17u) << d;
  EXPECT_EQ(d[4], '-');
  EXPECT_EQ(d[10], ' ');
  EXPECT_EQ(d[13], ':');
  // Only as the first argument.
  auto late = env({"--install", "--version"});
  ASSERT_TRUE(core_main(late).ok());
  EXPECT_EQ(out_.str(), "");
}

// Service mode as any user but root ends with status 1 and the daemon's
// reason, before its log or anything else is made.
TEST_F(EntryTest, ServiceModeAsAUserOtherThanRootEndsBeforeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(marivolte::testing::run_as_nobody([this] {
              auto e = env({"--service"});
              e.services.start_service_mode = [] { return kmr_common::Status(kmr_common::make_error("ran")); };
              auto r = core_main(e);
              if (!r.ok()) return 1;
              if (*r != CoreMainOutcome{Failed{1}}) return 2;
              if (!log_names_.empty()) return 3;
              return err_.str() == common::utf8_lower(app_) +
                                       ": the root daemon runs as root only (its system unit starts it); see "
                                       "veltrano --install-service\n"
                         ? 0
                         : 4;
            }),
            0);
}

TEST_F(EntryTest, ConnectionRequestIsForwardedToTheMainWindow) {
  FakeIpcServer url(url_socket(), [](const marivolte::ipc::Data&) { return std::nullopt; });
  ASSERT_TRUE(url.listening());
  auto e = env({"--get-id", "--connect", "77." + common::utf8_lower(app_), "--password", "abc", "--relay"});
  auto r = core_main(e);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<Done>(*r));
  ASSERT_TRUE(url.wait_for(1));
  const auto got = url.received();
  ASSERT_EQ(got.size(), 1u);
  const auto* link = std::get_if<data::UrlLink>(&got[0]);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->value, common::utf8_lower(app_) + "://connect/77?password=abc&relay=true");
  EXPECT_EQ(out_.str(), "");  // --get-id did not run
  EXPECT_TRUE(log_names_.empty());  // handed over: this process makes no log
}

// A plain start hands "" and a link hands itself to a running main window,
// and then ends without a UI or a server thread of its own.
TEST_F(EntryTest, PlainStartAndLinkGoToARunningMainWindow) {
  FakeIpcServer url(url_socket(), [](const marivolte::ipc::Data&) { return std::nullopt; });
  ASSERT_TRUE(url.listening());
  const std::string link = common::utf8_lower(app_) + "://connection/new/123";
  // A scheme compares in any case: the upper-case one is the same link.
  const std::string upper = common::utf8_upper(app_) + "://connection/new/123";
  int starts = 0;
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{link}, std::vector<std::string>{upper}}) {
    auto e = env(args);
    e.services.start_server = [&](bool, bool, bool) {
      ++starts;
      return kmr_common::Status();
    };
    auto r = core_main(e);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<Done>(*r));
  }
  ASSERT_TRUE(url.wait_for(3));
  const auto got = url.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<data::UrlLink>(got[0]).value, "");
  EXPECT_EQ(std::get<data::UrlLink>(got[1]).value, link);
  EXPECT_EQ(std::get<data::UrlLink>(got[2]).value, link);
  EXPECT_EQ(starts, 0);
}

TEST_F(EntryTest, ConnectionRequestWithoutMainWindowStartsTheUi) {
  auto e = env({"--connect", "5"});
  auto r = core_main(e);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<LaunchList>(*r), LaunchList{});
  // The window it becomes logs to the main window's file, not to the terminal.
  EXPECT_EQ(log_names_, (std::vector<std::string>{""}));
  // Without the peer ID it is a usage error and sends nothing.
  auto last = env({"--connect"});
  auto r2 = core_main(last);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, CoreMainOutcome{Failed{2}});
  EXPECT_TRUE(err_.str().starts_with("veltrano: --connect needs a value: <id>\n")) << err_.str();
}

TEST_F(EntryTest, MainWindowPathStartsTheServerThreadOthersDoNot) {
  std::atomic<int> starts{0};
  std::promise<bool> first;
  auto run = [&](std::vector<std::string> args) {
    auto e = env(std::move(args));
    e.services.start_server = [&](bool is_server, bool no_server, bool) {
      if (starts++ == 0) first.set_value(!is_server && no_server);
      return kmr_common::Status();
    };
    auto r = core_main(e);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<LaunchList>(*r));
  };
  // Links with a path start the UI without the server thread.
  run({common::utf8_lower(app_) + "://connect/1"});
  // The installation page is not offered: "--install" says how to install
  // instead and starts neither the UI nor the server.
  auto install = env({"--install"});
  auto refused = core_main(install);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, CoreMainOutcome{Failed{1}});
  EXPECT_EQ(err_.str(), std::string(common::kSelfInstallNotOffered) + "\n");
  err_.str("");
  int cm_starts = 0;
  auto cm = env({"--cm"});
  cm.services.start_cm = [&] { ++cm_starts; };
  auto cm_outcome = core_main(cm);
  ASSERT_TRUE(cm_outcome.ok());
  EXPECT_TRUE(std::holds_alternative<LaunchList>(*cm_outcome));
  EXPECT_EQ(cm_starts, 1);
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(out_.str(), "");
  // "--no-server" is never seen by the dispatch; the server start gets it.
  run({"--no-server", "--elevate"});
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  run({"--noinstall", "--get-id"});
  run({common::utf8_lower(app_) + ":///"});
  EXPECT_EQ(out_.str(), "");
  // Every main-window start has its own thread, using this body's locals.
  common::join_owned_threads();
  EXPECT_EQ(starts.load(), 3);
}

// A main-window server start that retries forever ends on the stop signal
// of exit: the owner's join never waits on it.
TEST_F(EntryTest, MainWindowServerStartEndsOnTheStopSignalOfExit) {
  std::atomic<int> tries{0};
  auto e = env({});
  e.services.start_server = [&](bool, bool, bool) {
    while (!common::wait_unless_stopped(std::chrono::milliseconds(100), common::owned_threads_stop_token())) ++tries;
    return kmr_common::Status();
  };
  ASSERT_TRUE(core_main(e).ok());
  while (tries == 0) std::this_thread::yield();
  auto joined = std::async(std::launch::async, [] { common::join_owned_threads(); });
  EXPECT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "exit waited on the server start";
}

TEST_F(EntryTest, ModesNotInThisBuildEndWithAnError) {
  // "--whiteboard" is in this build: it runs the overlay and ends with its status.
  auto board = env({"--whiteboard"});
  board.services.whiteboard_run_overlay = [] { return kmr_common::Status(kmr_common::make_error("no display")); };
  auto rb = core_main(board);
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(rb.error(), "no display");
  // Units below the test home only; without them there is nothing to remove.
  root_service::testing::set_system_root(home_);
  auto uninstall = env({"--uninstall-service"});
  auto ru = core_main(uninstall);
  ASSERT_FALSE(ru.ok());
  EXPECT_EQ(ru.error(), "the service is not installed");
  if (!std::filesystem::exists("/run/systemd/system")) {
    auto install = env({"--install-service"});
    auto ri = core_main(install);
    ASSERT_FALSE(ri.ok());
    EXPECT_EQ(ri.error(), "systemd is not available on this machine");
    EXPECT_FALSE(std::filesystem::exists(home_ / "etc"));
  }
  root_service::testing::set_system_root(std::nullopt);
  auto check = env({"--check-dadodur-config"});
  check.services.check_dadodur_config = [] { return kmr_common::Status(kmr_common::make_error("unconfirmed")); };
  // Unconfirmed: status 1 for the server that started it, and no "Command failed" line.
  EXPECT_EQ(run_entry(check), 1);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(log_names_.back(), "check-dadodur-config");
  // The AV1 child's verdict goes to its standard output, the only thing the server reads.
  auto av1 = env({"--test-av1"});
  av1.services.test_av1 = [] { return std::string("Y"); };
  auto ra = core_main(av1);
  ASSERT_TRUE(ra.ok());
  EXPECT_TRUE(std::holds_alternative<Done>(*ra));
  EXPECT_EQ(out_.str(), "Y\n");
  EXPECT_EQ(log_names_.back(), "test-av1");
  // The update check's child prints the release URL alone, for the window that reads it.
  out_.str("");
  std::string asked;
  auto upd = env({"--check-update", "http://127.0.0.1:9/indir/"});
  upd.services.check_update = [&](const std::string& base) -> kmr_common::Result<std::string> {
    asked = base;
    return std::string("https://download.veltrano.com/indir/veltrano/v1.2.3");
  };
  auto rc = core_main(upd);
  ASSERT_TRUE(rc.ok());
  EXPECT_TRUE(std::holds_alternative<Done>(*rc));
  EXPECT_EQ(asked, "http://127.0.0.1:9/indir/");
  EXPECT_EQ(out_.str(), "https://download.veltrano.com/indir/veltrano/v1.2.3\n");
  for (const char* quiet : {"-gtk-sudo", "--terminal-helper"}) {
    auto e = env({quiet, "x"});
    auto r = core_main(e);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<Done>(*r));
  }
}

TEST_F(EntryTest, ServerWhoseThreadFailedEndsNonZero) {
  auto e = env({"--server"});
  e.services.make_server_tray = [] { return kmr_common::Status(); };
  e.services.start_server = [](bool is_server, bool, bool) -> kmr_common::Status {
    EXPECT_TRUE(is_server);
    return kmr_common::make_error("crashed");
  };
  auto r = core_main(e);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("crashed"), std::string::npos);
  EXPECT_EQ(log_names_, std::vector<std::string>{"server"});
  // Only the one value asks for a test's short periods.
  for (const bool short_periods : {false, true}) {
    auto ok = env(short_periods ? std::vector<std::string>{"--server", "--test-periods"}
                                : std::vector<std::string>{"--server"});
    ok.services.make_server_tray = [] { return kmr_common::Status(); };
    std::optional<bool> asked;
    ok.services.start_server = [&](bool, bool, bool test_periods) {
      asked = test_periods;
      return kmr_common::Status();
    };
    EXPECT_TRUE(core_main(ok).ok());
    EXPECT_EQ(asked, short_periods);
  }
}

TEST_F(EntryTest, EntryPrintsCommandFailedAndReturnsStatus) {
  auto e = env({"--update", "a.dmg", "--metadata", "m", "--signature"});
  EXPECT_EQ(run_entry(e), 1);
  EXPECT_EQ(err_.str(),
            "Command failed: Usage: --update [update.dmg --metadata veltrano-update.json --signature "
            "veltrano-update.json.sig]\n");
  auto ui = env({});
  EXPECT_EQ(run_entry(ui), -1);
  auto done = env({"--version"});
  EXPECT_EQ(run_entry(done), 0);
}

TEST_F(EntryTest, RoutingFlagIsRestoredAfterTheCommand) {
  install_here();
  ipc::set_use_user_main_ipc(false);
  auto e = env({"--option", "k"});
  ASSERT_TRUE(core_main(e).ok());
  EXPECT_FALSE(ipc::use_user_main_ipc());
}

}  // namespace
}  // namespace marivolte::core_main
