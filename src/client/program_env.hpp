// The connect chain and session loop as the program runs them: the real UDP
// NAT test, WebRTC offer, HC connection and the background server's
// switch-sides check in place of the empty defaults of ReachEnv and LoopEnv,
// which leave those kinds out (tests fill in what they need). The session
// object starts from program_loop_env().
#pragma once

#include "client/io_loop.hpp"
#include "client/reach.hpp"

namespace marivolte::client {

ReachEnv program_reach_env();
LoopEnv program_loop_env();

}  // namespace marivolte::client
