#include "kmr_common/transport/framed_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/frame_buffer.hpp"

namespace kmr_common {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

// Room in front of a frame begun in place: the longest header.
constexpr size_t kHeaderRoom = 4;
static_assert(kFrameFrontRoom == kHeaderRoom + SessionCipher::kSealOverhead);
// Largest seal buffer kept between sends: a few file blocks or video frames.
constexpr size_t kKeptSealBuffer = size_t{4} << 20;
// Frames queued: at least the one being written and the one being sealed
// behind it, so sealing overlaps writing; smaller frames up to this many
// bytes, so the worker still has the next frames when the stream's thread
// is late to wake up (its writes and wake-up together take about as long as
// sealing a 64 KiB frame). Beyond that a queue would only hold memory.
constexpr size_t kQueuedFrames = 2;
constexpr size_t kQueuedBytes = size_t{1} << 20;
// Frames of kSealBesideMin and more are sealed on two cores (the worker
// and this thread), so one written and two sealing need room for more than
// two of them: up to this many bytes. With 1 MiB frames the two-thread
// stream went from 0.73-0.86 to 0.81-0.94 of a one-core seal (bench/transport).
constexpr size_t kQueuedLargeBytes = size_t{4} << 20;
// Buffers of written frames kept for the next ones (a fresh buffer costs
// its page faults).
constexpr size_t kSpareBuffers = 8;
// From this size on a frame is sealed on the stream's thread once one frame
// waits for the worker, and that thread writes it too; smaller ones once two
// wait, and the worker writes them (bench/transport, load 6-7: at 64 KiB
// the stream went from 0.77 to 0.93 of a one-core seal, at 1 MiB from 0.83
// to 1.05; the sending thread's samples in sendmsg at 64 KiB from 13 % of
// all to none).
constexpr size_t kSealBesideMin = size_t{256} << 10;
// A send this soon after the last one is part of a stream of frames, not of
// a paced sender (a file job's step every millisecond, 120 video frames a
// second), whose frames the worker's wake-ups would cost more than they save.
constexpr auto kBackToBack = std::chrono::microseconds(200);

asio::awaitable<Status> connect_socket(tcp::socket& s, SocketAddr to) {
  auto [ec] = co_await s.async_connect(to.tcp(), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return ok_status();
}

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Until the job is done, also when the waiting coroutine is cancelled, after
// which it may await nothing more.
asio::awaitable<void> finish_job(CryptoJob& job) {
  while (!job.woken()) {
    co_await job.wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) break;
  }
  job.block();
}
}  // namespace

// Sealed frames on their way to the socket, shared by the stream and the
// writer coroutine that drains them. Used on the stream's runtime only.
struct FramedStream::WriteQueue {
  // What the worker did with a frame: sealed it (or failed to), and wrote
  // `written` bytes of it.
  struct Outcome {
    Status status = ok_status();
    size_t written = 0;
  };
  // The frames written whole, in queue order, by the worker or the writer:
  // the worker writes a frame only when every frame before it is written.
  struct Turn {
    std::atomic<uint64_t> written{0};
  };
  struct Frame {
    UninitVector buf;
    size_t start;         // the header's first byte; the frame runs to the end
    size_t len;           // of the sealed frame, without its header
    uint64_t index;       // in queue order
    uint64_t timeout_ms;  // the send time-out when it was queued
    std::shared_ptr<CryptoJob> job;  // sealing or writing it on the worker, when not yet done
    std::shared_ptr<Outcome> outcome;
  };
  explicit WriteQueue(const asio::any_io_executor& ex) : progress(ex) {
    progress.expires_at(asio::steady_timer::time_point::max());
  }
  // The worker may still be sealing into a frame (the runtime went away
  // under its writer).
  ~WriteQueue() { wait_for_jobs(); }
  void wait_for_jobs() {
    for (auto& f : frames)
      if (f.job) f.job->block();
  }
  // The first error ends the queue: it is the result of every later send.
  void fail(std::string text) {
    error = std::move(text);
    wait_for_jobs();
    frames.clear();
    queued_bytes = 0;
  }
  // Returns after the next written frame or the writer's end, or when cancelled.
  asio::awaitable<void> wait_progress() { co_await progress.async_wait(asio::as_tuple(asio::use_awaitable)); }
  // The writer: one at a time, owned by the queue it drains. It ends when the
  // queue is empty, or at the first error, which drops what is left.
  static asio::awaitable<void> drain(std::shared_ptr<WriteQueue> q);

