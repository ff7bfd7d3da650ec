// The direct server: plain TCP connections on the "direct-access-port"
// (21118 by default) while "direct-server" is on and the service runs.
//
// One task for the life of the runtime; the options are read on every pass,
// so a change takes effect within about a second. A port that cannot be
// opened is tried again every second (the error line is rate-gated), so a
// port freed later is picked up without a setting change. Every accepted
// connection goes to the acceptor in a task of its own, with the key
// exchange on (secure).
// Threading: the loop runs on a strand of its own on the caller's runtime,
// and each connection's task on another, so any runtime may spawn it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kmr_common/transport/timers.hpp"
#include "rendezvous_mediator/acceptor.hpp"

namespace marivolte::rendezvous_mediator {

inline constexpr uint16_t kDirectAccessPort = 21118;

// The listening port for an option text: 21118 unless it reads as 1..65535.
uint16_t direct_access_port(std::string_view option);

struct DirectServerEnv {
  StreamAcceptor* acceptor = nullptr;
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  std::function<std::string(std::string_view)> get_option;  // unset: Config::get_option
  // Called with the port when listening starts and with 0 when it stops (tests).
  std::function<void(uint16_t)> on_listening;
  // The send buffer of each accepted socket; 0: the kernel's own, which
  // grows with the link (to several MB on loopback).
  int send_buffer_bytes = 0;
};

// Runs until cancelled.
boost::asio::awaitable<void> direct_server(DirectServerEnv env);

}  // namespace marivolte::rendezvous_mediator
