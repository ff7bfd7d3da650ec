// The loop of one multiplexed tunnel: the only reader and writer of its
// logged-in peer stream. It drains the control and data queues onto the
// stream, hands each PortForwardChannel from the peer to the multiplexer,
// answers delay probes, shows refusals, and ends the whole tunnel on a
// stream failure, 18 s of silence, the peer's close reason or the end of
// the listener ("window closed").
//
// Lifecycle: the establishing step starts run_tunnel as a task of its own
// on the session's runtime; it returns once the tunnel has ended, the
// multiplexer is shut down, the session's TunnelState is back to None and
// the stream (and KCP connection) are dropped. There is no restart.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "client/kcp_leg.hpp"
#include "client/session_interface.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "port_forward_mux/local_runtime.hpp"
#include "port_forward_mux/mux.hpp"
#include "port_forward_mux/tunnel_sender.hpp"
#include "port_forward_mux/watched.hpp"

namespace marivolte::port_forward_mux {

// Doubles as the liveness check: a peer silent this long ends the tunnel.
inline constexpr uint64_t kTunnelReadTimeoutMs = 18000;
inline constexpr uint64_t kKcpFarewellMs = 30;

// The session's current tunnel.
struct TunnelState {
  enum class Kind { kNone = 0, kMultiplexed = 1, kLegacy = 2, kFailed = 3 };
  Kind kind = Kind::kNone;
  std::shared_ptr<PortForwardMux> mux;  // kMultiplexed only
  static TunnelState none() { return {}; }
  static TunnelState multiplexed(std::shared_ptr<PortForwardMux> m) { return {Kind::kMultiplexed, std::move(m)}; }
  static TunnelState legacy() { return {Kind::kLegacy, nullptr}; }
  static TunnelState failed() { return {Kind::kFailed, nullptr}; }
};

// What the listener keeps for its life: the current-tunnel state and the
// stop signal whose loss ends every tunnel of the session.
struct TunnelSignals {
  WatchSender<TunnelState> state{TunnelState::none()};
  WatchSender<bool> listener_alive{true};
};
TunnelSignals new_tunnel_signals();

struct TunnelParts {
  // Goes last: it waits for the channel tasks, which need the queues closed.
  std::shared_ptr<LocalRuntime> local;
  // Declared before the stream so that the stream goes first.
  std::optional<client::KcpHandle> kcp;
  kmr_common::Stream stream;
  std::shared_ptr<PortForwardMux> mux;
  TunnelReceivers queues;
  std::shared_ptr<client::SessionInterface> session;
  WatchReceiver<bool> window;
  WatchSender<TunnelState> slot;
};

struct TunnelEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
};

inline constexpr std::string_view kWindowClosed = "window closed";
inline constexpr std::string_view kTunnelSilent = "timeout or reset by the peer";

boost::asio::awaitable<void> run_tunnel(TunnelParts parts, TunnelEnv env = TunnelEnv());

}  // namespace marivolte::port_forward_mux
