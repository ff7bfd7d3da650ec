// ChunkChannel: the bounded queue of byte chunks between a terminal and its
// reader or writer thread.
//
// make_chunk_channel gives one sender and one receiver. Senders may be
// copied (a data action takes its own); the channel counts as closed for the
// receiver once every sender is gone and the queue is drained, and for the
// senders once the receiver is gone. Nothing here waits except receive
// (the writer thread) and send (the reader thread).
//
// Bounds: `max_chunks` chunks and `max_bytes` bytes queued; a chunk that
// would pass either is refused as full (an empty queue takes any one chunk,
// so a single large chunk is never refused for ever). send() waits for room
// instead: the terminal's reader uses it, so a shell whose output nobody
// takes blocks on its own write and nothing it wrote is lost.
//
// Threading: any thread; one mutex per channel, held only to queue or take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace marivolte::server::terminal_service {

enum class SendResult { kSent, kFull, kClosed };

class ChunkChannel {
 public:
  ChunkChannel(size_t max_chunks, size_t max_bytes) : max_chunks_(max_chunks), max_bytes_(max_bytes) {}

  SendResult try_send(std::string chunk);
  // Waits for room; kFull only when `give_up` (checked every `poll`) says so.
  template <class Pred>
  SendResult send(std::string& chunk, Pred give_up, std::chrono::milliseconds poll);
  // Next chunk without waiting.
  std::optional<std::string> try_receive();
  // Waits for the next chunk; nothing once the channel is closed and empty,
  // or when `give_up` (checked every `poll`) says so.
  template <class Pred>
  std::optional<std::string> receive(Pred give_up, std::chrono::milliseconds poll);

  void add_sender();
  void drop_sender();
  void drop_receiver();
  size_t queued() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::deque<std::string> q_;
  size_t bytes_ = 0;
  size_t senders_ = 0;
  bool receiver_ = true;
  const size_t max_chunks_;
  const size_t max_bytes_;
};

class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<ChunkChannel> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_sender();
  }
  ChunkSender(const ChunkSender& o) : ChunkSender(o.ch_) {}
  ChunkSender(ChunkSender&& o) noexcept : ch_(std::move(o.ch_)) {}
  ChunkSender& operator=(ChunkSender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~ChunkSender() {
    if (ch_) ch_->drop_sender();
  }
  explicit operator bool() const { return ch_ != nullptr; }
  SendResult try_send(std::string chunk) const { return ch_ ? ch_->try_send(std::move(chunk)) : SendResult::kClosed; }
  template <class Pred>
  SendResult send(std::string& chunk, Pred give_up, std::chrono::milliseconds poll) const {
    return ch_ ? ch_->send(chunk, give_up, poll) : SendResult::kClosed;
  }

 private:
  std::shared_ptr<ChunkChannel> ch_;
};

class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  explicit ChunkReceiver(std::shared_ptr<ChunkChannel> ch) : ch_(std::move(ch)) {}
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ChunkReceiver(ChunkReceiver&& o) noexcept : ch_(std::move(o.ch_)) {}
  ChunkReceiver& operator=(ChunkReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~ChunkReceiver() { reset(); }
  void reset() {
    if (ch_) ch_->drop_receiver();
    ch_.reset();
  }
  explicit operator bool() const { return ch_ != nullptr; }
  ChunkChannel* operator->() const { return ch_.get(); }

 private:
  std::shared_ptr<ChunkChannel> ch_;
};

struct ChunkChannelEnds {
  ChunkSender sender;
  ChunkReceiver receiver;
};
ChunkChannelEnds make_chunk_channel(size_t max_chunks, size_t max_bytes);

template <class Pred>
SendResult ChunkChannel::send(std::string& chunk, Pred give_up, std::chrono::milliseconds poll) {
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!receiver_) return SendResult::kClosed;
      if (q_.empty() || (q_.size() < max_chunks_ && bytes_ + chunk.size() <= max_bytes_)) break;
      if (give_up()) return SendResult::kFull;
      room_.wait_for(lk, poll);
    }
    bytes_ += chunk.size();
    q_.push_back(std::move(chunk));
  }
  cv_.notify_one();
  return SendResult::kSent;
}

template <class Pred>
std::optional<std::string> ChunkChannel::receive(Pred give_up, std::chrono::milliseconds poll) {
  std::unique_lock lk(mu_);
  while (q_.empty()) {
    if (senders_ == 0 || give_up()) return std::nullopt;
    cv_.wait_for(lk, poll);
  }
  std::string c = std::move(q_.front());
  q_.pop_front();
  bytes_ -= c.size();
  lk.unlock();
  room_.notify_one();
  return c;
}

}  // namespace marivolte::server::terminal_service
