// The web console's close requests, end to end: the heartbeat loop talks to
// the web API fake over loopback and a logged-in connection, whose id the
// heartbeat carries, closes when an answer names it.
#include "connection_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nlohmann/json.hpp>

#include "../../../fakes/web_api_server/fake_web_api_server.hpp"
#include "kmrs_http/http_request.hpp"
#include "kmrs_http/sync.hpp"

namespace marivolte::server::connection {
namespace {

using testing::FakeWebApiServer;
constexpr const char* kHeartbeat = "/api/heartbeat";

class WebConsoleTest : public ConnectionTest {
 protected:
  kmrs_http::HeartbeatEnv heartbeat_env(const std::string& api) {
    kmrs_http::HeartbeatEnv e = kmrs_http::process_heartbeat_env();
    e.timers = &timers_;
    e.clock = &clock_;
    e.option = [api](std::string_view k) { return k == "api-server" ? api : std::string(); };
    e.builtin = [](std::string_view) { return std::string(); };
    e.local_option = [](std::string_view) { return std::string(); };
    e.set_local_option = [](std::string, std::string) {};
    e.set_status = [](std::string, std::string) {};
    e.id = [] { return std::string(kMyId); };
    e.machine_uid = [] { return std::vector<uint8_t>{1}; };
    e.alive_connections = [this] { return shared_.alive_connection_ids(); };
    e.username = [] { return std::string("user"); };
    e.post = [](std::string url, std::string body) -> asio::awaitable<kmr_common::Result<std::string>> {
      kmrs_http::HttpContext ctx;
      ctx.is_api_server_url = [](std::string_view) { return false; };
      std::string header;
      co_return co_await kmrs_http::http_request_with_fallback(ctx, std::move(url), std::move(body),
                                                              std::move(header));
    };
    e.disconnects = &broadcast_;
    e.managed = &managed_;
    e.failure_log = &failure_log_;
    return e;
  }
  // The fake is real I/O: bounded polling on the real clock.
  asio::awaitable<bool> until_heartbeats(const FakeWebApiServer& s, size_t n) {
    asio::steady_timer t(io_);
    for (int i = 0; i < 5000 && s.count(kHeartbeat) < n; ++i) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return s.count(kHeartbeat) >= n;
  }

  kmrs_http::DisconnectBroadcast broadcast_;
  kmrs_http::ManagedFlag managed_;
  kmr_common::config::LogThrottle failure_log_{kmrs_http::kSyncLogPeriod};
};

TEST_F(WebConsoleTest, AHeartbeatAnswerNamingTheConnectionClosesItWithTheWebConsoleReason) {
  auto started = FakeWebApiServer::start();
  ASSERT_TRUE(started.ok());
  auto& api = **started;
  env_.disconnect_requests = [this] { return broadcast_.subscribe(); };
  Side side;
  auto a = args();
  const int32_t id = a.id;
  api.script(kHeartbeat, {R"({"disconnect":[)" + std::to_string(id + 1) + "]}",
                          R"({"disconnect":[)" + std::to_string(id) + "]}"});
  open(side, a);
  side_ = &side;
  peer_ = std::move(side.peer);
  asio::cancellation_signal stop_loop;
  asio::co_spawn(io_, kmrs_http::heartbeat_sync_loop(heartbeat_env(api.base_url())),
                 asio::bind_cancellation_slot(stop_loop.slot(), asio::detached));
  std::optional<std::string> reason;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto h = co_await read_hash();
        co_await send(login(h, kTemporary));
        const bool logged_in = co_await read_peer_info();
        CO_ASSERT(logged_in);
        clock_.advance(3s);
        timers_.advance(3s);
        const bool first = co_await until_heartbeats(api, 1);
        CO_ASSERT(first);
        // A list without this id changes nothing: the next heartbeat still carries it.
        clock_.advance(3s);
        timers_.advance(3s);
        const bool second = co_await until_heartbeats(api, 2);
        CO_ASSERT(second);
        for (;;) {
          auto m = co_await read();
          if (!m) break;
          if (m->has_misc() && m->misc().has_close_reason()) reason = m->misc().close_reason();
        }
        asio::steady_timer t(io_);
        for (int i = 0; i < 5000 && !done(); ++i) {
          t.expires_after(2ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        peer_.reset();
      },
      [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        stop_loop.emit(asio::cancellation_type::terminal);
      });
  io_.run();
  side_ = nullptr;
  EXPECT_TRUE(side.done);
  EXPECT_EQ(reason, std::optional<std::string>("Closed manually by web console"));
  const auto beats = api.bodies(kHeartbeat);
  ASSERT_EQ(beats.size(), 2u);
  for (const auto& b : beats) EXPECT_EQ(nlohmann::json::parse(b)["conns"], nlohmann::json::array({id})) << b;
  // Closed on request after the login: kept 10 s for the peer to read why.
  EXPECT_EQ(side.linger, std::optional(10000ms));
  EXPECT_TRUE(managed_.get());
}

}  // namespace
}  // namespace marivolte::server::connection
