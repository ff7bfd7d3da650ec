// Connection: the loop over the peer's frames, the manager's messages, the
// services' queues, the close requests and the deadlines, and one step of
// each kind of event.
#include "server/connection/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "kmr_common/log/log.hpp"
#include "platform/heap.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "server/connection/access_lists.hpp"
#include "server/connection/hand_off.hpp"
#include "server/terminal_service/terminal_service.hpp"
#include "server/video_qos/video_qos.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kmr::PermissionInfo;
namespace cfg = kmr_common::config;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

std::chrono::nanoseconds time_until(SteadyTime from, SteadyTime to) {
  if (to <= from) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

// A wait that only the caller's cancellation ends (a disabled branch). A
// channel that nobody sends on: its cancellation comes back through this
// task's own executor, where a cancelled timer's would go through the
// runtime's shared queue and wake another thread, once per race.
asio::awaitable<void> forever() {
  asio::experimental::channel<void(boost::system::error_code)> never(co_await asio::this_coro::executor, 0);
  co_await never.async_receive(asio::as_tuple(asio::use_awaitable));
}

template <class Channel, class T>
asio::awaitable<void> receive_into(std::shared_ptr<Channel> ch, std::optional<T>& out, bool& closed) {
  if (!ch || closed) co_return co_await forever();
  auto [ec, v] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    out.emplace(std::move(v));
  } else if (ec == asio::experimental::error::channel_closed) {
    closed = true;
  }
}
}  // namespace

struct Connection::Events {
  std::optional<kmr_common::NextFrame> frame;
  std::optional<QueuedBatch> main, video;
  std::optional<std::optional<ipc::Data>> cm, privacy;
  std::optional<kmrs_http::DisconnectList> disconnect;
  bool evicted = false;
};
asio::awaitable<void> Connection::wait_events(std::chrono::nanoseconds wait, Events& ev) {
  using namespace asio::experimental::awaitable_operators;
  auto frame_op = [&]() -> asio::awaitable<void> { ev.frame.emplace(co_await stream_.next()); };
  auto evict_op = [&]() -> asio::awaitable<void> {
    if (!args_.guard || args_.guard->empty()) co_return co_await forever();
    co_await args_.guard->wait_evicted();
    ev.evicted = args_.guard->evicted();
  };
  auto won = co_await (frame_op() || receive_into(main_ho_, ev.main, main_ended_) ||
                       receive_into(video_ho_, ev.video, video_ended_) || receive_into(cm_ho_, ev.cm, cm_ended_) ||
                       receive_into(privacy_ho_, ev.privacy, privacy_ended_) ||
                       receive_into(disconnect_ho_, ev.disconnect, disconnect_ended_) || evict_op() ||
                       timers_->wait_for(wait));
  // A read cut short because another branch won is no error of the stream.
  if (ev.frame && !ev.frame->ok() && won.index() != 0) ev.frame.reset();
  // The manager link ended.
  if (ev.cm && !*ev.cm) {
    cm_ended_ = true;
    ev.cm.reset();
  }
}

asio::awaitable<void> Connection::main_loop() {
  SteadyTime next_tick = start_time_;  // the first tick passes at once
  std::minstd_rand rng(static_cast<uint32_t>(args_.id) * 2654435761u);
  while (!closed_) {
    const auto t = now();
    if (!authorized_ && t >= start_time_ + kLoginDeadline) {
      on_close("Timeout", true);
      co_return;
    }
    if (t >= next_tick) {
      next_tick = t + 1s;
      if (!co_await on_tick(t)) co_return;
      continue;
    }
    if (t >= next_file_tick_) {
      if (!co_await on_file_timer()) co_return;
      continue;
    }
    auto wake = std::min(next_tick, next_file_tick_);
    if (!authorized_) wake = std::min(wake, start_time_ + kLoginDeadline);
    Events ev;
    co_await wait_events(time_until(t, wake), ev);
    const SteadyTime deaf_from = now();
    // Several branches may be ready after one wait; a random first one keeps
    // a busy queue from always going ahead of the others.
    const int first = static_cast<int>(rng() % 7);
    for (int k = 0; k < 7 && !closed_; ++k) {
      bool go_on = true;
      switch ((first + k) % 7) {
        case 0:
          if (ev.evicted) {
            on_close("Timeout", true);
            go_on = false;
          }
          break;
        case 1:
          if (ev.frame) go_on = co_await on_frame(std::move(*ev.frame));
          break;
        case 2:
          if (ev.cm) go_on = co_await on_cm_data(std::move(**ev.cm));
          break;
        case 3:
          if (ev.video) go_on = co_await on_queued_batch(std::move(*ev.video), true);
          break;
        case 4:
          if (ev.main) go_on = co_await on_queued_batch(std::move(*ev.main), false);
          break;
        case 5:
          if (ev.privacy && *ev.privacy && std::holds_alternative<ipc::data::Close>(**ev.privacy)) {
            const kmr::Message m =
                protocol::privacy_notice_message(kmr::BackNotification::PrivacyModeState::PrvOnByOther);
            auto sent = co_await stream_.send(m);
            if (!sent.ok()) KMR_LOG_DEBUG(logger, "Failed to send the last message before closing: {}", sent.error());
            on_close("privacy mode", false);
            go_on = false;
          } else if (ev.privacy && *ev.privacy) {
            if (const auto* s = std::get_if<ipc::data::PrivacyModeState>(&**ev.privacy)) {
              co_await send(privacy_state_message(*s));
            }
          }
          break;
        case 6:
          if (ev.disconnect && std::find(ev.disconnect->begin(), ev.disconnect->end(), args_.id) != ev.disconnect->end()) {
            closed_by_request_ = true;
            co_await send_close_reason(protocol::kCloseByWebConsole);
            on_close("web console", true);
            go_on = false;
          }
          break;
      }
      if (!go_on) co_return;
    }
    // While the loop sends it reads no frame: a peer's frames that waited
    // behind a send held up by that peer's back-pressure are no silence.
    if (last_recv_time_ < deaf_from) last_recv_time_ += now() - deaf_from;
  }
}

