#include "clipboard/channels.hpp"

#include "clipboard/errors.hpp"
#include "kmr_common/log/log.hpp"

namespace clipboard {
namespace {
const kmr_common::log::Logger logger{"clipboard"};
}

bool ClipFileChannel::push(kmr::Cliprdr msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(msg));
  }
  cv_.notify_one();
  return true;
}

void ClipFileChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<kmr::Cliprdr> ClipFileChannel::try_recv() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  kmr::Cliprdr m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<kmr::Cliprdr> ClipFileChannel::recv() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  kmr::Cliprdr m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<kmr::Cliprdr> ClipFileChannel::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  kmr::Cliprdr m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<int32_t> ClipFileChannels::clip_channel_registered(const std::string& peer_id) const {
  std::shared_lock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.peer_id == peer_id) return e.conn_id;
  }
  return std::nullopt;
}

std::pair<int32_t, std::shared_ptr<ClipFileChannel>> ClipFileChannels::get_or_create_client_clip_channel(
    const std::string& peer_id) {
  std::unique_lock lock(mu_);
  for (const Entry& e : entries_) {
    if (!e.peer_id.empty() && e.peer_id == peer_id) return {e.conn_id, e.channel};
  }
  int32_t id;
  {
    std::lock_guard c(counter_mu_);
    id = ++client_counter_;
  }
  entries_.push_back(Entry{peer_id, id, std::make_shared<ClipFileChannel>()});
  return {id, entries_.back().channel};
}

std::shared_ptr<ClipFileChannel> ClipFileChannels::get_or_create_server_clip_channel(int32_t conn_id) {
  std::unique_lock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.conn_id == conn_id) return e.channel;
  }
  entries_.push_back(Entry{{}, conn_id, std::make_shared<ClipFileChannel>()});
  return entries_.back().channel;
}

void ClipFileChannels::remove_clipboard_channel(int32_t conn_id) {
  std::unique_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->conn_id == conn_id) {
      it->channel->close();
      entries_.erase(it);
      return;
    }
  }
}

kmr_common::Status ClipFileChannels::send_clip_file_to_conn(int32_t conn_id, const kmr::Cliprdr& msg) const {
  std::shared_lock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.conn_id != conn_id) continue;
    if (!e.channel->push(msg)) return common_error("channel closed");
    return {};
  }
  return invalid_request("conn_id not found");
}

void ClipFileChannels::send_clip_file_to_all_channels(const kmr::Cliprdr& msg) const {
  std::shared_lock lock(mu_);
  for (const Entry& e : entries_) {
    if (!e.channel->push(msg)) KMR_LOG_DEBUG(logger, "common request: channel closed, conn: {}", e.conn_id);
  }
}

// Never destroyed: a session's loop still winding down removes its channel
// while the process's statics go.
ClipFileChannels& clip_file_channels() {
  static auto* registry = new ClipFileChannels;
  return *registry;
}

}  // namespace clipboard
