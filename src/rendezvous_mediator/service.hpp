// The rendezvous side as the background server runs it: request handling
// with every way in plugged (UDP/KCP and IPv6 punches, ICE candidates for
// pending WebRTC sessions, and the WebRTC answerer of builds with WebRTC), one
// mediator per configured server per cycle, the direct server and the LAN
// listener.
//
// The server calls start_all(start_all_env(acceptor)) once on its runtime;
// `acceptor` (its accept path) must outlive that task.
#pragma once

#include <cstdint>

#include "rendezvous_mediator/acceptor.hpp"
#include "rendezvous_mediator/registration.hpp"
#include "rendezvous_mediator/requests.hpp"
#include "rendezvous_mediator/start_all.hpp"

namespace marivolte::rendezvous_mediator {

// The WebRTC answerer when this build has WebRTC streams, else none.
WebRtcAnswerHook default_webrtc_answerer();

// Without an answerer every WebRTC offer gets an empty answer.
RequestEnv request_env(StreamAcceptor* acceptor, WebRtcAnswerHook answerer = default_webrtc_answerer());

// `register_interval_ms`: the registration loops' quiet time after an answer.
StartAllEnv start_all_env(StreamAcceptor* acceptor, WebRtcAnswerHook answerer = default_webrtc_answerer(),
                          int64_t register_interval_ms = kRegisterIntervalMs);

}  // namespace marivolte::rendezvous_mediator
