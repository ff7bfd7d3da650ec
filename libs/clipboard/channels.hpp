// Per-connection channels of clipboard-file messages.
//
// Every peer connection (controlled side: by connection id; controlling side:
// by peer id, which gets an id from the registry) drains its own channel and
// sends what it finds to its peer; the file clipboard code puts messages into
// the channel of the connection they are meant for.
//
// Lifecycle: an entry lives from the first get-or-create for its connection
// until remove(), which closes the channel so its drainer ends. Any thread;
// lookups share a read lock, creation and removal take the write lock.
// Channels are unbounded: a file clipboard sender is never blocked by a slow
// peer, and the messages are small requests and answers of a paste in
// progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace clipboard {

class ClipFileChannel {
 public:
  // False once closed.
  bool push(kmr::Cliprdr msg);
  void close();
  // The next message, or none when nothing is queued.
  std::optional<kmr::Cliprdr> try_recv();
  // Waits for a message; none once the channel is closed and drained.
  std::optional<kmr::Cliprdr> recv();
  // The same, giving up after `timeout`.
  std::optional<kmr::Cliprdr> recv_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kmr::Cliprdr> queue_;
  bool closed_ = false;
};

class ClipFileChannels {
 public:
  std::optional<int32_t> clip_channel_registered(const std::string& peer_id) const;
  std::pair<int32_t, std::shared_ptr<ClipFileChannel>> get_or_create_client_clip_channel(const std::string& peer_id);
  std::shared_ptr<ClipFileChannel> get_or_create_server_clip_channel(int32_t conn_id);
  void remove_clipboard_channel(int32_t conn_id);
  kmr_common::Status send_clip_file_to_conn(int32_t conn_id, const kmr::Cliprdr& msg) const;
  void send_clip_file_to_all_channels(const kmr::Cliprdr& msg) const;

 private:
  struct Entry {
    std::string peer_id;
    int32_t conn_id = 0;
    std::shared_ptr<ClipFileChannel> channel;
  };
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // registration order; lookups take the first match
  std::mutex counter_mu_;
  int32_t client_counter_ = 0;
};

// The process-wide registry.
ClipFileChannels& clip_file_channels();

}  // namespace clipboard