  std::shared_ptr<ByteStream> stream;
  TcpByteStream* tcp = nullptr;  // the same stream: the queue is for sockets only
  Timers* timers = nullptr;
  std::deque<Frame> frames;  // the front one is being written
  size_t queued_bytes = 0;   // their sealed sizes
  uint64_t next_index = 0;
  std::shared_ptr<Turn> turn = std::make_shared<Turn>();
  std::vector<UninitVector> spare;
  bool writing = false;
  std::optional<std::string> error;
  asio::steady_timer progress;  // never expires; cancelled to wake the waiters
};

asio::awaitable<void> FramedStream::WriteQueue::drain(std::shared_ptr<WriteQueue> q) {
  while (!q->frames.empty()) {
    Frame& f = q->frames.front();  // a deque keeps it in place while others are queued
    if (f.job) co_await finish_job(*f.job);
    if (!f.outcome->status.ok()) {
      q->fail(f.outcome->status.error());
      break;
    }
    // What the worker did not write: the socket was full, or a frame before
    // this one was still being written here.
    const std::span<const uint8_t> bytes(f.buf.data() + f.start + f.outcome->written,
                                         f.buf.size() - f.start - f.outcome->written);
    const std::span<const uint8_t> none;
    Status st = ok_status();
    // A frame the worker wrote whole it counted itself, and it may have
    // written and counted the next ones since.
    if (!bytes.empty()) {
      st = co_await write_within(*q->stream, q->tcp, *q->timers, f.timeout_ms, bytes, none);
      if (st.ok()) q->turn->written.store(f.index + 1, std::memory_order_release);
    }
    if (!st.ok()) {
      q->fail(st.error());
    } else {
      q->queued_bytes -= f.len;
      if (f.buf.capacity() <= kKeptSealBuffer && q->spare.size() < kSpareBuffers) q->spare.push_back(std::move(f.buf));
      q->frames.pop_front();
    }
    q->progress.cancel();
  }
  q->writing = false;
  q->progress.cancel();
}

FramedStream::FramedStream(std::unique_ptr<ByteStream> stream, SocketAddr local_addr, Timers& timers)
    : stream_(std::move(stream)), local_addr_(local_addr), timers_(&timers) {
  tcp_ = dynamic_cast<TcpByteStream*>(stream_.get());
  codec_.set_packet_limit(kPreLoginPacketLimit);
}

CryptoWorker* FramedStream::worker() {
  if (!worker_) {
    try {
      worker_ = std::make_unique<CryptoWorker>(crypto_spin_);
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had: the work stays on the caller's
    }
  }
  return worker_.get();
}

Status FramedStream::move_to(const asio::any_io_executor& ex) {
  if (tcp_ == nullptr) return make_error("not a TCP socket");
  if (queue_ || stream_.use_count() != 1) return make_error("the stream has frames queued");
  tcp::socket& s = tcp_->socket();
  error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return make_error(ec.message());
  tcp::socket moved(ex);
  const int fd = s.release(ec);
  if (ec) return make_error(ec.message());
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return make_error(ec.message());
  }
  auto stream = std::make_shared<TcpByteStream>(std::move(moved));
  tcp_ = stream.get();
  stream_ = std::move(stream);
  return Status{};
}

FramedStream FramedStream::from_stream(std::unique_ptr<ByteStream> stream, SocketAddr local_addr, Timers& timers) {
  return FramedStream(std::move(stream), local_addr, timers);
}

