// FramedStream's receive side: next() and its ways of taking a frame (from
// the read buffer, read straight into a buffer of its own, opened on the
// worker while the bytes behind it are read, or opened ahead). The send side
// and the sockets are in framed_stream.cpp.
#include <algorithm>

#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/frame_buffer.hpp"
#include "kmr_common/transport/framed_stream.hpp"

namespace kmr_common {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Reads ask for at least this much room, so a burst of small frames costs one read.
constexpr size_t kReadChunk = 65536;
// A frame with more than this still to come (a large clipboard) is read
// straight into a buffer of its own, opened there and handed out: the read
// buffer neither grows to its size nor is copied, and memory peaks at one
// frame instead of two. Smaller frames (video, file blocks) come in with
// their neighbours through the read buffer: fewer reads, and no fresh
// buffer to fault in per frame.
constexpr size_t kDirectReadMin = size_t{4} << 20;
// The direct buffer starts at most this large and doubles as bytes come, so
// an announced size that never arrives holds little memory.
constexpr size_t kDirectFirstBuffer = size_t{4} << 20;
// Read while a frame of n bytes is opened: room for the next two frames of a
// run, so the one after can be opened beside it; at most this much.
constexpr size_t kAlongsideRoom = size_t{2} << 20;
size_t alongside_room(size_t n) { return std::clamp(2 * n + kReadChunk, 4 * kReadChunk, kAlongsideRoom); }

}  // namespace

void FramedStream::open_ahead(const uint8_t* at, size_t have) {
  const std::optional<FrameHeader> header = BytesCodec::read_header({at, have});
  if (!header) return;
  const size_t k = header->header_len;
  const size_t n = header->payload_len;
  // Too large a frame is the codec's to refuse when it gets there.
  if (n < kPipelineMin || n > kPipelineMax || n > codec_.packet_limit() || have - k < n) return;
  UninitVector plain;
  try {
    plain.resize(n - SessionCipher::kSealOverhead);
  } catch (const std::bad_alloc&) {
    return;  // opened when its turn comes
  }
  FrameKey key = cipher_.peek_recv_key();
  Status opened = key.open_to(plain.data(), at + k, n);
  ahead_ = OpenedAhead{n, std::move(key), std::move(opened), std::move(plain)};
}

bool FramedStream::opens_alongside(size_t n) const {
  return pipelined() && n >= kPipelineMin && cipher_.mode() != CipherMode::Off && !codec_.raw_mode();
}

Status FramedStream::open_alongside(const std::function<Status()>& open, size_t room,
                                    std::optional<size_t> ahead_from) {
  CryptoWorker* w = worker();
  if (!w) return open();
  // The committed bytes, which the tail follows.
  const size_t buffered = rbuf_.size();
  // Taken before the job starts: growing or compacting the buffer later
  // would move bytes under the worker.
  auto tail = rbuf_.prepare(room);
  if (!tail.ok()) return open();
  // `room` bounds what is buffered behind the frame, not what one opening
  // reads: a peer that sends faster than the caller takes frames must wait
  // in its socket, not in our memory.
  const size_t behind = buffered - ahead_from.value_or(0);
  const std::span<uint8_t> into = tail->first(behind < room ? std::min(tail->size(), room - behind) : 0);
  size_t got = 0;
  Status opened = ok_status();
  // Once the stream has ended (or failed), or the room is taken, nothing
  // more is read.
  const bool ended = eof_ || read_ahead_end_ || into.empty();
  w->run_alongside([&] { opened = open(); }, ended ? -1 : tcp_->socket().native_handle(), [&] {
    bool more = false;
    while (!ended && !read_ahead_end_ && got < into.size()) {
      auto [ec, n] = tcp_->read_now(into.subspan(got));
      if (ec == asio::error::would_block) {
        more = true;
        break;
      }
      if (ec) {
        read_ahead_end_ = ec;
        break;
      }
      got += n;
    }
    if (ahead_from && !ahead_) open_ahead(rbuf_.data() + *ahead_from, buffered - *ahead_from + got);
    return more;
  });
  rbuf_.commit(got);
  return opened;
}

