#include "client/program_env.hpp"

#include "client/connection_checks.hpp"
#include "client/hc_connection.hpp"
#include "client/webrtc_offer.hpp"

namespace marivolte::client {

ReachEnv program_reach_env() {
  ReachEnv env;
  env.udp_nat_test = udp_nat_test_of_the_program();
  env.webrtc_offer = webrtc_offer_of_the_program();
  // An incoming-only build connects only to switch sides, which the local
  // background server confirms.
  env.check_switch_sides_uuid = [](std::string peer_id, std::string uuid) -> boost::asio::awaitable<bool> {
    auto parsed = ipc::parse_uuid(uuid);
    if (!parsed) co_return false;
    co_return co_await check_switch_sides_uuid(std::move(peer_id), *parsed, ipc::SwitchSidesUuidOp::kCheck);
  };
  return env;
}

LoopEnv program_loop_env() {
  LoopEnv env;
  env.reach = program_reach_env();
  // The server asks for the HC connection through the outcome's feedback.
  env.health_check = [](const boost::asio::any_io_executor& ex, const std::string& rendezvous_server,
                        int32_t feedback, const std::string& token) -> std::shared_ptr<void> {
    auto hc = start_hc_connection(ex, rendezvous_server, token, feedback != 0);
    if (!hc) return nullptr;
    return std::make_shared<HcConnection>(std::move(*hc));
  };
  return env;
}

}  // namespace marivolte::client