Result<FramedStream> FramedStream::from_socket(tcp::socket s, Timers& timers) {
  error_code ec;
  auto local = s.local_endpoint(ec);
  if (ec) return make_error(ec.message());
  s.set_option(tcp::no_delay(true), ec);  // best effort: only latency suffers
  return FramedStream(std::make_unique<TcpByteStream>(std::move(s)), SocketAddr::from(local), timers);
}

asio::awaitable<Result<FramedStream>> FramedStream::connect(std::string target, std::optional<SocketAddr> local,
                                                            uint64_t timeout_ms, Timers& timers) {
  auto ex = co_await asio::this_coro::executor;
  KMR_CO_TRY_ASSIGN(auto addrs, co_await resolve_target(target, timeout_ms, timers));
  if (addrs.empty()) co_return make_error("Failed to connect to " + target);
  std::string last_error;
  for (const auto& to : addrs) {
    SocketAddr bind = local ? *local : to.unspecified_of_family();
    auto s = new_reuse_socket(ex, bind, true);
    if (!s.ok()) {
      last_error = s.error();
      continue;
    }
    tcp::socket sock = std::move(s).value();
    auto st = co_await timeout(timers, timeout_ms, connect_socket(sock, to));
    if (!st.ok()) {
      last_error = st.error();
      continue;
    }
    co_return from_socket(std::move(sock), timers);
  }
  co_return make_error("Failed to connect to " + target + ": " + last_error);
}

asio::awaitable<Status> FramedStream::write_bounded(std::span<const uint8_t> payload) {
  if (queue_) KMR_CO_TRY(co_await wait_queue_empty());
  std::array<uint8_t, 4> header{};
  size_t k = 0;
  if (!codec_.raw_mode()) {
    k = BytesCodec::encode_header(payload.size(), header);
    if (k == 0) co_return make_error("Overflow");
  }
  // Header and payload leave in one gathered write.
  co_return co_await write_within(*stream_, tcp_, *timers_, send_timeout_, std::span<const uint8_t>(header.data(), k),
                                  payload);
}

asio::awaitable<Status> FramedStream::write_all_bounded(std::span<const uint8_t> bytes) {
  if (queue_) KMR_CO_TRY(co_await wait_queue_empty());
  const std::span<const uint8_t> none;
  co_return co_await write_within(*stream_, tcp_, *timers_, send_timeout_, bytes, none);
}

Result<std::span<uint8_t>> FramedStream::begin_frame(size_t n) {
  const size_t tag = cipher_.mode() == CipherMode::Off ? 0 : SessionCipher::kSealOverhead;
  if (n > kMaxFrameLength - tag) return make_error("Overflow");
  KMR_TRY(grow_frame_buffer(seal_buf_, kHeaderRoom + tag + n));
  begun_ = n;
  return std::span<uint8_t>(seal_buf_.data() + kHeaderRoom + tag, n);
}

asio::awaitable<Status> FramedStream::wait_queue_empty() {
  std::shared_ptr<WriteQueue> q = queue_;
  while (!q->error && !q->frames.empty()) {
    co_await q->wait_progress();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return make_error("cancelled");
  }
  if (q->error) co_return make_error(*q->error);
  co_return ok_status();
}

asio::awaitable<Status> FramedStream::flush() {
  if (!queue_) co_return ok_status();
  co_return co_await wait_queue_empty();
}

asio::awaitable<Status> FramedStream::shutdown_send() {
  if (tcp_ == nullptr) co_return make_error("the byte stream has no write side to shut down");
  KMR_CO_TRY(co_await flush());
  error_code ec;
  tcp_->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return make_error("shutdown: " + ec.message());
  co_return ok_status();
}

bool FramedStream::queues(size_t n) const {
  // Only with a send time-out: it bounds every queued write, also the ones
  // left to the writer when the stream is dropped.
  return pipelined() && send_timeout_ > 0 && n >= kPipelineMin && n <= kPipelineMax &&
         cipher_.mode() != CipherMode::Off && !codec_.raw_mode();
}