asio::awaitable<bool> Connection::on_tick(SteadyTime t) {
  // Housekeeping.
  if (env_.shared) env_.shared->check_keep_awake_option();
  co_await answer_unlinked_requests();
  if (remove_log_) {
    for (auto& d : remove_log_->on_timer(t)) send_to_cm(std::move(d));
  }
  if (authorized_) update_supported_encoding();
  if (auto_disconnect_ && t - auto_disconnect_->first > std::chrono::minutes(auto_disconnect_->second)) {
    co_await send_close_reason(protocol::kCloseInactivity);
    on_close("auto disconnect", true);
    co_return false;
  }
  // The second timer.
  if (t - last_recv_time_ >= kSilenceLimit) {
    on_close("Timeout", true);
    co_return false;
  }
  const auto sent_at = round_trip_.outstanding_since();
  if (!sent_at && !(authorized_ && port_forward_socket_)) {
    uint32_t bitrate = 0;
    if (env_.qos) {
      std::lock_guard lock(env_.qos->mu);
      bitrate = env_.qos->qos.bitrate();
    }
    if (auto m = round_trip_.tick(steady_ms(t), bitrate)) co_await send(*m);
  } else if (env_.qos && sent_at) {
    const int64_t age = steady_ms(t) - *sent_at;
    std::lock_guard lock(env_.qos->mu);
    env_.qos->qos.on_timeout(args_.id, static_cast<uint64_t>(std::max<int64_t>(age, 0)), t, wall_ms());
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_frame(kmr_common::NextFrame frame) {
  if (!frame.ok()) {
    on_close(frame.error(), true);
    co_return false;
  }
  if (!*frame) {
    on_close("Reset by the peer", true);
    co_return false;
  }
  last_recv_time_ = now();
  if (authorized_ && env_.shared && login_request_) {
    if (auto lr = env_.shared->session_last_receive(session_key())) lr->set(last_recv_time_);
  }
  auto msg = kmr::Message::parse_from_bytes(**frame);
  if (!msg.ok()) co_return true;
  if (!co_await on_message(std::move(msg).value())) co_return false;
  co_await run_pending_privacy();
  if (port_forward_socket_ && authorized_) {
    KMR_LOG_INFO(logger, "Port forward, last_test_delay is none: {}", !round_trip_.outstanding_since());
    // The loop hands the stream to the byte relay (run in the teardown).
    if (!round_trip_.outstanding_since()) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_queued_batch(QueuedBatch batch, bool video) {
  for (size_t i = 0; i < batch.size(); ++i) {
    const bool go_on = video ? co_await on_video_queue(std::move(batch[i])) : co_await on_main_queue(std::move(batch[i]));
    if (!go_on || closed_) {
      // What the peer will not get no longer counts against the services.
      for (size_t j = i + 1; j < batch.size(); ++j) inner_->taken(batch[j]);
      co_return go_on;
    }
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_video_queue(QueuedMessage item) {
  inner_->taken(item);
  const auto& [queued, msg] = item;
  // A peer that acknowledges frames itself paces the service with video_received.
  if (msg->has_video_frame() && !(login_request_ && login_request_->video_ack_required)) {
    if (auto server = args_.server.lock()) server->on_video_frame_fetched(msg->video_frame().display, args_.id, queued);
  }
  auto sent = co_await stream_.send(*msg);
  if (!sent.ok()) {
    // A failed write is the peer's stream failing: a peer that leaves while we
    // write is still a session's end, which may have to lock the screen.
    on_close(sent.error(), true);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_main_queue(QueuedMessage item) {
  inner_->taken(item);
  const auto& [queued, msg] = item;
  const kmr::Message* out = msg.get();
  kmr::Message scaled;
  switch (msg->union_case()) {
    case kmr::Message::UnionCase::kAudioFrame:
      if (!audio_frame_fresh(queued, now())) co_return true;
      break;
    case kmr::Message::UnionCase::kPeerInfo:
      displays_ = msg->peer_info().displays;
      break;
    case kmr::Message::UnionCase::kCursorPosition: {
      if (choices_.follow_remote_cursor) {
        co_await follow_cursor_display(msg->cursor_position().x, msg->cursor_position().y);
      }
      std::optional<DisplayArea> area;
      if (current_display_ >= 0 && static_cast<size_t>(current_display_) < displays_.size()) {
        area = display_area(displays_[static_cast<size_t>(current_display_)]);
      }
      scaled.set_cursor_position(scale_cursor_position(msg->cursor_position(), area));
      out = &scaled;
      break;
    }
    case kmr::Message::UnionCase::kCliprdr:
      if (!co_await handle_local_clipboard(msg->cliprdr())) co_return true;
      break;
    case kmr::Message::UnionCase::kMisc:
      if (msg->misc().union_case() == kmr::Misc::UnionCase::kStopService) {
        co_await send_close_reason("");
        on_close("stop service", false);
        co_return false;
      }
      break;
    default:
      break;
  }
  auto sent = co_await stream_.send(*out);
  if (!sent.ok()) {
    on_close(sent.error(), true);
    co_return false;
  }
  co_return true;
}

}  // namespace marivolte::server::connection