NextFrame FramedStream::take_frame(size_t n) {
  if (cipher_.mode() == CipherMode::Off) return std::optional<Bytes>(rbuf_.take(n));
  if (ahead_) {
    OpenedAhead a = std::move(*ahead_);
    ahead_.reset();
    if (a.size == n && cipher_.is_next_recv_key(a.key)) {
      (void)cipher_.next_recv_key();  // counted now, in frame order
      rbuf_.consume(n);
      if (!a.opened.ok()) return a.opened.error_value();
      return std::optional<Bytes>(Bytes(std::move(a.plain)));
    }
  }
  if (opens_alongside(n) && n >= SessionCipher::kSealOverhead) {
    UninitVector plain;
    bool room = true;
    try {
      plain.resize(n - SessionCipher::kSealOverhead);
    } catch (const std::bad_alloc&) {
      room = false;  // the usual path reports it and counts the frame
    }
    if (room) {
      const FrameKey key = cipher_.next_recv_key();
      // The frame stays at the front of the read buffer, where the worker
      // reads it; what arrives meanwhile goes behind it. prepare() runs
      // before the job starts, so the front does not move under it.
      Status opened = open_alongside([&] { return key.open_to(plain.data(), rbuf_.data(), n); },
                                     alongside_room(n), n);
      rbuf_.consume(n);
      if (!opened.ok()) return opened.error_value();
      return std::optional<Bytes>(Bytes(std::move(plain)));
    }
  }
  // Opened straight out of the read buffer; the sealed bytes go either way.
  Result<UninitVector> plain = cipher_.open_to_buffer(std::span<const uint8_t>(rbuf_.data(), n));
  rbuf_.consume(n);
  if (!plain.ok()) return plain.error_value();
  return std::optional<Bytes>(Bytes(std::move(plain).value()));
}

asio::awaitable<NextFrame> FramedStream::take_frame_beside(size_t n) {
  CryptoWorker* w = crypts_beside(n) && n >= SessionCipher::kSealOverhead ? worker() : nullptr;
  if (w == nullptr) co_return take_frame(n);
  UninitVector plain;
  try {
    plain.resize(n - SessionCipher::kSealOverhead);
  } catch (const std::bad_alloc&) {
    co_return take_frame(n);  // which reports it and counts the frame
  }
  const FrameKey key = cipher_.next_recv_key();
  // The frame stays at the front of the read buffer, which nothing reads
  // into until it is opened.
  const uint8_t* sealed = rbuf_.data();
  Status opened = ok_status();
  std::function<void()> open = [&] { opened = key.open_to(plain.data(), sealed, n); };
  co_await w->run_beside(std::move(open));
  rbuf_.consume(n);
  if (!opened.ok()) co_return opened.error_value();
  co_return std::optional<Bytes>(Bytes(std::move(plain)));
}

asio::awaitable<NextFrame> FramedStream::take_direct_beside() {
  CryptoWorker* w = crypts_beside(direct_size_) ? worker() : nullptr;
  if (w == nullptr) co_return take_direct();
  UninitVector buf = std::move(*direct_);
  direct_.reset();
  direct_filled_ = 0;
  direct_size_ = 0;
  const FrameKey key = cipher_.next_recv_key();
  Status opened = ok_status();
  std::function<void()> open = [&] { opened = key.open_in_place(buf); };
  co_await w->run_beside(std::move(open));
  if (!opened.ok()) co_return opened.error_value();
  co_return std::optional<Bytes>(Bytes(std::move(buf)).slice(SessionCipher::kSealOverhead));
}

Status FramedStream::start_direct(size_t n) {
  // The frame is incomplete, so all that is buffered belongs to it.
  const size_t have = rbuf_.size();
  UninitVector buf;
  KMR_TRY(grow_frame_buffer(buf, std::min(n, std::max(have, kDirectFirstBuffer))));
  if (have > 0) std::memcpy(buf.data(), rbuf_.data(), have);
  rbuf_.consume(have);
  codec_.release_frame();
  direct_ = std::move(buf);
  direct_filled_ = have;
  direct_size_ = n;
  return ok_status();
}

Result<std::span<uint8_t>> FramedStream::direct_room() {
  if (direct_filled_ == direct_->size()) {
    KMR_TRY(grow_frame_buffer(*direct_, std::min(direct_size_, 2 * direct_->size())));
  }
  return std::span<uint8_t>(direct_->data() + direct_filled_, direct_->size() - direct_filled_);
}

