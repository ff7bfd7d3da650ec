// The HC connection: while a controlling session runs, a second connection
// to the rendezvous server through which the session was set up announces
// the session with a HealthCheck carrying the access token and is kept until
// the session ends. The server may set the keep-alive period (RegisterPk-
// Response.keep_alive); 1.5 periods of silence end the connection.
//
// The token goes out only on a link keyed with the rendezvous server (the
// built-in key when none is configured); a link that cannot be keyed, or a
// WebSocket link that skips the exchange, ends the task before it is sent.
//
// start_hc_connection() spawns run_hc_connection() on the session's runtime
// and returns the session's handle; dropping the handle ends the task. The
// task never restarts itself and its end does not touch the session; every
// failure is only logged. The task is the sole user of its stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/stop_signal.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/random.hpp"

namespace marivolte::client {

inline constexpr int32_t kHcDefaultKeepAliveMs = 60000;
inline constexpr uint64_t kHcConnectTimeoutMs = 18000;
inline constexpr uint64_t kHcTickMs = 1000;
inline constexpr std::string_view kHcTimeout = "HC connection is timeout";
inline constexpr std::string_view kHcResetByPeer = "Rendezvous connection is reset by the peer";
inline constexpr std::string_view kHcNotSecured = "HC connection is not secured, the token is not sent";

struct HcEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  protocol::RandomSource* rng = &protocol::system_random();
  // The rendezvous server's key; empty: the configured one, else the built-in one.
  std::function<std::string()> server_key;
};

// The session keeps it for its life.
class HcConnection {
 public:
  explicit HcConnection(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}

 private:
  StopOnDrop stop_;
};

// Nothing when disabled or when the address or the token is empty.
std::optional<HcConnection> start_hc_connection(const boost::asio::any_io_executor& ex, std::string server,
                                                std::string token, bool enabled, HcEnv env = {});

// Ends without error when `stop` fires; otherwise with the reason.
boost::asio::awaitable<kmr_common::Status> run_hc_connection(std::string server, std::string token,
                                                             std::shared_ptr<StopSignal> stop, HcEnv env = HcEnv());

}  // namespace marivolte::client
