// What the session loop hands its decoder threads: the DecoderMessage
// variants, the unbounded channel that carries them, and the bounded frame
// queue a display's delta frames wait in.
//
// The loop is the only sender of a channel and of a queue; one decoder thread
// is their only receiver. Sends never block. Closing the channel wakes the
// receiver, which then gets nothing more (messages still waiting are dropped:
// a closing session does not decode its backlog).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "base/message.hpp"

namespace marivolte::client {

struct DecoderMessage {
  // One frame waits in the display's frame queue.
  struct QueuedFrame {};
  // A whole frame (a key frame), bypassing the queue.
  struct VideoFrame {
    kmr::VideoFrame frame;
  };
  struct AudioFrame {
    kmr::AudioFrame frame;
  };
  struct AudioFormat {
    kmr::AudioFormat format;
  };
  struct Reset {};
  struct RecordScreen {
    bool start = false;
  };
  // The window shows another part: the last picture is converted again.
  struct ConvertAgain {};
  std::variant<QueuedFrame, VideoFrame, AudioFrame, AudioFormat, Reset, RecordScreen, ConvertAgain> value;
};

template <class T>
class Channel {
 public:
  // False once closed.
  bool send(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      items_.clear();
    }
    cv_.notify_all();
  }
  // Blocks for the next item; nothing once the channel is closed.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

using DecoderChannel = Channel<DecoderMessage>;

// The delta frames of one display. A push into a full queue displaces the
// oldest frame and hands it back, so a decoder that falls behind costs a key
// frame request, never memory or a blocked loop.
class FrameQueue {
 public:
  // 120 frames: four seconds at 30 fps, beyond which a fresh key frame is
  // cheaper than catching up.
  static constexpr size_t kCapacity = 120;

  std::optional<kmr::VideoFrame> force_push(kmr::VideoFrame frame) {
    std::lock_guard lk(mu_);
    std::optional<kmr::VideoFrame> displaced;
    if (frames_.size() >= kCapacity) {
      displaced = std::move(frames_.front());
      frames_.pop_front();
    }
    frames_.push_back(std::move(frame));
    return displaced;
  }
  std::optional<kmr::VideoFrame> pop() {
    std::lock_guard lk(mu_);
    if (frames_.empty()) return std::nullopt;
    kmr::VideoFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return frames_.size();
  }
  static constexpr size_t capacity() { return kCapacity; }

 private:
  mutable std::mutex mu_;
  std::deque<kmr::VideoFrame> frames_;
};

}  // namespace marivolte::client
