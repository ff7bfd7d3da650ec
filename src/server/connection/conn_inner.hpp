// ConnInner: the handle through which services, handlers and the input thread
// queue messages for one connection, and the send-path rules the connection
// task applies to what it takes from those queues.
//
// Two queues per connection: video frames and display switches go to the
// video queue (so a backlog of frames never delays control messages, and a
// display switch stays behind the frames queued before it), everything else
// to the main queue. Each item carries the instant it was queued.
//
// Threading: send() from any thread, never blocks; the connection task is the
// only receiver. Once the task closes the queues, send() is a logged no-op.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/message.hpp"
#include "kmr_common/config/clock.hpp"

namespace marivolte::server::connection {

using SteadyTime = std::chrono::steady_clock::time_point;
using SharedMessage = std::shared_ptr<const kmr::Message>;
using QueuedMessage = std::pair<SteadyTime, SharedMessage>;
// Unbounded in practice (its capacity is the largest size); the connection
// task drains it, and stale audio is dropped there.
using MessageChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, QueuedMessage)>;

std::shared_ptr<MessageChannel> make_message_channel(const boost::asio::any_io_executor& ex);

bool goes_to_video_queue(const kmr::Message& msg);

class ConnInner {
 public:
  ConnInner(int32_t id, std::shared_ptr<MessageChannel> main, std::shared_ptr<MessageChannel> video,
            const kmr_common::config::Clock& clock = kmr_common::config::process_clock())
      : id_(id), main_(std::move(main)), video_(std::move(video)), clock_(&clock) {}

  int32_t id() const { return id_; }
  void send(SharedMessage msg) const;
  void send(kmr::Message msg) const { send(std::make_shared<const kmr::Message>(std::move(msg))); }

 private:
  int32_t id_;
  std::shared_ptr<MessageChannel> main_;
  std::shared_ptr<MessageChannel> video_;
  const kmr_common::config::Clock* clock_;
};

// ---- What the connection task does with a queued item ----

// An audio frame older than this is dropped instead of sent.
inline constexpr std::chrono::milliseconds kAudioMaxAge{1000};
bool audio_frame_fresh(SteadyTime queued, SteadyTime now);

// The part of a display that cursor scaling needs.
struct DisplayArea {
  int32_t x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};
DisplayArea display_area(const kmr::DisplayInfo& d);

// A position inside a display of scale above 1 is scaled about the display's
// origin; anything else passes unchanged. Unknown fields are kept.
kmr::CursorPosition scale_cursor_position(const kmr::CursorPosition& pos, const std::optional<DisplayArea>& current);

}  // namespace marivolte::server::connection