UninitVector FramedStream::spare_buffer() {
  if (!queue_ || queue_->spare.empty()) return UninitVector();
  UninitVector b = std::move(queue_->spare.back());
  queue_->spare.pop_back();
  return b;
}

asio::awaitable<Status> FramedStream::queue_frame(UninitVector buf, size_t base, size_t len,
                                                  std::function<Status(const FrameKey&, UninitVector&)> seal) {
  auto ex = co_await asio::this_coro::executor;
  if (!queue_) {
    queue_ = std::make_shared<WriteQueue>(ex);
    queue_->stream = stream_;
    queue_->tcp = tcp_;
    queue_->timers = timers_;
  }
  std::shared_ptr<WriteQueue> q = queue_;
  const size_t queued_limit = len >= kSealBesideMin ? kQueuedLargeBytes : kQueuedBytes;
  while (!q->error && q->frames.size() >= kQueuedFrames && q->queued_bytes + len > queued_limit) {
    co_await q->wait_progress();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return make_error("cancelled");  // nothing taken yet
  }
  if (q->error) co_return make_error(*q->error);
  std::array<uint8_t, 4> header{};
  const size_t k = BytesCodec::encode_header(len, header);
  if (k == 0) co_return make_error("Overflow");
  // Counted here, in send order; sealed while the last frame is written.
  const FrameKey key = cipher_.next_send_key();
  std::memcpy(buf.data() + base + kHeaderRoom - k, header.data(), k);
  auto outcome = std::make_shared<WriteQueue::Outcome>();
  const uint64_t index = q->next_index++;
  q->frames.push_back(
      WriteQueue::Frame{std::move(buf), base + kHeaderRoom - k, len, index, send_timeout_, nullptr, outcome});
  q->queued_bytes += len;
  WriteQueue::Frame& f = q->frames.back();
  UninitVector* queued = &f.buf;  // stays in place in the deque
  // The worker pays only while an earlier frame is still on its way, or
  // while the caller sends back to back: a frame sent into an empty queue
  // after a pause (a paced sender's, one every step) would cost two thread
  // wake-ups to be sealed and written beside nothing. Over loopback or a
  // fast link the socket takes each frame at once, so the queue is empty
  // at every send of a stream too, and its frames would all be sealed here.
  const auto now = std::chrono::steady_clock::now();
  const bool back_to_back = now - last_queued_ < kBackToBack;
  const bool writer_behind = q->frames.size() > 1 || back_to_back;
  CryptoWorker* w = writer_behind ? worker() : nullptr;
  // While the worker is behind this thread seals the new frame itself,
  // beside it: two cores seal. The worker's queue holds the frames it seals
  // and the ones it only writes (a fraction of a seal's time), so it is
  // behind once two wait; a large frame's sealing takes long enough to
  // call it behind with one. Sealing on this thread is what every send did
  // before.
  const bool seal_here = w == nullptr || w->waiting() >= (len >= kSealBesideMin ? 1u : 2u);
  if (seal_here) outcome->status = seal(key, *queued);
  // A large frame sealed here is written here too, by the writer, while the
  // worker seals and writes the next: each thread seals and writes its own.
  if (w != nullptr && outcome->status.ok() && !(seal_here && len >= kSealBesideMin)) {
    // The worker writes the frame, what the socket takes at once, so this
    // thread's time goes to sealing; the writer writes what is left and
    // bounds it by the send time-out. The worker writes only once every
    // frame before this one is written, which the writer may still be
    // doing. The buffer stays until the job is done: the writer waits for
    // it before it drops the frame, and so does the queue's destructor.
    const int fd = q->tcp->socket().native_handle();
    std::shared_ptr<WriteQueue::Turn> turn = q->turn;
    const size_t start = f.start;
    std::function<Status(const FrameKey&, UninitVector&)> seal_there;
    if (!seal_here) seal_there = std::move(seal);
    f.job = w->start(ex, [key, seal_there, queued, outcome, turn, fd, start, index] {
      if (seal_there) outcome->status = seal_there(key, *queued);
      if (!outcome->status.ok() || turn->written.load(std::memory_order_acquire) != index) return;
      const std::span<const uint8_t> bytes(queued->data() + start, queued->size() - start);
      auto [ec, n] = write_now_fd(fd, bytes, std::span<const uint8_t>());
      outcome->written = n;
      if (ec && ec != asio::error::would_block) {
        outcome->status = make_error(ec.message());
      } else if (n == bytes.size()) {
        turn->written.store(index + 1, std::memory_order_release);
      }
    });
  }
  if (!q->writing) {
    q->writing = true;
    asio::co_spawn(ex, WriteQueue::drain(q), asio::detached);
  }
  last_queued_ = std::chrono::steady_clock::now();
  co_return ok_status();
}

