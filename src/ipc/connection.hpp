// IpcConnection: one Unix-domain stream socket carrying Data values, one JSON
// text per frame in the transports' length framing, and the ways a process
// reaches a channel.
//
// Every channel has a frame cap far below what the framing can express: a
// local peer, admitted or not yet checked, can never make us hold more than
// the cap for one frame (the world-writable "_service" socket has the
// smallest). A connection has one owner task; a send and a receive never run
// at the same time on it. A time-out loses nothing already read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/data.hpp"
#include "ipc/unix_credentials.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"

namespace marivolte::ipc {

inline constexpr std::string_view kResetByPeer = "reset by the peer";

// The largest frame accepted on a channel.
size_t frame_cap(std::string_view postfix);

// While true on a thread of a root process, connect("") reaches the main
// socket of the user whose background server runs (one-shot admin commands).
bool use_user_main_ipc();
void set_use_user_main_ipc(bool v);

class IpcConnection {
 public:
  static IpcConnection from_socket(boost::asio::local::stream_protocol::socket s, std::string_view postfix);
  IpcConnection(IpcConnection&&) noexcept = default;
  IpcConnection& operator=(IpcConnection&&) noexcept = default;

  // One Data value; a block message as its two frames.
  boost::asio::awaitable<kmr_common::Status> send(const Data& d);
  // A Data value (with its block); nothing for a frame that is not one (that
  // frame is consumed; on "_cm" an error instead); "reset by the peer" at the
  // end of the stream, also between a block head and its block.
  boost::asio::awaitable<kmr_common::Result<std::optional<Data>>> next();
  // As next(), or "deadline has elapsed"; the connection stays usable.
  boost::asio::awaitable<kmr_common::Result<std::optional<Data>>> next_timeout(uint64_t ms);
  boost::asio::awaitable<kmr_common::Status> send_raw(kmr_common::Bytes bytes);
  boost::asio::awaitable<kmr_common::Result<kmr_common::Bytes>> next_raw();

  // The head of a block message whose block frame has not been read yet (a
  // read that failed between the two frames leaves it here).
  const Data* pending_block_head() const { return pending_head_ ? &*pending_head_ : nullptr; }

  int native_handle() const { return fd_; }
  unix_credentials::PeerCredentials peer() const { return unix_credentials::peer_credentials(fd_); }
  void set_frame_cap(size_t cap) { stream_.set_packet_limit(cap); }
  size_t frame_cap() const { return stream_.packet_limit(); }

 private:
  IpcConnection(kmr_common::FramedStream s, int fd, bool close_on_undecodable)
      : stream_(std::move(s)), fd_(fd), close_on_undecodable_(close_on_undecodable) {}
  boost::asio::awaitable<kmr_common::Status> send_text(const Data& d);
  kmr_common::FramedStream stream_;
  int fd_;
  bool close_on_undecodable_;
  std::optional<Data> pending_head_;  // a block head whose block has not come yet
};

std::optional<uint32_t> peer_uid(const IpcConnection& c);
std::optional<int32_t> peer_pid(const IpcConnection& c);

// Connects to a socket path within the time-out; OS errors unchanged. Only a
// socket itself (no link at its name or its folder's) owned by `owner`, or
// without one by its folder's owner, is connected to.
boost::asio::awaitable<kmr_common::Result<IpcConnection>> connect_path(std::string path, uint64_t timeout_ms,
                                                                       std::string_view postfix = "",
                                                                       std::optional<uint32_t> owner = std::nullopt);
// The socket of a postfix for this process (see use_user_main_ipc).
boost::asio::awaitable<kmr_common::Result<IpcConnection>> connect(uint64_t timeout_ms, std::string postfix);
// The root daemon's socket; the listener must run as root.
boost::asio::awaitable<kmr_common::Result<IpcConnection>> connect_service(uint64_t timeout_ms);

// Sends OnlineStatus(null), and the data only once a main listener has answered it.
boost::asio::awaitable<kmr_common::Status> check_main_ipc_status(IpcConnection& c, const Data& data,
                                                                 uint64_t timeout_ms);

// Runs an awaitable to completion on a fresh single-threaded runtime on this
// thread. Never call it from a thread that drives a runtime.
template <class T>
T block_on(boost::asio::awaitable<T> a);

}  // namespace marivolte::ipc

#include "ipc/block_on.hpp"
