// Connection: the task that owns one accepted, keyed peer stream on the
// controlled machine, from the greeting to the close.
//
// start() greets the peer (the Hash challenge, then a notice for each
// permission that is off), then loops over the peer's frames and the
// connection's deadlines: 180 s to log in, 30 s of silence at most. Login
// requests are answered here; once the peer is logged in, further messages
// belong to the handlers of the session.
//
// Settings and the time source are injected (ConnectionEnv, the clock, the
// stream's Timers) so that a test drives the whole exchange over loopback.
// Threading: one task; the connection is owned by it and never shared.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/message.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "server/connection/login_failures.hpp"
#include "server/connection/login_rules.hpp"
#include "server/connection/permissions.hpp"

namespace marivolte::server::connection {

inline constexpr std::chrono::seconds kLoginDeadline{180};
// Closed at the first second tick with 30 s passed since the last frame.
inline constexpr std::chrono::seconds kSilenceLimit{30};

// What a connection reads from the configuration and the password cell.
struct ConnectionEnv {
  std::function<std::string(std::string_view)> option;
  std::function<std::string()> my_id;
  std::function<std::string()> salt;                // permanent-password salt of the greeting
  std::function<std::string()> challenge;           // 6 fresh characters
  std::function<bool()> temporary_enabled;
  std::function<std::string()> temporary_password;
  std::function<std::string()> rotate_temporary;    // makes and returns a new one
  std::function<std::string()> hostname;
  std::function<std::string()> username;
  TemporaryPasswordFailures* temporary_failures = nullptr;
  LoginFailures* failures = nullptr;
};
// The configuration store, the temporary-password cell and the process-wide records.
ConnectionEnv process_connection_env();

class Connection {
 public:
  struct Args {
    boost::asio::ip::address peer_ip;
    int32_t id = 0;
    std::optional<uint64_t> control_permissions;
    bool linger_short = false;
  };

  // Runs the connection to its end; the result is how long the accept path
  // keeps the closed stream (nothing: drop it now).
  static boost::asio::awaitable<std::optional<std::chrono::milliseconds>> start(
      Args args, kmr_common::Stream stream, ConnectionEnv env, kmr_common::Timers& timers = kmr_common::steady_timers(),
      const kmr_common::config::Clock& clock = kmr_common::config::process_clock());

 private:
  Connection(Args args, kmr_common::Stream stream, ConnectionEnv env, kmr_common::Timers& timers,
             const kmr_common::config::Clock& clock);

  boost::asio::awaitable<std::optional<std::chrono::milliseconds>> run();
  boost::asio::awaitable<bool> open();
  boost::asio::awaitable<void> main_loop();
  // False ends the loop (the connection is then closed).
  boost::asio::awaitable<bool> on_message(kmr::Message msg);
  boost::asio::awaitable<bool> on_login_request(kmr::LoginRequest req);
  boost::asio::awaitable<bool> on_password();
  boost::asio::awaitable<bool> logon();
  bool validate_password() const;

  boost::asio::awaitable<void> send(const kmr::Message& msg);
  boost::asio::awaitable<void> send_login_error(std::string_view text);
  boost::asio::awaitable<void> send_permission_info(kmr::PermissionInfo::Permission permission, bool enabled);
  boost::asio::awaitable<void> send_close_reason(std::string_view reason);
  void on_close(std::string_view reason, bool lock);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
  std::chrono::steady_clock::time_point now() const { return clock_->steady_now(); }

  Args args_;
  kmr_common::Stream stream_;
  ConnectionEnv env_;
  kmr_common::Timers* timers_;
  const kmr_common::config::Clock* clock_;
  kmr::Hash hash_;
  PermissionFlags perms_;
  bool authorized_ = false;
  std::chrono::steady_clock::time_point start_time_{};
  std::chrono::steady_clock::time_point last_recv_time_{};
  std::optional<kmr::LoginRequest> login_request_;
  std::optional<protocol::Secret32> scope_;
  bool closed_ = false;
  bool close_reason_sent_ = false;
};

}  // namespace marivolte::server::connection