bool FramedStream::crypts_beside(size_t n) const {
  return !pipelined() && n >= kPipelineMin && cipher_.mode() != CipherMode::Off && !codec_.raw_mode();
}

asio::awaitable<Status> FramedStream::seal_frame(size_t n, const std::function<Status(const FrameKey&)>& seal) {
  // Counted here, in send order: once taken, the frame is written even when
  // the send is cancelled while it is sealed, or every later frame would fail
  // at the peer.
  const FrameKey key = cipher_.next_send_key();
  CryptoWorker* w = crypts_beside(n) ? worker() : nullptr;
  if (w == nullptr) co_return seal(key);
  Status sealed = ok_status();
  std::function<void()> work = [&] { sealed = seal(key); };
  co_await w->run_beside(std::move(work));
  co_return sealed;
}

asio::awaitable<Status> FramedStream::write_handed(UninitVector buf, size_t base, size_t len) {
  std::array<uint8_t, 4> header{};
  const size_t k = BytesCodec::encode_header(len, header);
  if (k == 0) co_return make_error("Overflow");
  std::memcpy(buf.data() + base + kHeaderRoom - k, header.data(), k);
  Bytes frame = Bytes(std::move(buf)).slice(base + kHeaderRoom - k);
  if (queue_) KMR_CO_TRY(co_await wait_queue_empty());
  if (send_timeout_ == 0) co_return co_await write_whole_owned(*stream_, std::move(frame));
  co_return co_await timeout(*timers_, send_timeout_, write_whole_owned(*stream_, std::move(frame)));
}

asio::awaitable<Status> FramedStream::send_begun() {
  if (begun_ == SIZE_MAX) co_return make_error("no frame begun");
  const size_t tag = cipher_.mode() == CipherMode::Off ? 0 : SessionCipher::kSealOverhead;
  const size_t len = tag + begun_;
  begun_ = SIZE_MAX;
  if (seal_buf_.size() != kHeaderRoom + len) co_return make_error("seal buffer of the wrong size");
  Status st = co_await send_built(seal_buf_, 0, len);
  if (seal_buf_.capacity() == 0) {
    seal_buf_ = spare_buffer();  // queued with its frame
  } else if (seal_buf_.capacity() > kKeptSealBuffer) {
    decltype(seal_buf_)().swap(seal_buf_);
  }
  co_return st;
}

asio::awaitable<Status> FramedStream::send_in_place(UninitVector buf, size_t at) {
  if (begun_ != SIZE_MAX) co_return make_error("a frame is begun");
  const size_t tag = cipher_.mode() == CipherMode::Off ? 0 : SessionCipher::kSealOverhead;
  if (at < kHeaderRoom + tag || at > buf.size()) co_return make_error("no room in front of the frame");
  const size_t n = buf.size() - at;
  if (n > kMaxFrameLength - tag) co_return make_error("Overflow");
  co_return co_await send_built(buf, at - tag - kHeaderRoom, tag + n);
}

