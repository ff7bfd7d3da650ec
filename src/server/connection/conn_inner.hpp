// ConnInner: the handle through which services, handlers and the input thread
// queue messages for one connection, and the send-path rules the connection
// task applies to what it takes from those queues.
//
// Two queues per connection: video frames and display switches go to the
// video queue (so a backlog of frames never delays control messages, and a
// display switch stays behind the frames queued before it), everything else
// to the main queue. Each item carries the instant it was queued.
//
// The bytes waiting in both queues are counted: a producer that can wait
// (the terminal's polling pass) asks backlogged() and holds its output while
// a peer that stops reading has kMaxQueuedBytes (its bound) or more waiting.
//
// Threading: send() from any thread, never blocks; the connection task is the
// only receiver and calls taken() for each item it takes. Once the task
// closes the queues, send() is a logged no-op.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

// What the connection task takes from a queue in one wake-up, in order.
using QueuedBatch = std::vector<QueuedMessage>;
using BatchHandOff = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, QueuedBatch)>;
inline constexpr size_t kMaxQueuedBatch = 64;

std::shared_ptr<MessageChannel> make_message_channel(const boost::asio::any_io_executor& ex);
// Frees what a closed queue still buffers; it stays closed.
void drop_queued(MessageChannel& ch);

bool goes_to_video_queue(const kmr::Message& msg);

// Bytes queued for one connection before its producers pause: a few seconds
// of a busy terminal or a file block stream on a slow link, far below what a
// peer that never reads could otherwise make the server hold.
inline constexpr int64_t kMaxQueuedBytes = 4 << 20;
// What one queued item holds beside its wire bytes (the record, its shared
// owner, the queue's node): small frames are counted at what they cost.
inline constexpr int64_t kQueuedItemCost = 256;
// The bytes an item counts for.
int64_t queued_cost(const kmr::Message& msg);

class ConnInner {
 public:
  // `max_queued_bytes`: the backlog at which producers pause (smaller only in
  // a test, which then fills it with less output).
  ConnInner(int32_t id, std::shared_ptr<MessageChannel> main, std::shared_ptr<MessageChannel> video,
            const kmr_common::config::Clock& clock = kmr_common::config::process_clock(),
            int64_t max_queued_bytes = kMaxQueuedBytes)
      : id_(id), max_queued_(max_queued_bytes), main_(std::move(main)), video_(std::move(video)), clock_(&clock) {}

  int32_t id() const { return id_; }
  void send(SharedMessage msg) const;
  void send(kmr::Message msg) const { send(std::make_shared<const kmr::Message>(std::move(msg))); }
  // The connection task took `item` off a queue.
  void taken(const QueuedMessage& item) const;
  int64_t queued_bytes() const { return bytes_->load(std::memory_order_relaxed); }
  bool backlogged() const { return queued_bytes() >= max_queued_; }
  int64_t max_queued_bytes() const { return max_queued_; }

 private:
  int32_t id_;
  int64_t max_queued_;
  // Shared by every copy: services hold copies of the connection's handle.
  std::shared_ptr<std::atomic<int64_t>> bytes_ = std::make_shared<std::atomic<int64_t>>(0);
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
