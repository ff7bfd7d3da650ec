#include "port_forward_mux/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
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

namespace {

// The tunnel loop's state. Writes keep the stream's reading going: the
// controlled side writes and reads in one loop too, so two sides that both
// only wrote while their socket buffers are full would wait for each other
// forever. A frame's write and the next frame's read share no state of
// the stream (one read and one write on the socket, per-direction nonces).
class Loop {
 public:
  Loop(TunnelParts& p, const TunnelEnv& env) : p_(p), env_(env) { restart_deadline(); }

  asio::awaitable<std::string> run() {
    while (reason_.empty()) {
      if (!probes_.empty()) {
        kmr::TestDelay probe = std::move(probes_.front());
        probes_.pop_front();
        Sender sender(*this);
        co_await client::echo_test_delay(*p_.session, std::move(probe), sender);
        continue;
      }
      co_await turn();
    }
    co_return reason_;
  }

 private:
  // echo_test_delay's way onto the stream.
  class Sender final : public client::PeerSender {
   public:
    explicit Sender(Loop& l) : l_(l) {}
    asio::awaitable<kmr_common::Status> send(const kmr::Message& m) override { co_return co_await l_.write(m); }
    bool keyed() const override { return l_.p_.stream.is_keyed(); }

   private:
    Loop& l_;
  };

  void restart_deadline() {
    deadline_ = env_.clock->steady_now() + std::chrono::milliseconds(kTunnelReadTimeoutMs);
  }
  uint64_t left() const { return ms_left(env_.clock->steady_now(), deadline_); }

  // One frame from the peer; probes that come while a write runs wait for it.
  void on_frame(const kmr_common::Bytes& bytes) {
    restart_deadline();
    auto msg = kmr::Message::parse_from_bytes(bytes);
    if (!msg.ok()) return;
    if (msg->has_test_delay()) {
      probes_.push_back(msg->test_delay());
    } else if (msg->has_misc()) {
      if (msg->misc().has_close_reason()) reason_ = "closed by peer: " + msg->misc().close_reason();
    } else if (msg->has_port_forward_channel()) {
      auto text = p_.mux->handle_channel_message(std::move(msg->mut_port_forward_channel()));
      if (text) p_.session->msgbox("error", "Error", *text, "");
    }
  }

  // Writes one message completely, reading (and handling) frames meanwhile.
  asio::awaitable<kmr_common::Status> write(const kmr::Message& m) {
    std::optional<kmr_common::Status> sent;
    const std::vector<Branch> both{
        [&]() -> asio::awaitable<void> { sent.emplace(co_await p_.stream.send(m)); },
        [&]() -> asio::awaitable<void> {
          while (reason_.empty()) {
            auto f = co_await p_.stream.next_timeout(left());
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
              if (f.ok() && f.value()) on_frame(*f.value());
              co_return;
            }
            if (!f.ok()) {
              reason_ = "read failed: " + f.error();
            } else if (!f.value()) {
              reason_ = std::string(kTunnelSilent);
            } else {
              on_frame(*f.value());
            }
          }
          // The write still has to finish (or fail) before the loop ends.
          asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }};
    (void)co_await fair_race(both, order_);
    if (!sent) co_return kmr_common::make_error("send cancelled");
    co_return *sent;
  }

  asio::awaitable<void> turn() {
    std::optional<kmr::Message> control, data;
    std::optional<kmr_common::NextFrame> frame;
    bool window = false;
    const std::vector<Branch> inputs{
        [&]() -> asio::awaitable<void> { control = co_await p_.queues.control.next(); },
        [&]() -> asio::awaitable<void> { frame.emplace(co_await p_.stream.next_timeout(left())); },
        [&]() -> asio::awaitable<void> {
          auto [ec, m] = co_await p_.queues.data->async_receive(asio::as_tuple(asio::use_awaitable));
          if (!ec) data.emplace(std::move(m));
        },
        [&]() -> asio::awaitable<void> {
          const auto change = co_await p_.window.changed();
          window = change != WatchReceiver<bool>::Change::kCancelled;
        }};
    const size_t won = co_await fair_race(inputs, order_);
    // A read cut short by another input's win is no verdict on the stream.
    if (won != 1 && frame && !(frame->ok() && frame->value())) frame.reset();
    // A frame read in this turn goes first: the writes below read on, and
    // the peer's records must be handled in the order they came.
    if (frame) {
      if (!frame->ok()) {
        reason_ = "read failed: " + frame->error();
      } else if (!frame->value()) {
        reason_ = std::string(kTunnelSilent);
      } else {
        on_frame(*frame->value());
      }
    }
    for (size_t i : examine_order(won, inputs.size(), order_)) {
      if (!reason_.empty()) break;
      switch (i) {
        case 0:
        case 2: {
          auto& m = i == 0 ? control : data;
          if (!m) break;
          auto st = co_await write(*m);
          if (!st.ok() && reason_.empty()) reason_ = "send failed: " + st.error();
          break;
        }
        case 1: break;  // handled above
        case 3:
          if (!window) break;
          if (p_.kcp) {
            auto farewell = protocol::close_reason_message(protocol::kCloseKcp);
            auto sent = co_await kmr_common::timeout(*env_.timers, kKcpFarewellMs, p_.stream.send(farewell));
            if (!sent.ok()) {
              if (sent.error() == kmr_common::kDeadlineElapsed) {
                KMR_LOG_DEBUG(logger, "port forward close reason not sent: send timed out");
              } else {
                KMR_LOG_DEBUG(logger, "port forward close reason not sent: {}", sent.error());
              }
            }
            co_await env_.timers->wait(kKcpFarewellMs);
          }
          reason_ = std::string(kWindowClosed);
          break;
      }
    }
  }

  TunnelParts& p_;
  const TunnelEnv& env_;
  FairOrder order_;
  Clock::time_point deadline_;
  std::deque<kmr::TestDelay> probes_;
  std::string reason_;
};

}  // namespace

asio::awaitable<void> run_tunnel(TunnelParts p, TunnelEnv env) {
  std::string reason;
  {
    Loop loop(p, env);
    reason = co_await loop.run();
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
