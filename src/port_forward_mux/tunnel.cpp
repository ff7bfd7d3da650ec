#include "port_forward_mux/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <future>
#include <string>
#include <vector>

#include "client/stop_signal.hpp"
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

// The device probes about once a second and waits for each answer, so more
// than a few waiting is a flood: the oldest go (only the newest still
// measures the link).
constexpr size_t kMaxWaitingProbes = 4;

// The tunnel loop's state. The peer stream is read by a task of its own
// for the whole tunnel, which hands each frame on as it comes: the writes
// never stop the reading (the controlled side writes and reads in one loop
// too, so two sides that both only wrote while their socket buffers are
// full would wait for each other forever), and no read is started and cut
// short per message. A frame's write and the next frame's read share no
// state of the stream (one read and one write on the socket, per-direction
// nonces). Everything runs on the session's runtime, one thread, so the
// reader and the loop only interleave at their waits.
class Loop {
 public:
  Loop(TunnelParts& p, const TunnelEnv& env) : p_(p), env_(env) { restart_deadline(); }

  asio::awaitable<std::string> run() {
    auto ex = co_await asio::this_coro::executor;
    reader_event_ = std::make_shared<WakeSignal>(ex, 1);
    auto reader_done = client::StopSignal::make(ex);
    asio::co_spawn(ex, read_frames(), asio::bind_cancellation_slot(reader_stop_.slot(), [this, reader_done](std::exception_ptr e) {
      if (e && reason_.empty()) reason_ = "read failed: reader stopped";
      reader_done->fire();
      wake(*reader_event_);
    }));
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
    if (!reader_done->fired()) reader_stop_.emit(asio::cancellation_type::terminal);
    co_await reader_done->wait();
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

  // Reads until the tunnel ends; an end reason or a probe wakes the loop.
  asio::awaitable<void> read_frames() {
    while (reason_.empty()) {
      auto f = co_await p_.stream.next_timeout(left());
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      if (!f.ok()) {
        reason_ = "read failed: " + f.error();
      } else if (!f.value()) {
        reason_ = std::string(kTunnelSilent);
      } else {
        on_frame(*f.value());
      }
      if (!reason_.empty() || !probes_.empty()) wake(*reader_event_);
    }
  }

  // One frame from the peer, handled in the order the frames came; probes
  // wait for the loop, which answers them between writes.
  void on_frame(const kmr_common::Bytes& bytes) {
    restart_deadline();
    auto msg = kmr::Message::parse_from_bytes(bytes);
    if (!msg.ok()) return;
    if (msg->has_test_delay()) {
      if (probes_.size() == kMaxWaitingProbes) probes_.pop_front();
      probes_.push_back(msg->test_delay());
    } else if (msg->has_misc()) {
      if (msg->misc().has_close_reason()) reason_ = "closed by peer: " + msg->misc().close_reason();
    } else if (msg->has_port_forward_channel()) {
      auto text = p_.mux->handle_channel_message(std::move(msg->mut_port_forward_channel()));
      if (text) p_.session->msgbox("error", "Error", *text, "");
    }
  }

  // Writes one message completely; the reader goes on meanwhile.
  asio::awaitable<kmr_common::Status> write(const kmr::Message& m) { co_return co_await p_.stream.send(m); }

  asio::awaitable<void> write_out(const kmr::Message& m) {
    auto st = co_await write(m);
    if (!st.ok() && reason_.empty()) reason_ = "send failed: " + st.error();
  }

  asio::awaitable<void> close_window() {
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
  }

  std::optional<kmr::Message> try_data() {
    std::optional<kmr::Message> m;
    p_.queues.data->try_receive([&](boost::system::error_code ec, kmr::Message v) {
      if (!ec) m.emplace(std::move(v));
    });
    return m;
  }

  // One input: the control queue (0), the reader's news (1), the data
  // queue (2) or the window (3). What is ready is taken without a wait, the
  // inputs looked at in a fresh random order; only when nothing is ready
  // does the turn wait for the first of them.
  asio::awaitable<void> turn() {
    for (size_t i : order_.shuffled(4)) {
      switch (i) {
        case 0:
          if (auto m = p_.queues.control.try_next()) {
            co_await write_out(*m);
            co_return;
          }
          break;
        case 1: break;  // the reader's news are looked at by run() before every turn
        case 2:
          if (auto m = try_data()) {
            co_await write_out(*m);
            co_return;
          }
          break;
        case 3:
          if (p_.window.poll()) {
            co_await close_window();
            co_return;
          }
          break;
      }
    }

    std::optional<kmr::Message> control, data;
    bool window = false;
    const std::vector<Branch> inputs{
        [&]() -> asio::awaitable<void> { control = co_await p_.queues.control.next(); },
        [&]() -> asio::awaitable<void> {
          (void)co_await reader_event_->async_receive(asio::as_tuple(asio::use_awaitable));
        },
        [&]() -> asio::awaitable<void> {
          auto [ec, m] = co_await p_.queues.data->async_receive(asio::as_tuple(asio::use_awaitable));
          if (!ec) data.emplace(std::move(m));
        },
        [&]() -> asio::awaitable<void> {
          const auto change = co_await p_.window.changed();
          window = change != WatchReceiver<bool>::Change::kCancelled;
        }};
    const size_t won = co_await fair_race(inputs, order_);
    for (size_t i : examine_order(won, inputs.size(), order_)) {
      if (!reason_.empty()) break;
      switch (i) {
        case 0:
        case 2: {
          auto& m = i == 0 ? control : data;
          if (m) co_await write_out(*m);
          break;
        }
        case 1: break;
        case 3:
          if (window) co_await close_window();
          break;
      }
    }
  }

  TunnelParts& p_;
  const TunnelEnv& env_;
  FairOrder order_;
  asio::cancellation_signal reader_stop_;
  std::shared_ptr<WakeSignal> reader_event_;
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
  if (p.local) {
    // On the channels' thread, so that no send starts while the queues close.
    std::promise<void> closed;
    asio::post(p.local->executor(), [&] {
      p.queues.close();
      closed.set_value();
    });
    closed.get_future().wait();
  } else {
    p.queues.close();
  }
  p.session.reset();
  p.local.reset();
}

}  // namespace marivolte::port_forward_mux
