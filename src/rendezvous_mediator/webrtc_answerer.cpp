#include "rendezvous_mediator/webrtc_answerer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/webrtc/async_state.hpp"
#include "kmr_common/transport/webrtc/signalling.hpp"
#include "rendezvous_mediator/requests.hpp"
#include "rendezvous_mediator/webrtc_answer.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using kmr_common::SocketAddr;
using kmr_common::webrtc::WebRtcSettings;
using kmr_common::webrtc::WebRtcStream;

const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};
kmr_common::config::LogThrottle add_candidate_gate{std::chrono::seconds(60)};

// What the tasks of one answer share; each task owns a copy.
struct AnswerSession {
  WebRtcStream stream;
  std::string session_key;
  kmr_common::Bytes socket_addr;  // the peer's, mangled as received
  SocketAddr peer;
  PeerGrants grants;
};

asio::awaitable<void> add_ice_candidates(WebRtcStream stream, std::shared_ptr<CandidateQueue> queue) {
  for (;;) {
    auto [ec, json] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed: the session was removed or replaced
    auto st = co_await stream.add_remote_candidate(std::move(json));
    if (!st.ok()) {
      if (auto n = add_candidate_gate.check()) {
        KMR_LOG_WARN(logger, "failed to add {} remote WebRTC ICE candidate(s), last: {}", *n, st.error());
      }
    }
  }
}

// Gives the place back once the abandoned peer connection has been closed.
// The place comes back only once webrtcbin has stopped, so abandoned
// connections count against the limit until they are really gone. The
// release waits on this task's executor, after the session's own waiters
// have been told of the close.
asio::awaitable<void> close_then_give_back(WebRtcStream stream, PunchPlace place) {
  auto stopped = std::make_shared<kmr_common::webrtc::AsyncState<bool>>(false);
  stream.close_in_background([stopped] { stopped->update([](bool& done) { done = true; }); });
  auto done = co_await stopped->wait([](bool& d) { return d; }, [](bool&) { return true; });
  (void)done;
  place.release();
}

asio::awaitable<void> webrtc_answer(AnswerSession a, uint64_t registration, PunchPlace place,
                                    StreamAcceptor* acceptor) {
  auto up = co_await a.stream.wait_connected(kWebRtcAnswerTimeoutMs);
  pending_webrtc_sessions().remove_if_current(a.session_key, registration);
  if (!up.ok()) {
    KMR_LOG_WARN(logger, "webrtc wait_connected failed: {}", up.error());
    co_await close_then_give_back(std::move(a.stream), std::move(place));
    co_return;
  }
  place.release();
  kmr_common::Status admitted = kmr_common::make_error("no acceptor");
  if (acceptor != nullptr) {
    admitted =
        co_await acceptor->create_tcp_connection(kmr_common::Stream(a.stream.clone_handle()), a.peer, true, a.grants);
  }
  if (!admitted.ok()) KMR_LOG_WARN(logger, "failed to create WebRTC server connection: {}", admitted.error());
  a.stream.close_in_background();
}

}  // namespace

asio::awaitable<std::optional<kmr_common::Stream>> connect_for_ice_candidates(RendezvousMediator m,
                                                                             std::string server_key,
                                                                             kmr_common::Timers* timers) {
  auto s = co_await kmr_common::connect_tcp(m.host, kWebRtcAnswerTimeoutMs, *timers);
  if (!s.ok()) {
    KMR_LOG_WARN(logger, "failed to connect for WebRTC ICE candidate: {}", s.error());
    co_return std::nullopt;
  }
  // WebSocket mode has no key exchange with the server.
  if (!kmr_common::config::use_websocket()) {
    auto st = co_await secure_required(*s, server_key);
    if (!st.ok()) {
      KMR_LOG_WARN(logger, "failed to secure the WebRTC ICE candidate connection: {}", st.error());
      co_return std::nullopt;
    }
  }
  co_return std::move(s).value();
}

asio::awaitable<void> forward_local_candidates(NextLocalCandidate next, IceConnect connect, std::string session_key,
                                               kmr_common::Bytes socket_addr) {
  std::optional<kmr_common::Stream> conn;
  for (;;) {
    auto json = co_await next();
    if (!json) break;  // the feed has ended; the connection goes with this task
    kmr::RendezvousMessage msg;
    auto& c = msg.mut_ice_candidate();
    c.socket_addr = socket_addr;
    c.session_key = session_key;
    c.candidate = std::move(*json);
    for (int attempt = 1; attempt <= kIceSendAttempts; ++attempt) {
      if (!conn) {
        conn = co_await connect();
        if (!conn) break;  // this candidate is dropped
      }
      auto st = co_await conn->send(msg);
      if (st.ok()) break;
      KMR_LOG_DEBUG(logger, "WebRTC ICE candidate send failed, reconnecting: {}", st.error());
      conn.reset();
    }
  }
}

asio::awaitable<std::optional<WebRtcAnswer>> start_webrtc_answer(const RendezvousMediator& m, WebRtcOfferRequest req,
                                                                 const RequestEnv& env, WebRtcSettings settings) {
  const bool all_ice = kmr_common::webrtc::endpoint_allows_all_ice(req.offer);
  auto place = admit_offer(req.offer, req.force_relay, kmr_common::config::Config::has_proxy(),
                           kmr_common::webrtc::has_turn_server(settings.ice_servers), all_ice);
  if (!place) co_return std::nullopt;
  const bool relay_only = req.force_relay && !all_ice;

  auto made = co_await WebRtcStream::make(req.offer, kWebRtcAnswerTimeoutMs, relay_only, std::move(settings));
  if (!made.ok()) {
    KMR_LOG_WARN(logger, "failed to create WebRTC answer: {}", made.error());
    co_return std::nullopt;  // the place goes back with `place`
  }
  WebRtcStream stream = std::move(made).value();
  WebRtcAnswer result{stream.local_endpoint(), stream.clone_handle()};

  auto feed = stream.take_candidates();
  if (!feed) {
    // The same offer again: the cached session is being answered already, and
    // a second waiter would admit its one data channel twice.
    KMR_LOG_DEBUG(logger, "WebRTC offer repeated for session key {}: same answer", stream.key());
    co_return result;
  }

  const auto ex = co_await asio::this_coro::executor;
  AnswerSession a{stream.clone_handle(), stream.key(), std::move(req.socket_addr), req.peer, std::move(req.grants)};
  auto reg = pending_webrtc_sessions().add(a.session_key, ex);
  IceConnect connect = [m, key = env.server_key.empty() ? local_server_key() : env.server_key,
                        timers = env.timers] { return connect_for_ice_candidates(m, key, timers); };
  NextLocalCandidate next = [f = std::move(*feed)]() mutable { return f.next(); };

  asio::co_spawn(ex, add_ice_candidates(stream.clone_handle(), std::move(reg.candidates)), asio::detached);
  asio::co_spawn(ex, forward_local_candidates(std::move(next), std::move(connect), a.session_key, a.socket_addr),
                 asio::detached);
  asio::co_spawn(ex, webrtc_answer(std::move(a), reg.id, std::move(*place), env.acceptor), asio::detached);
  co_return result;
}

asio::awaitable<std::optional<std::string>> answer_webrtc_offer(const RendezvousMediator& m, WebRtcOfferRequest req,
                                                                const RequestEnv& env) {
  auto r = co_await start_webrtc_answer(m, std::move(req), env, WebRtcSettings::from_config());
  if (!r) co_return std::nullopt;
  co_return std::move(r->answer);
}

}  // namespace marivolte::rendezvous_mediator
