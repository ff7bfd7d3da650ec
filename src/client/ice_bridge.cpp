#include "client/ice_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
const kmr_common::log::Logger logger{"vuzadozedid::client"};
kmr_common::config::LogThrottle process_add_failures{std::chrono::seconds(5)};

using LocalChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// Feeds the local candidates into the channel until gathering ends (then
// eof) or the bridge closes the channel.
asio::awaitable<void> pump_local(NextLocalIceCandidate next, std::shared_ptr<LocalChannel> ch) {
  for (;;) {
    auto c = co_await next();
    if (!c || !ch->is_open()) break;
    auto [ec] = co_await ch->async_send(boost::system::error_code(), std::move(*c), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  // The end goes through the queue: closing it would drop what is queued.
  if (ch->is_open()) {
    co_await ch->async_send(asio::error::eof, std::string(), asio::as_tuple(asio::use_awaitable));
  }
}

struct Sent {
  std::string candidate;
  std::chrono::steady_clock::time_point at;
};

}  // namespace

asio::awaitable<void> run_ice_bridge(kmr_common::Stream rendezvous, NextLocalIceCandidate local,
                                     AddRemoteIceCandidate add_remote, std::string peer_id, std::string session_key,
                                     std::shared_ptr<StopSignal> stop, IceBridgeEnv env) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<LocalChannel>(ex, kIceLocalQueue);
  asio::co_spawn(ex, pump_local(std::move(local), ch), asio::detached);
  std::deque<Sent> sent;
  auto send = [&](const std::string& candidate, bool again) -> asio::awaitable<void> {
    kmr::RendezvousMessage m;
    auto& ic = m.mut_ice_candidate();
    ic.id = peer_id;
    ic.session_key = session_key;
    ic.candidate = candidate;
    auto r = co_await kmr_common::timeout(*env.timers, kIceSendTimeoutMs, rendezvous.send(m));
    if (r.ok()) co_return;
    if (r.error() == kmr_common::kDeadlineElapsed) {
      KMR_LOG_WARN(logger, "{}", again ? "WebRTC ICE candidate re-send timed out" : "WebRTC ICE candidate send timed out");
    } else {
      KMR_LOG_WARN(logger, "failed to {}send WebRTC ICE candidate: {}", again ? "re-" : "", r.error());
    }
  };
  bool local_open = true;
  while (!stop->fired()) {
    while (local_open) {
      std::optional<std::string> c;
      bool closed = false;
      const bool got = ch->try_receive([&](boost::system::error_code ec, std::string s) {
        if (ec) {
          closed = true;
        } else {
          c = std::move(s);
        }
      });
      if (!got) break;
      if (closed) {
        local_open = false;
        break;
      }
      co_await send(*c, false);
      sent.push_back({std::move(*c), env.clock->steady_now()});
    }
    const auto now = env.clock->steady_now();
    while (!sent.empty() && now - sent.front().at > std::chrono::milliseconds(kIceResendAgeMs)) {
      Sent s = std::move(sent.front());
      sent.pop_front();
      co_await send(s.candidate, true);
    }
    auto event = co_await (stop->wait() || kmr_common::within(*env.timers, kIceReadSliceMs, rendezvous.next()));
    if (event.index() == 0) break;
    auto& frame = std::get<1>(event);
    if (!frame.ok() && frame.error() == kmr_common::kDeadlineElapsed) continue;
    if (!frame.ok() || !frame->has_value()) {
      KMR_LOG_DEBUG(logger, "WebRTC ICE bridge socket read ended: {}", frame.ok() ? "end of stream" : frame.error());
      break;
    }
    auto msg = kmr::RendezvousMessage::parse_from_bytes(**frame);
    if (!msg.ok() || !msg->has_ice_candidate()) continue;
    const kmr::IceCandidate& ic = msg->ice_candidate();
    // Another session's candidates are not ours to try.
    if (ic.session_key != session_key) continue;
    auto added = co_await add_remote(ic.candidate);
    if (!added.ok()) {
      auto& gate = env.add_failures ? *env.add_failures : process_add_failures;
      if (auto count = gate.check(env.clock->steady_now())) {
        KMR_LOG_WARN(logger, "failed to add {} WebRTC ICE candidate(s), last: {}", *count, added.error());
      }
    }
  }
  ch->close();
}

std::shared_ptr<StopSignal> spawn_ice_bridge(const asio::any_io_executor& ex, kmr_common::Stream rendezvous,
                                             kmr_common::webrtc::WebRtcStream rtc, std::string peer_id,
                                             IceBridgeEnv env) {
  auto stop = StopSignal::make(ex);
  std::optional<kmr_common::webrtc::CandidateReceiver> rx = rtc.take_candidates();
  NextLocalIceCandidate local;
  if (rx) {
    local = [rx = std::make_shared<kmr_common::webrtc::CandidateReceiver>(*rx)]() { return rx->next(); };
  } else {
    local = []() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
  }
  AddRemoteIceCandidate add = [rtc](std::string c) mutable { return rtc.add_remote_candidate(std::move(c)); };
  std::string key = rtc.key();
  asio::co_spawn(ex,
                 run_ice_bridge(std::move(rendezvous), std::move(local), std::move(add), std::move(peer_id),
                                std::move(key), stop, env),
                 asio::detached);
  return stop;
}

asio::awaitable<kmr_common::Result<WebRtcLegOutcome>> webrtc_leg(kmr_common::webrtc::WebRtcStream rtc,
                                                                uint64_t timeout_ms) {
  auto up = co_await rtc.wait_connected(timeout_ms);
  if (!up.ok()) co_return up.error_value();
  const std::optional<bool> relayed = co_await rtc.is_relayed();
  co_return WebRtcLegOutcome{kmr_common::Stream(rtc.clone_handle()), relayed == std::optional<bool>(false)};
}

}  // namespace marivolte::client
