// What a session is made of: its arguments (peer, connection kind,
// password) and its environment (clock, connect chain, port-forward
// runner, clipboard, voice call), with the session-wide limits and texts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "client/input_senders.hpp"
#include "client/io_loop.hpp"
#include "client/program_env.hpp"
#include "client/session_command.hpp"
#include "client/session_interface.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "port_forward/listener.hpp"
#include "port_forward/rdp.hpp"
#include "protocol/secret.hpp"
#include "server/service.hpp"
#include "ui_session_interface/session_clipboard.hpp"

namespace marivolte::ui_session_interface {

// How long a close waits for the run to end by itself before stopping it:
// past the WebRTC close drain (1 s), within the 2 s a close may take.
inline constexpr std::chrono::milliseconds kCloseGrace{1500};

class SessionRegistry;

// The RDP login the port-forward layer launches its client with.
using RdpCredentials = port_forward::RdpCredentials;

// One local port forward until its command queue delivers Close or closes;
// an error text when the listening socket cannot be opened. The port-forward
// layer's listen_port_forward has this shape.
using PortForwardRunner = std::function<boost::asio::awaitable<kmr_common::Status>(
    std::string peer_id, protocol::SecretBytes password, int32_t local_port, std::string remote_host,
    int32_t remote_port, client::SessionCommandReceiver commands, std::string key, std::string token,
    std::shared_ptr<client::SessionInterface> session, std::optional<RdpCredentials> rdp)>;

// A peer's request to restart counts for this long.
inline constexpr std::chrono::seconds kRestartWindow{300};
// A resolution the peer confirms within this many whole seconds of our
// request is remembered for the display.
inline constexpr int64_t kResolutionConfirmSeconds = 14;
inline constexpr int32_t kDefaultRdpPort = 3389;
inline constexpr std::string_view kInvalidPortForwardArgs =
    "Invalid arguments, usage:<br><br> veltrano --port-forward remote-id listen-port remote-host remote-port";
inline constexpr std::string_view kConnectedText = "Connected, waiting for image...";
inline constexpr std::string_view kNoConsoleUserText =
    "No active console user logged on, please connect and logon first.";

// This machine's side of a voice call: the microphone's capture service.
struct VoiceCallEnv {
  // A capture service for one call; empty: calls carry no sound from here.
  std::function<kmr_common::Result<std::unique_ptr<server::Service>>()> open_service;
  std::function<std::optional<std::string>()> default_input_device;
  // The audio service's voice-call input (device, replace).
  std::function<void(std::optional<std::string>, bool)> restart;
  // The process's audio service, the default input device and its switch.
  static VoiceCallEnv platform();
};

struct SessionEnv {
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // The pauses of the OS-login threads (production: the thread sleeps).
  client::Sleep sleep;
  // The connection loop's environment (connect chain, timers): the program's
  // own UDP NAT test, WebRTC offer and HC connection.
  client::LoopEnv loop = client::program_loop_env();
  // Empty: get_server_key with the background server's key.
  std::function<std::string()> server_key;
  // The port-forward layer's listener; empty: forwards fail with "port
  // forwarding is not available".
  PortForwardRunner port_forward = port_forward::listen_port_forward;
  // Sessions of this process (close_other_connections, current session).
  SessionRegistry* registry = nullptr;
  // Audio playback of the peer's sound.
  bool audio = true;
  SessionClipboardEnv clipboard;
  VoiceCallEnv voice_call = VoiceCallEnv::platform();
};

struct SessionArgs {
  std::string peer_id;
  kmr::ConnType conn_type = kmr::ConnType::DEFAULT_CONN;
  std::string password;
  // The password is an address-book shared password: it goes to the login state.
  bool shared_password = false;
  std::optional<std::string> switch_uuid;
  bool force_relay = false;
  std::optional<int64_t> adapter_id;
  std::optional<std::string> conn_token;
  std::string login_method;
  // Command line of a port-forward session: local port, remote host, remote port.
  std::vector<std::string> args;
};

}  // namespace marivolte::ui_session_interface
