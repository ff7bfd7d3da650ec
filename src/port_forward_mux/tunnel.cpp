#include "port_forward_mux/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "port_forward_mux/fair_race.hpp"
#include "protocol/misc_rules.hpp"

namespace marivolte::port_forward_mux {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const kmr_common::log::Logger logger{"vuzadozedid::port_forward_mux::tunnel"};

uint64_t ms_left(Clock::time_point now, Clock::time_point deadline) {
  if (deadline <= now) return 0;
  return static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace

TunnelSignals new_tunnel_signals() { return TunnelSignals{}; }

asio::awaitable<void> run_tunnel(TunnelParts p, TunnelEnv env) {
  FairOrder order;
  client::StreamSender peer(p.stream);
  // The silence limit counts from the last frame, not from the last turn:
  // a tunnel that only sends would otherwise never notice a dead peer.
  Clock::time_point deadline = env.clock->steady_now() + std::chrono::milliseconds(kTunnelReadTimeoutMs);
  std::string reason;
  while (reason.empty()) {
    std::optional<kmr::Message> control, data;
    std::optional<kmr_common::NextFrame> frame;
    bool window = false;
    const std::vector<Branch> inputs{
        [&]() -> asio::awaitable<void> { control = co_await p.queues.control.next(); },
        [&]() -> asio::awaitable<void> {
          frame.emplace(co_await p.stream.next_timeout(ms_left(env.clock->steady_now(), deadline)));
        },
        [&]() -> asio::awaitable<void> {
          auto [ec, m] = co_await p.queues.data->async_receive(asio::as_tuple(asio::use_awaitable));
          if (!ec) data.emplace(std::move(m));
        },
        [&]() -> asio::awaitable<void> {
          window = co_await p.window.changed() != WatchReceiver<bool>::Change::kCancelled;
        }};
    const size_t won = co_await fair_race(inputs, order);
    // A read cut short by another input's win is no verdict on the stream.
    if (won != 1 && frame && !(frame->ok() && frame->value())) frame.reset();
    for (size_t i : examine_order(won, inputs.size(), order)) {
      if (!reason.empty()) break;
      switch (i) {
        case 0:
        case 2: {
          auto& m = i == 0 ? control : data;
          if (!m) break;
          auto st = co_await p.stream.send(*m);
          if (!st.ok()) reason = "send failed: " + st.error();
          break;
        }
        case 1: {
          if (!frame) break;
          if (!frame->ok()) {
            reason = "read failed: " + frame->error();
            break;
          }
          if (!frame->value()) {
            reason = std::string(kTunnelSilent);
            break;
          }
          deadline = env.clock->steady_now() + std::chrono::milliseconds(kTunnelReadTimeoutMs);
          auto msg = kmr::Message::parse_from_bytes(*frame->value());
          if (!msg.ok()) break;
          if (msg->has_test_delay()) {
            co_await client::echo_test_delay(*p.session, msg->test_delay(), peer);
          } else if (msg->has_misc()) {
            if (msg->misc().has_close_reason()) reason = "closed by peer: " + msg->misc().close_reason();
          } else if (msg->has_port_forward_channel()) {
            auto text = p.mux->handle_channel_message(std::move(msg->mut_port_forward_channel()));
            if (text) p.session->msgbox("error", "Error", *text, "");
          }
          break;
        }
        case 3: {
          if (!window) break;
          if (p.kcp) {
            auto farewell = protocol::close_reason_message(protocol::kCloseKcp);
            auto sent = co_await kmr_common::timeout(*env.timers, kKcpFarewellMs, p.stream.send(farewell));
            if (!sent.ok()) {
              if (sent.error() == kmr_common::kDeadlineElapsed) {
                KMR_LOG_DEBUG(logger, "port forward close reason not sent: send timed out");
              } else {
                KMR_LOG_DEBUG(logger, "port forward close reason not sent: {}", sent.error());
              }
            }
            co_await env.timers->wait(kKcpFarewellMs);
          }
          reason = std::string(kWindowClosed);
          break;
        }
      }
    }
  }
  KMR_LOG_INFO(logger, "port forward tunnel ended: {}", reason);
  p.mux->shutdown();
  p.slot.replace_if(
      [&](const TunnelState& s) { return s.kind == TunnelState::Kind::kMultiplexed && s.mux == p.mux; },
      TunnelState::none());
  p.queues.close();
  p.session.reset();
}

}  // namespace marivolte::port_forward_mux
