// FramedStream: frames over a byte stream (TCP, a proxy tunnel, a KCP
// connection), sealed by its SessionCipher once the key exchange is done.
//
// Lifecycle: made connected by connect() or wrapped around an accepted or
// tunnelled connection by from_socket()/from_stream(); carries frames until
// it is dropped (which closes the connection); may be switched once to raw
// forwarding by set_raw(). It starts unkeyed and with the pre-login frame
// limit; the owner raises the limit once the peer has logged in.
//
// Threading: one owner task. Operations take the stream exclusively: never
// run a send and a receive on one FramedStream at the same time, and never
// move it while an operation is in progress. An operation given up on (a
// time-out, a cancelled coroutine) loses nothing that was already read: the
// bytes stay buffered for the next call.
//
// Sends of large keyed frames over TCP are pipelined once a send time-out is
// set: the send takes the frame's counter and queues the frame; while an
// earlier frame is on its way, or while the caller sends back to back, it
// hands the frame to the stream's worker thread, which seals it and writes
// what the socket takes at once (the send seals it itself while frames wait
// for the worker, and then the worker only writes it, or a large one this
// thread writes too); a frame sent into an empty queue after a pause (a
// paced sender's) it seals itself. It completes once the frame is queued
// behind at most one other, or behind less than 1 MiB of frames (4 MiB for
// frames of 256 KiB and more, which two cores seal). The frames go out in
// counter order: the worker writes one only when every frame before it is
// written, and the queue's writer, on the owner's runtime, writes whatever
// the worker left, each frame bounded by the send time-out (what the socket
// takes at once needs no bound). The first error, the worker's or the
// writer's, is the result of every later send and of flush(). A write of
// another kind (unsealed bytes, a small or a very large frame) waits until
// the queue is written. Dropping the stream leaves the queued frames to the
// writer, which closes the socket once they are written or have failed; the
// stream's runtime and Timers must outlive that.
//
// Large keyed frames received over TCP are opened on the same worker while
// the stream's thread reads what has arrived behind them into the read
// buffer, so the peer's writes never wait on the opening; when the next
// frame is all in, the stream's thread opens it meanwhile, without counting
// it or taking it from the read buffer: next() hands it out when it gets
// there under the same key and counter (a raw switch or a new key drops the
// guess). next() still returns once its frame is opened.
//
// Over other byte streams (KCP, a proxy tunnel) the bytes move on the
// owner's runtime, not through a socket this thread could poll: large keyed
// frames are sealed and opened on the worker while the stream's thread goes
// on with its runtime, one frame at a time, in frame order. A send or a
// receive cancelled meanwhile still waits for its frame's work: the frame
// has its counter, so the send writes it and the receive hands it out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/byte_stream.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "kmr_common/transport/crypto_worker.hpp"
#include "kmr_common/transport/session_cipher.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/tcp_listeners.hpp"
#include "kmr_common/transport/timers.hpp"

namespace kmr_common {

// Until login, no peer message comes near this (signed ids, hashes, login
// requests and peer information are a few KiB); it bounds what 64
// unauthenticated connections can make us hold to 64 MiB.
inline constexpr size_t kPreLoginPacketLimit = size_t{1} << 20;
// After login: the largest honest peer message is a clipboard message whose
// items the receiver takes up to 64 MiB of, plus its envelope; video frames,
// file blocks (128 KiB) and file-clipboard ranges (16 MiB) are smaller. The
// codec's own maximum (1 GiB) would let one frame demand far more memory.
inline constexpr size_t kPostLoginPacketLimit = (size_t{64} << 20) + (size_t{1} << 20);
// Room a frame built in a buffer of its own needs in front of its payload:
// the longest header and the seal's tag (FramedStream::send_in_place).
inline constexpr size_t kFrameFrontRoom = 4 + SessionCipher::kSealOverhead;

// A frame, nothing when the stream has ended, or an error.
using NextFrame = Result<std::optional<Bytes>>;

class FramedStream {
 public:
  // Connects to a socket address or a "host:port" text (looked up within the
  // same time-out), trying each address in turn with timeout_ms per attempt.
  // Without a local address each attempt binds the unspecified address of the
  // target's family.
  static boost::asio::awaitable<Result<FramedStream>> connect(std::string target, std::optional<SocketAddr> local,
                                                              uint64_t timeout_ms, Timers& timers = steady_timers());
  static FramedStream from_stream(std::unique_ptr<ByteStream> stream, SocketAddr local_addr,
                                  Timers& timers = steady_timers());
  // An accepted or connected TCP socket.
  static Result<FramedStream> from_socket(boost::asio::ip::tcp::socket s, Timers& timers = steady_timers());

