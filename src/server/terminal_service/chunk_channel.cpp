#include "server/terminal_service/chunk_channel.hpp"

namespace marivolte::server::terminal_service {

SendResult ChunkChannel::try_send(std::string chunk) {
  {
    std::lock_guard lk(mu_);
    if (!receiver_) return SendResult::kClosed;
    if (!q_.empty() && (q_.size() >= max_chunks_ || bytes_ + chunk.size() > max_bytes_)) return SendResult::kFull;
    bytes_ += chunk.size();
    q_.push_back(std::move(chunk));
  }
  cv_.notify_one();
  return SendResult::kSent;
}

std::optional<std::string> ChunkChannel::try_receive() {
  std::optional<std::string> c;
  {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    c = std::move(q_.front());
    q_.pop_front();
    bytes_ -= c->size();
  }
  room_.notify_one();
  return c;
}

void ChunkChannel::add_sender() {
  std::lock_guard lk(mu_);
  ++senders_;
}

void ChunkChannel::drop_sender() {
  {
    std::lock_guard lk(mu_);
    --senders_;
  }
  cv_.notify_all();
}

void ChunkChannel::drop_receiver() {
  {
    std::lock_guard lk(mu_);
    receiver_ = false;
    q_.clear();
    bytes_ = 0;
  }
  room_.notify_all();
}

size_t ChunkChannel::queued() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

ChunkChannelEnds make_chunk_channel(size_t max_chunks, size_t max_bytes) {
  auto ch = std::make_shared<ChunkChannel>(max_chunks, max_bytes);
  return ChunkChannelEnds{ChunkSender(ch), ChunkReceiver(ch)};
}

}  // namespace marivolte::server::terminal_service
