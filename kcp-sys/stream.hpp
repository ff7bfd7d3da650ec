// The data path of one established KCP connection.
//
// KcpConnection drives one ARQ engine with three loops on the endpoint's
// runtime: update (runs the engine's clock), send (moves written bytes into
// the engine in chunks, with back-pressure) and receive (moves complete
// engine output to the reader). KcpConnStream is the byte stream the
// application reads and writes; one owner at a time.
//
// Lifecycle: the endpoint's connect and accept start the connection and keep
// it in its table, then hand out the stream once.
// Dropping the connection fires its close signal and stops its loops.
// Shutting down or dropping the stream ends the write side: the send loop
// waits until every byte is acknowledged, then fires the close signal and the
// endpoint sends FIN.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "kcp-sys/async.hpp"
#include "kcp-sys/ffi_safe.hpp"
#include "kcp-sys/packet_def.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace kcp_sys {

// The error of a read whose wait was cancelled (nothing was consumed).
inline constexpr std::string_view kReadCancelled = "operation aborted";

// Queued buffers per direction between the application and the engine.
inline constexpr size_t kConnChannelCapacity = 128;

// Fired once the write side is finished or the connection is dropped.
struct CloseSignal {
  explicit CloseSignal(const Runtime& rt) : notify(rt) {}
  void fire() {
    fired = true;
    notify.notify_all();
  }
  asio::awaitable<void> wait();
  std::atomic<bool> fired{false};
  Notify notify;
};

class KcpConnStream {
 public:
  KcpConnStream(ConnId id, Sender<kmr_common::Bytes> tx, Receiver<kmr_common::Bytes> rx, kmr_common::Bytes data)
      : id_(id), tx_(std::move(tx)), rx_(std::move(rx)), data_(std::move(data)) {}
  KcpConnStream(KcpConnStream&&) noexcept = default;
  KcpConnStream& operator=(KcpConnStream&&) noexcept = default;

  // Reads what is available, at least one byte; fails with "stream closed"
  // once the peer closed and nothing is left. Honours per-operation
  // cancellation (kReadCancelled, nothing consumed).
  asio::awaitable<kmr_common::Result<size_t>> read(std::span<uint8_t> dst);
  // Queues a copy of all bytes; fails with "stream closed" when the
  // connection is gone.
  asio::awaitable<kmr_common::Status> write(std::span<const uint8_t> src);
  // The same for bytes the caller already holds in a buffer of their own: no copy.
  asio::awaitable<kmr_common::Status> write_bytes(kmr_common::Bytes bytes);
  kmr_common::Status flush() { return {}; }
  // Ends the write side.
  void shutdown() { tx_.reset(); }

  const ConnId& conn_id() const { return id_; }
  // The payload of the SYN that opened the connection.
  const kmr_common::Bytes& data() const { return data_; }

 private:
  size_t copy_out(kmr_common::Bytes& from, std::span<uint8_t> dst, size_t at);

  ConnId id_;
  Sender<kmr_common::Bytes> tx_;
  Receiver<kmr_common::Bytes> rx_;
  kmr_common::Bytes leftover_;
  kmr_common::Bytes data_;
};

class KcpConnection {
 public:
  static kmr_common::Result<std::shared_ptr<KcpConnection>> start(const ConnId& id, const KcpConfig& config,
                                                                  const Runtime& rt, Sender<KcpPacket> output);
  ~KcpConnection();
  KcpConnection(const KcpConnection&) = delete;
  KcpConnection& operator=(const KcpConnection&) = delete;

  // Feeds a DATA packet's payload to the engine.
  kmr_common::Status input(const KcpPacket& packet);
  // The peer closed its side (FIN or RST): the reader sees the end once drained.
  void close_recv();
  // Takes both stream halves; nothing when they were already taken.
  std::optional<KcpConnStream> take_stream(kmr_common::Bytes data);
  std::shared_ptr<CloseSignal> close_signal() const;
  // Segments waiting in the engine (statistics, tests).
  size_t waitsnd() const;
  KcpConfig config() const;

  struct Core;

 private:
  explicit KcpConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
  Sender<kmr_common::Bytes> send_tx_;
  Receiver<kmr_common::Bytes> recv_rx_;
};

// Bytes per engine send: whole segments, below the fragment limit.
size_t kcp_chunk_size(uint32_t mss, uint32_t snd_wnd, uint32_t rcv_wnd);
// Room to reserve for a received message of `peek` bytes.
size_t kcp_recv_reserve(int peek);

}  // namespace kcp_sys