  FramedStream(FramedStream&&) noexcept = default;
  FramedStream& operator=(FramedStream&&) noexcept = default;

  // Sealed when keyed.
  boost::asio::awaitable<Status> send_raw(Bytes payload);
  // A frame built in place: begin_frame gives the room for its n payload
  // bytes, the caller fills all of them (a record serializes straight into
  // it), and send_begun seals it there and writes it in one piece. Nothing
  // else may run on the stream between the two calls.
  Result<std::span<uint8_t>> begin_frame(size_t n);
  boost::asio::awaitable<Status> send_begun();
  // A frame built by the caller in a buffer handed over: its payload runs
  // from `at` to the end of buf, with at least kFrameFrontRoom bytes in
  // front, where its header and tag go. Sealed there and written from it,
  // as a begun frame is.
  boost::asio::awaitable<Status> send_in_place(UninitVector buf, size_t at);
  // As given, never sealed (pre-serialized or already sealed frames).
  boost::asio::awaitable<Status> send_bytes(Bytes payload);
  // Waits until every queued frame is written: the first write error or
  // time-out of the queue, or ok.
  boost::asio::awaitable<Status> flush();
  // Ends our side on a TCP socket: once every queued frame is written, its
  // write side is shut down, so the peer reads the end right after our last
  // frame while its own frames still reach next(). Other byte streams have
  // no write side of their own to shut down: an error, and nothing changes.
  boost::asio::awaitable<Status> shutdown_send();
  // Opened when keyed.
  boost::asio::awaitable<NextFrame> next();
  // As next(); also nothing when the time passes first. The stream stays usable.
  boost::asio::awaitable<NextFrame> next_timeout(uint64_t ms);

  // Moves a TCP socket's stream, before its first frame is sent, to another
  // runtime: its reads, writes and their completions run there from now on.
  // Fails (and changes nothing) on other byte streams or once frames are queued.
  Status move_to(const boost::asio::any_io_executor& ex);
  // Raw forwarding from now on: no headers, no encryption; keys are wiped.
  void set_raw();
  SessionCipher& cipher() { return cipher_; }
  const SessionCipher& cipher() const { return cipher_; }
  const SocketAddr& local_addr() const { return local_addr_; }
  // 0: sends are not bounded (nor queued).
  void set_send_timeout(uint64_t ms) { send_timeout_ = ms; }
  // Largest incoming frame; kPostLoginPacketLimit once the peer has logged in.
  void set_packet_limit(size_t limit) { codec_.set_packet_limit(limit); }
  size_t packet_limit() const { return codec_.packet_limit(); }
  Timers& timers() { return *timers_; }
  // How the stream's crypto worker waits; takes effect when the worker is
  // made, at the first large keyed frame. For benches that weigh the waits.
  void set_crypto_spin(CryptoSpin spin) { crypto_spin_ = spin; }