NextFrame FramedStream::take_direct() {
  UninitVector buf = std::move(*direct_);
  direct_.reset();
  direct_filled_ = 0;
  direct_size_ = 0;
  if (cipher_.mode() == CipherMode::Off) return std::optional<Bytes>(Bytes(std::move(buf)));
  if (opens_alongside(buf.size())) {
    const FrameKey key = cipher_.next_recv_key();
    KMR_TRY(open_alongside([&] { return key.open_in_place(buf); }, kAlongsideRoom, std::nullopt));
    return std::optional<Bytes>(Bytes(std::move(buf)).slice(SessionCipher::kSealOverhead));
  }
  KMR_TRY(cipher_.open_in_place(buf));
  return std::optional<Bytes>(Bytes(std::move(buf)).slice(SessionCipher::kSealOverhead));
}

namespace {
// Commits nothing on a way out that did not commit: a read that throws
// leaves no uncommitted room in the buffer to be taken as data.
struct UncommittedRoom {
  ReadBuffer* buf = nullptr;
  UncommittedRoom() = default;
  UncommittedRoom(const UncommittedRoom&) = delete;
  UncommittedRoom& operator=(const UncommittedRoom&) = delete;
  ~UncommittedRoom() {
    if (buf != nullptr) buf->commit(0);
  }
};
}  // namespace

asio::awaitable<NextFrame> FramedStream::next() {
  while (true) {
    std::span<uint8_t> room;
    UncommittedRoom guard;
    if (direct_) {
      if (direct_filled_ == direct_size_) co_return co_await take_direct_beside();
      if (eof_) {
        direct_.reset();
        direct_filled_ = direct_size_ = 0;
        co_return make_error("bytes remaining on stream");
      }
      // Never past the frame: what follows it goes through the read buffer.
      KMR_CO_TRY_ASSIGN(room, direct_room());
    } else {
      KMR_CO_TRY_ASSIGN(std::optional<size_t> frame, codec_.decode_in_place(rbuf_));
      if (frame) co_return co_await take_frame_beside(*frame);
      if (codec_.mid_frame() && codec_.awaiting_length() - rbuf_.size() >= kDirectReadMin) {
        KMR_CO_TRY(start_direct(codec_.awaiting_length()));
        continue;
      }
      if (eof_) {
        if (!rbuf_.empty() || codec_.mid_frame()) {
          rbuf_.consume(rbuf_.size());
          codec_ = BytesCodec();
          co_return make_error("bytes remaining on stream");
        }
        co_return std::optional<Bytes>();
      }
      KMR_CO_TRY_ASSIGN(room, rbuf_.prepare(kReadChunk));
      guard.buf = &rbuf_;
    }
    std::tuple<error_code, size_t> read;
    if (read_ahead_end_) {
      std::get<0>(read) = *read_ahead_end_;  // what the read alongside the last opening met
      read_ahead_end_.reset();
    } else {
      read = co_await stream_->read_some(room);
    }
    auto [ec, n] = read;
    const size_t got = ec ? 0 : n;
    if (direct_) {
      direct_filled_ += got;
    } else {
      rbuf_.commit(got);
      guard.buf = nullptr;
    }
    if (ec == asio::error::eof) {
      eof_ = true;
      continue;
    }
    if (ec) co_return make_error(ec.message());
    // Given up on, but the read still returned bytes (KCP does): they stay
    // buffered, and a frame already complete is handed out.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      if (direct_) {
        if (direct_filled_ == direct_size_) co_return take_direct();
        co_return make_error("cancelled");
      }
      KMR_CO_TRY_ASSIGN(std::optional<size_t> done, codec_.decode_in_place(rbuf_));
      if (done) co_return take_frame(*done);
      co_return make_error("cancelled");
    }
  }
}

asio::awaitable<NextFrame> FramedStream::next_timeout(uint64_t ms) {
  auto r = co_await within(*timers_, ms, next());
  if (!r.ok() && r.error() == kDeadlineElapsed) co_return std::optional<Bytes>();
  co_return r;
}

}  // namespace kmr_common