asio::awaitable<Status> FramedStream::send_built(UninitVector& buf, size_t base, size_t len) {
  const size_t tag = cipher_.mode() == CipherMode::Off ? 0 : SessionCipher::kSealOverhead;
  if (tag != 0 && queues(len - tag)) {
    std::function<Status(const FrameKey&, UninitVector&)> seal = [base, len](const FrameKey& key, UninitVector& b) {
      return key.seal_in_place(std::span<uint8_t>(b.data() + base + kHeaderRoom, len));
    };
    co_return co_await queue_frame(std::move(buf), base, len, std::move(seal));
  }
  if (tag != 0) {
    const std::span<uint8_t> frame(buf.data() + base + kHeaderRoom, len);
    const std::function<Status(const FrameKey&)> seal = [frame](const FrameKey& key) {
      return key.seal_in_place(frame);
    };
    KMR_CO_TRY(co_await seal_frame(len - tag, seal));
    if (crypts_beside(len - tag)) co_return co_await write_handed(std::move(buf), base, len);
  }
  std::array<uint8_t, 4> header{};
  size_t k = 0;
  if (!codec_.raw_mode()) {
    k = BytesCodec::encode_header(len, header);
    if (k == 0) co_return make_error("Overflow");
  }
  uint8_t* start = buf.data() + base + kHeaderRoom - k;
  std::memcpy(start, header.data(), k);
  co_return co_await write_all_bounded(std::span<const uint8_t>(start, k + len));
}

asio::awaitable<Status> FramedStream::send_bytes(Bytes payload) { co_return co_await write_bounded(payload.span()); }

asio::awaitable<Status> FramedStream::send_raw(Bytes payload) {
  if (cipher_.mode() == CipherMode::Off) co_return co_await write_bounded(payload.span());
  const size_t sealed_size = payload.size() + SessionCipher::kSealOverhead;
  if (queues(payload.size())) {
    if (sealed_size > kMaxFrameLength) co_return make_error("Overflow");
    UninitVector buf = spare_buffer();
    KMR_CO_TRY(grow_frame_buffer(buf, kHeaderRoom + sealed_size));
    std::function<Status(const FrameKey&, UninitVector&)> seal = [payload, sealed_size](const FrameKey& key,
                                                                                         UninitVector& b) {
      return key.seal_to(payload.span(), std::span<uint8_t>(b.data() + kHeaderRoom, sealed_size));
    };
    co_return co_await queue_frame(std::move(buf), 0, sealed_size, std::move(seal));
  }
  if (crypts_beside(payload.size())) {
    if (sealed_size > kMaxFrameLength) co_return make_error("Overflow");
    UninitVector buf;
    KMR_CO_TRY(grow_frame_buffer(buf, kHeaderRoom + sealed_size));
    const std::span<uint8_t> sealed(buf.data() + kHeaderRoom, sealed_size);
    const std::function<Status(const FrameKey&)> seal = [&payload, sealed](const FrameKey& key) {
      return key.seal_to(payload.span(), sealed);
    };
    KMR_CO_TRY(co_await seal_frame(payload.size(), seal));
    co_return co_await write_handed(std::move(buf), 0, sealed_size);
  }
  KMR_CO_TRY(grow_frame_buffer(seal_buf_, sealed_size));
  const std::span<uint8_t> sealed(seal_buf_.data(), sealed_size);
  const std::function<Status(const FrameKey&)> seal = [&payload, sealed](const FrameKey& key) {
    return key.seal_to(payload.span(), sealed);
  };
  KMR_CO_TRY(co_await seal_frame(payload.size(), seal));
  Status st = co_await write_bounded(sealed);
  // The buffer of a rare large frame (a clipboard) is not held for the
  // connection's lifetime.
  if (seal_buf_.capacity() > kKeptSealBuffer) decltype(seal_buf_)().swap(seal_buf_);
  co_return st;
}

void FramedStream::set_raw() {
  // A frame half read goes on as raw bytes, as it would from the read buffer.
  if (direct_) {
    rbuf_.append(std::span<const uint8_t>(direct_->data(), direct_filled_));
    direct_.reset();
    direct_filled_ = direct_size_ = 0;
  }
  codec_.set_raw();
  cipher_.wipe();
  ahead_.reset();
}

}  // namespace kmr_common
