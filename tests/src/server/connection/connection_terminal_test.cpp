// Terminal sessions of a connection.
#include "connection_fixture.hpp"

#include <functional>

#include "kmr_common/log/log.hpp"
#include "server/terminal_service/terminal_service.hpp"
#include "tests/fakes/platform/fake_pty.hpp"
#include "tests/support/terminal_messages.hpp"

namespace marivolte::server::connection {
namespace {

using marivolte::testing::close_terminal;
using marivolte::testing::open_terminal;

struct TerminalConnectionTest : ConnectionTest {
  void SetUp() override {
    ConnectionTest::SetUp();
    terminal_service::Registry::Options o;
    o.clock = &service_clock;
    o.pty = pty;
    o.cleanup_thread = false;
    registry = terminal_service::Registry::create(std::move(o));
    env_.terminals = registry;
  }
  static kmr::Message terminal_login(const kmr::Hash& h, std::string_view password, std::string service_id) {
    auto m = login(h, password);
    kmr::Terminal t;
    t.service_id = std::move(service_id);
    m.mut_login_request().set_terminal(std::move(t));
    return m;
  }
  asio::awaitable<std::optional<kmr::TerminalResponse>> read_terminal() {
    auto m = co_await read();
    if (!m || !m->has_terminal_response()) co_return std::nullopt;
    co_return m->terminal_response();
  }
  // Logs in as a terminal session of `service_id` (with what `options` sets
  // in the login's options) and opens terminal 1: the answer to the open.
  asio::awaitable<std::optional<kmr::TerminalResponse>> open_first(std::string service_id) {
    const std::function<void(kmr::OptionMessage&)> none;
    co_return co_await open_first(std::move(service_id), none);
  }
  asio::awaitable<std::optional<kmr::TerminalResponse>> open_first(
      std::string service_id, const std::function<void(kmr::OptionMessage&)>& options) {
    auto h = co_await read_hash();
    auto m = terminal_login(h, kTemporary, std::move(service_id));
    if (options) options(m.mut_login_request().option.mut());
    co_await send(m);
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    co_return co_await read_terminal();
  }
  services::ManualServiceClock service_clock;
  std::shared_ptr<fakes::FakePty> pty = std::make_shared<fakes::FakePty>();
  std::shared_ptr<terminal_service::Registry> registry;
};

TEST_F(TerminalConnectionTest, ActionsAreAnsweredAndAFailureIsReportedAsTerminalError) {
  run([&]() -> asio::awaitable<void> {
    auto opened = co_await open_first("ts_conn");
    EXPECT_TRUE(opened && opened->has_opened() && opened->opened().message == "Terminal opened");
    pty->script->set_kill_error("Failed to kill process 4000: Operation not permitted");
    co_await send(close_terminal(1));
    auto failed = co_await read_terminal();
    EXPECT_TRUE(failed && failed->has_error());
    if (failed && failed->has_error()) {
      EXPECT_EQ(failed->error().message, "Failed to handle action: Failed to kill process 4000: Operation not permitted");
      EXPECT_EQ(failed->error().terminal_id, 0);
    }
    EXPECT_TRUE(registry->get_service("ts_conn"));
    peer_.reset();
  });
  EXPECT_FALSE(registry->get_service("ts_conn")) << "not persistent: it ends with the connection";
  EXPECT_GE(registry->reaper().children(), 1u) << "the shell of the failed kill is still reaped";
}

TEST_F(TerminalConnectionTest, ThePersistentOptionKeepsTheServiceAndAnEmptyIdGetsAFreshOne) {
  run([&]() -> asio::awaitable<void> {
    auto opened = co_await open_first(
        "", [](kmr::OptionMessage& o) { o.terminal_persistent = kmr::OptionMessage::BoolOption::Yes; });
    EXPECT_TRUE(opened && opened->has_opened());
    if (opened && opened->has_opened()) {
      const std::string& id = opened->opened().service_id;
      EXPECT_EQ(id.size(), 39u);
      EXPECT_EQ(id.substr(0, 3), "ts_");
      EXPECT_TRUE(registry->is_persistent(id, std::nullopt).persistent);
    }
    peer_.reset();
  });
  EXPECT_EQ(registry->size(), 1u) << "a persistent service outlives its connection";
}

// A terminal login keeps only its persistence switch: the rest is dropped
// with one line, and what is left still applies.
TEST_F(TerminalConnectionTest, LoginOptionsOutsideTheTerminalsScopeAreDroppedAndSaidSo) {
  DebugLogs debug;
  kmr_common::log::ScopedCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto opened = co_await open_first("", [](kmr::OptionMessage& o) {
      o.terminal_persistent = kmr::OptionMessage::BoolOption::Yes;
      o.disable_clipboard = kmr::OptionMessage::BoolOption::Yes;
    });
    EXPECT_TRUE(opened && opened->has_opened());
    if (opened && opened->has_opened()) {
      EXPECT_TRUE(registry->is_persistent(opened->opened().service_id, std::nullopt).persistent);
    }
    peer_.reset();
  });
  EXPECT_TRUE(logs.contains("Filtering terminal session login options outside scope: login.option"));
  EXPECT_TRUE(logs.contains("Option update: "));
}

TEST_F(TerminalConnectionTest, AFullRegistryAndAForeignServiceAreRefused) {
  std::vector<services::ConnService> held;
  auto occupied = registry->get_or_create_service("ts_theirs", true, "another-peer");
  ASSERT_TRUE(occupied.ok());
  held.push_back(std::move(occupied).value());
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(terminal_login(h, kTemporary, "ts_theirs"));
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    EXPECT_EQ(co_await read_login_error(), "Terminal service user mismatch detected.");
    co_await advance(1000ms);
    EXPECT_TRUE(co_await peer_sees_end());
    peer_.reset();
  });
  io_.restart();
  for (int i = 1; i < 100; ++i) {
    auto s = registry->get_or_create_service("ts_" + std::to_string(i), true, "another-peer");
    ASSERT_TRUE(s.ok());
    held.push_back(std::move(s).value());
  }
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(terminal_login(h, kTemporary, "ts_mine"));
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    auto full = co_await read_terminal();
    EXPECT_TRUE(full && full->has_error());
    if (full && full->has_error()) {
      EXPECT_EQ(full->error().message, "Maximum number of terminal services (100) reached");
    }
    peer_.reset();
  });
}

}  // namespace
}  // namespace marivolte::server::connection
