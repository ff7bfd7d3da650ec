#include "rendezvous_mediator/service.hpp"

#include "rendezvous_mediator/mediator_start.hpp"
#include "rendezvous_mediator/udp_punch.hpp"
#include "rendezvous_mediator/webrtc_answer.hpp"
#if VELTRANO_WEBRTC_ANSWERER
#include "rendezvous_mediator/webrtc_answerer.hpp"
#endif

namespace marivolte::rendezvous_mediator {

WebRtcAnswerHook default_webrtc_answerer() {
#if VELTRANO_WEBRTC_ANSWERER
  return answer_webrtc_offer;
#else
  return {};
#endif
}

RequestEnv request_env(StreamAcceptor* acceptor, WebRtcAnswerHook answerer) {
  RequestEnv env;
  env.acceptor = acceptor;
  install_punch_hooks(env);
  env.webrtc_answer = std::move(answerer);
  env.ice_candidate = deliver_ice_candidate;
  return env;
}

StartAllEnv start_all_env(StreamAcceptor* acceptor, WebRtcAnswerHook answerer, int64_t register_interval_ms) {
  StartAllEnv env;
  MediatorEnv mediator;
  mediator.loop.register_interval_ms = register_interval_ms;
  mediator.requests = request_env(acceptor, std::move(answerer));
  env.run_mediator = [mediator](std::string host) { return start_mediator(std::move(host), mediator); };
  DirectServerEnv direct;
  direct.acceptor = acceptor;
  env.direct = std::move(direct);
  return env;
}

}  // namespace marivolte::rendezvous_mediator
