// One connection step of the port-forward listener: reach the peer, pass
// its login with the forward target, and hand the result on.
//
// open_peer_connection(): a peer connection of its own for one local client
// (multiplex flag false); the bytes that client sent during the login are
// forwarded first. establish_tunnel(): the session's first connection when
// multiplexing is on (flag true); a peer that multiplexes gets the session's
// tunnel (mux, queues, run_tunnel) and the client its first channel, a peer
// that does not gets the client relayed and the session marked legacy.
//
// Both run inside the listener's task and read its command queue while they
// run. The login loop waits fairly for the peer (18 s per turn), the
// session's commands and the local client. The forward target and the
// multiplex flag are written into the login state before every login
// message, so a second attempt after a wrong password carries them too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/reach.hpp"
#include "client/session_command.hpp"
#include "client/session_interface.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/timers.hpp"
#include "platform_base/system_commands.hpp"
#include "port_forward_mux/tunnel.hpp"
#include "protocol/secret.hpp"

namespace marivolte::port_forward {

inline constexpr uint64_t kLoginTurnTimeoutMs = 18000;
// What a local client may send ahead of its login; beyond it the client is
// simply not read until the login is done (its TCP window fills).
inline constexpr size_t kMaxLoginBufferBytes = size_t{8} << 20;
inline constexpr std::string_view kLoginTimeout = "Timeout";
inline constexpr std::string_view kLoginReset = "Reset by the peer";

using ConnectFn = std::function<boost::asio::awaitable<kmr_common::Result<client::ConnectOutcome>>(
    std::string peer, std::string key, std::string token, kmr::ConnType conn_type,
    std::shared_ptr<client::SessionInterface> session)>;

struct PortForwardEnv {
  // The login loop's 18 s and the tunnels' farewell pause.
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // Empty: Client::start with `reach`.
  ConnectFn connect;
  client::ReachEnv reach;
  // The connector's companion connection of one attempt, held until its login
  // loop ends. Empty: none.
  client::HealthCheckFn companion;
  // Empty: the notice of client/connection_checks.hpp through the session's msgbox.
  std::function<boost::asio::awaitable<bool>(client::SessionCommandReceiver& commands)> insecure_check;
  // nullptr: the platform's.
  platform::SystemCommands* commands = nullptr;
};

// The connection the session's tab shows: each peer connection of the
// forward reports itself when it opens and counts until its hold is dropped
// (the login given up, the tunnel or a client's relay ended); when the last
// one goes the tab is told, as a session's loop tells at the end of a run.
// Any thread.
class ShownConnections : public std::enable_shared_from_this<ShownConnections> {
 public:
  explicit ShownConnections(std::shared_ptr<client::SessionInterface> session) : session_(std::move(session)) {}
  std::shared_ptr<void> show(bool secured, bool direct, std::string_view stream_type);

 private:
  void ended();
  std::shared_ptr<client::SessionInterface> session_;
  std::mutex mu_;
  int open_ = 0;
};

struct StepInputs {
  std::string peer_id;
  protocol::SecretText preset_password;
  std::string key;
  std::string token;
  bool is_rdp = false;
  std::shared_ptr<client::SessionInterface> session;
  client::SessionCommandReceiver* commands = nullptr;
  std::string remote_host;
  int32_t remote_port = 0;
  bool* close_requested = nullptr;
  std::shared_ptr<ShownConnections> shown;
};

// The logged-in peer of one step.
struct LoggedIn {
  std::shared_ptr<void> shown;  // dropped last, after the stream
  client::ConnectOutcome peer;
  std::vector<uint8_t> local_buffer;
  bool local_gone = false;
  bool peer_multiplexes = false;
};

// A raw-relay-ready peer (its login bytes sent), nothing, or an error.
boost::asio::awaitable<kmr_common::Result<std::optional<LoggedIn>>> open_peer_connection(
    const StepInputs& in, boost::asio::ip::tcp::socket& local, const std::string& client_addr,
    const PortForwardEnv& env);

// True when the session asked to close.
boost::asio::awaitable<bool> establish_tunnel(const StepInputs& in, boost::asio::ip::tcp::socket local,
                                              const std::string& client_addr,
                                              port_forward_mux::TunnelSignals& signals, const PortForwardEnv& env);

// The connect phase and the login loop; nothing when given up.
boost::asio::awaitable<kmr_common::Result<std::optional<LoggedIn>>> connect_and_login(
    const StepInputs& in, boost::asio::ip::tcp::socket& local, bool multiplex, const PortForwardEnv& env);

}  // namespace marivolte::port_forward
