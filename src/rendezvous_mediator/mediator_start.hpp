// One mediator task's body (RendezvousMediator::start): picks the transport
// to its rendezvous server and runs the registration loop, handing every
// request the loop reads to the dispatch with the request environment.
//
// UDP unless a proxy is configured, WebSocket mode is on or "disable-udp"
// is exactly "Y"; otherwise one TCP or WebSocket connection, as connect_tcp
// picks it from the settings. Runs on the background server's runtime;
// request tasks are spawned on the same executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "kmr_common/base/result.hpp"
#include "rendezvous_mediator/registration.hpp"
#include "rendezvous_mediator/requests.hpp"

namespace marivolte::rendezvous_mediator {

struct MediatorEnv {
  LoopEnv loop;
  RequestEnv requests;  // its server_key is also the loop's
};

// From the settings of this moment.
bool udp_mode();

// Success when the loop saw exit_requested; else the loop's error.
boost::asio::awaitable<kmr_common::Status> start_mediator(std::string host, MediatorEnv env);

}  // namespace marivolte::rendezvous_mediator