 private:
  // Keyed frames from this size on are sealed on the stream's worker; below it
  // the hand-over costs about as much as the work it moves.
  static constexpr size_t kPipelineMin = size_t{32} << 10;
  // Larger frames (a clipboard) are rare; they are sealed and written by their
  // own send as before, which keeps their memory to one copy. As large as
  // the largest seal buffer kept between sends.
  static constexpr size_t kPipelineMax = size_t{4} << 20;
  FramedStream(std::unique_ptr<ByteStream> stream, SocketAddr local_addr, Timers& timers);
  boost::asio::awaitable<Status> write_bounded(std::span<const uint8_t> payload);
  boost::asio::awaitable<Status> write_all_bounded(std::span<const uint8_t> bytes);
  // The frame of n bytes at the front of the read buffer, opened when keyed.
  NextFrame take_frame(size_t n);
  // Moves the started frame out of the read buffer into a buffer of its own.
  Status start_direct(size_t n);
  // Where the next read of the direct frame goes (the buffer grown if full).
  Result<std::span<uint8_t>> direct_room();
  // The completed frame of the direct buffer, opened in place when keyed.
  NextFrame take_direct();
  // Whether a received keyed frame of n bytes is opened on the worker.
  bool opens_alongside(size_t n) const;
  // Whether a keyed frame of n bytes is sealed or opened on the worker while
  // this thread runs the runtime (a byte stream that is not a socket of ours).
  bool crypts_beside(size_t n) const;
  // Seals a frame of n payload bytes with the next send key, on the worker
  // when crypts_beside(n).
  boost::asio::awaitable<Status> seal_frame(size_t n, const std::function<Status(const FrameKey&)>& seal);
  // take_frame() and take_direct(), opened on the worker when crypts_beside().
  boost::asio::awaitable<NextFrame> take_frame_beside(size_t n);
  boost::asio::awaitable<NextFrame> take_direct_beside();
  // Writes the sealed frame of len bytes at base + kHeaderRoom of buf (its
  // end the buffer's) behind its header, handing the buffer to the byte stream.
  boost::asio::awaitable<Status> write_handed(UninitVector buf, size_t base, size_t len);
  // Seals (when keyed) and writes the frame of len bytes (tag and payload)
  // at base + kHeaderRoom of buf, which ends there; a queued frame takes
  // the buffer, leaving buf empty.
  boost::asio::awaitable<Status> send_built(UninitVector& buf, size_t base, size_t len);
  // Runs `open` on the worker while the bytes that arrive meanwhile are read
  // into the read buffer's tail, until `room` bytes are buffered behind the
  // frame. The frame being opened must not live in that tail. With
  // `ahead_from` (the frame's end in the read buffer), the frame that starts
  // there is opened ahead on this thread once all of it is in.
  Status open_alongside(const std::function<Status()>& open, size_t room, std::optional<size_t> ahead_from);
  // Opens the frame whose header starts at `at` in the read buffer (of which
  // `have` bytes are in) into ahead_, when it is complete and large.
  void open_ahead(const uint8_t* at, size_t have);
  // Whether a frame of n payload bytes is sealed on the worker and queued.
  bool queues(size_t n) const;
  // Queues the frame of `len` bytes at base + kHeaderRoom of buf (its end the
  // buffer's) behind at most one other; `seal` seals it there, on the worker.
  boost::asio::awaitable<Status> queue_frame(UninitVector buf, size_t base, size_t len,
                                             std::function<Status(const FrameKey&, UninitVector&)> seal);
  // Before a write of its own: the queue written out, or its error.
  boost::asio::awaitable<Status> wait_queue_empty();
  // Made at the first use; nothing when no thread can be had.
  CryptoWorker* worker();
  UninitVector spare_buffer();

  struct WriteQueue;
  // Shared with the queue's writer, which may outlive the stream.
  std::shared_ptr<ByteStream> stream_;
  std::unique_ptr<CryptoWorker> worker_;
  CryptoSpin crypto_spin_ = kCryptoSleeping;
  std::shared_ptr<WriteQueue> queue_;
  // When the last frame was queued: sends that follow it closely are sealed
  // on the worker.
  std::chrono::steady_clock::time_point last_queued_{};
  BytesCodec codec_;
  ReadBuffer rbuf_;
  bool eof_ = false;
  // The end or an error met while reading alongside an opening: the result
  // of the next read.
  std::optional<boost::system::error_code> read_ahead_end_;
  // The TCP socket under stream_, when it is one.
  TcpByteStream* tcp_ = nullptr;
  // A socket takes one read and one write at a time, so its writes may
  // overlap its reads: the pipelined frames. Other byte streams may not.
  bool pipelined() const { return tcp_ != nullptr; }
  // A frame opened ahead, beside the opening of the one before it. It stays
  // in the read buffer (unread as far as the codec and the cipher know) and
  // is handed out when next() reaches it under the key it was opened with.
  struct OpenedAhead {
    size_t size;  // of the sealed frame
    FrameKey key;
    Status opened;
    UninitVector plain;
  };
  std::optional<OpenedAhead> ahead_;
  SocketAddr local_addr_;
  SessionCipher cipher_;
  uint64_t send_timeout_ = 0;
  Timers* timers_;
  // A large frame being read straight into the buffer it is handed out in
  // (direct_filled_ of its direct_size_ bytes so far); nothing while frames
  // go through rbuf_.
  std::optional<UninitVector> direct_;
  size_t direct_filled_ = 0;
  size_t direct_size_ = 0;
  // Sealed frames are built here: a fresh buffer per frame costs an
  // allocation, its page faults and a zero fill. Used within one send only.
  // Layout of a frame begun in place: room for the longest header, the
  // tag, the payload; the header is written right before the tag.
  UninitVector seal_buf_;
  size_t begun_ = SIZE_MAX;  // payload length of the frame begun in place
};

}  // namespace kmr_common
