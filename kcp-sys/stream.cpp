#include "kcp-sys/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <climits>
#include <cstring>

#include "kcp-sys/log_gate.hpp"
#include "kmr_common/log/log.hpp"

namespace kcp_sys {
namespace {

const kmr_common::log::Logger logger{"kcp_sys::endpoint"};

using kmr_common::Bytes;

// Room of one buffer handed to the reader: the messages of about one flush.
constexpr size_t kRecvGather = 65536;

}  // namespace

size_t kcp_chunk_size(uint32_t mss, uint32_t snd_wnd, uint32_t rcv_wnd) {
  const uint64_t segs = std::min<uint64_t>({snd_wnd, rcv_wnd, 127});
  return static_cast<size_t>(std::max<uint64_t>(uint64_t{mss} * segs, 1024));
}

size_t kcp_recv_reserve(int peek) { return static_cast<size_t>(std::max(peek, 4096)); }

asio::awaitable<void> CloseSignal::wait() {
  for (;;) {
    const uint64_t seen = notify.generation();
    if (fired) co_return;
    co_await notify.wait(seen);
  }
}

struct KcpConnection::Core {
  Core(const ConnId& i, const Runtime& r)
      : id(i), rt(r), update(r), readable(r), writable(r), close(std::make_shared<CloseSignal>(r)) {}

  ConnId id;
  Runtime rt;
  mutable std::mutex mu;  // guards control; held for one engine call at a time
  std::unique_ptr<KcpControl> control;
  Notify update;
  Notify readable;
  Notify writable;
  std::atomic<bool> data_arrived{false};
  std::atomic<bool> writer_waiting{false};
  std::atomic<bool> recv_closed{false};
  std::atomic<bool> aborted{false};
  std::shared_ptr<CloseSignal> close;
  std::shared_ptr<Channel<Bytes>> send_ch;
  std::shared_ptr<Channel<Bytes>> recv_ch;

  void abort() {
    aborted = true;
    if (send_ch) send_ch->close_receiver();
    if (recv_ch) recv_ch->close_senders();
    update.notify_all();
    readable.notify_all();
    writable.notify_all();
  }
};

namespace {

using Core = KcpConnection::Core;

asio::awaitable<void> update_loop(std::shared_ptr<Core> c) {
  while (!c->aborted) {
    const uint64_t seen = c->update.generation();
    uint32_t now, next;
    {
      std::lock_guard lock(c->mu);
      now = c->control->clock_ms();
      next = c->control->engine().check(now);
    }
    const uint32_t wait_ms = next - now;
    if (wait_ms > 0) {
      const SteadyTime until = c->rt.now() + std::chrono::milliseconds(wait_ms);
      const bool notified = co_await c->update.wait(seen, until);
      if (!notified) {
        // Woken by the clock: datagrams already read go in first, or a
        // segment whose ack is among them times out and leaves twice. One
        // hop lets the reactor's poll run, the next what it completed.
        co_await asio::post(c->rt.ex, asio::use_awaitable);
        co_await asio::post(c->rt.ex, asio::use_awaitable);
      }
    }
    if (c->aborted) co_return;
    const bool arrived = c->data_arrived.exchange(false);
    {
      std::lock_guard lock(c->mu);
      KcpEngine& e = c->control->engine();
      // Acks and a window that acks opened go now, not at the next tick, or
      // the window turns over once a tick; a few acks wait for the tick.
      if (!e.update(c->control->clock_ms()) && arrived && e.flush_wanted()) e.flush();
    }
    if (arrived) c->readable.notify_all();
    if (c->writer_waiting.exchange(false)) c->writable.notify_all();
    if (c->recv_closed) c->readable.notify_all();
    if (wait_ms == 0) {
      // Due at once: let the other loops run before the next pass.
      co_await asio::post(c->rt.ex, asio::use_awaitable);
    }
  }
}

// Waits until the engine holds at most `limit` waiting segments; false when aborted.
asio::awaitable<bool> wait_for_room(Core* c, size_t limit) {
  for (;;) {
    const uint64_t seen = c->writable.generation();
    {
      std::lock_guard lock(c->mu);
      if (c->control->engine().waitsnd() <= limit) co_return true;
    }
    c->writer_waiting = true;
    co_await c->writable.wait(seen);
    if (c->aborted) co_return false;
  }
}

asio::awaitable<void> send_loop(std::shared_ptr<Core> c, Receiver<Bytes> rx) {
  bool failed = false;
  while (!failed) {
    std::optional<Bytes> buf = co_await rx.receive();
    if (c->aborted) co_return;
    if (!buf) break;
    size_t chunk;
    uint32_t snd_wnd;
    {
      std::lock_guard lock(c->mu);
      KcpEngine& e = c->control->engine();
      chunk = kcp_chunk_size(e.mss(), e.snd_wnd(), e.rcv_wnd());
      snd_wnd = e.snd_wnd();
    }
    const size_t limit = std::min<uint64_t>(uint64_t{snd_wnd} * 2, INT32_MAX);
    std::span<const uint8_t> rest = buf->span();
    while (!rest.empty()) {
      const std::span<const uint8_t> piece = rest.first(std::min(chunk, rest.size()));
      // Hold new data back while the engine already has twice the window
      // waiting; what is queued leaves now, or nothing would make room
      // before the next tick.
      for (;;) {
        {
          std::lock_guard lock(c->mu);
          KcpEngine& e = c->control->engine();
          if (e.waitsnd() <= limit) break;
          e.flush();
        }
        const bool room = co_await wait_for_room(c.get(), limit);
        if (!room) co_return;
      }
      kmr_common::Result<size_t> r = kmr_common::make_error("");
      {
        std::lock_guard lock(c->mu);
        r = c->control->engine().send(piece);
      }
      if (!r.ok() || *r != piece.size()) {
        const std::string what = r.ok() ? std::to_string(*r) : "send failed, return: " + r.error();
        KMR_LOG_ERROR(logger, "send data failed: {}, len: {}, closing conn: {}", what, piece.size(),
                      debug_text(c->id));
        failed = true;
        break;
      }
      rest = rest.subspan(piece.size());
    }
    {
      std::lock_guard lock(c->mu);
      c->control->engine().flush();
    }
    c->update.notify_all();
  }
  rx.reset();
  KMR_LOG_DEBUG(logger, "connection packet sender close, waiting for waitsnd to be 0, conn: {}", debug_text(c->id));
  const bool drained = co_await wait_for_room(c.get(), 0);
  if (!drained) co_return;
  c->close->fire();
  KMR_LOG_DEBUG(logger, "connection packet send task done, conn: {}", debug_text(c->id));
}

asio::awaitable<void> recv_loop(std::shared_ptr<Core> c, Sender<Bytes> tx) {
  static LogGate recv_failed_gate{kLogGatePeriod};
  // Uninitialised: the engine fills what is handed on, and zeroing a fresh
  // buffer per hand-over would cost about as much as the copy into it.
  kmr_common::UninitVector buf;
  while (!c->aborted) {
    const uint64_t seen = c->readable.generation();
    int n;
    {
      std::lock_guard lock(c->mu);
      n = c->control->engine().peeksize();
    }
    if (n < 0) {
      if (c->recv_closed) break;
      KMR_LOG_TRACE(logger, "recv nothing, wait for next update");
      co_await c->readable.wait(seen);
      continue;
    }
    if (buf.capacity() < static_cast<size_t>(std::max(n, 1))) buf.reserve(std::max(kcp_recv_reserve(n), kRecvGather));
    buf.resize(buf.capacity());
    // Every complete message that fits goes into this one buffer: the stream
    // keeps no boundaries, and one hand-over per segment would cost more
    // than the segment.
    size_t len = 0;
    kmr_common::Result<size_t> r = kmr_common::make_error("");
    for (;;) {
      {
        std::lock_guard lock(c->mu);
        KcpEngine& e = c->control->engine();
        const int more = len == 0 ? n : e.peeksize();
        if (more < 0 || static_cast<size_t>(more) > buf.size() - len) break;
        r = e.recv(std::span<uint8_t>(buf).subspan(len));
        // What the engine wants sent now goes now: after a full receive
        // queue stopped the peer, the news of room.
        if (e.flush_wanted()) e.flush();
      }
      if (!r.ok()) break;
      len += *r;
    }
    if (len == 0 && !r.ok()) {
      if (auto count = recv_failed_gate.check(c->rt.now()))
        KMR_LOG_ERROR(logger, "[x{}] recv data failed: recv failed, return: {}, conn: {}", *count, r.error(),
                      debug_text(c->id));
      co_await asio::post(c->rt.ex, asio::use_awaitable);
      continue;
    }
    KMR_LOG_TRACE(logger, "recv data ({})", len);
    if (len == 0) continue;
    buf.resize(len);
    Bytes out(std::move(buf));
    buf = kmr_common::UninitVector();
    const SendResult sent = co_await tx.send(std::move(out));
    if (sent != SendResult::ok) break;
  }
  KMR_LOG_DEBUG(logger, "connection packet recv task done, conn: {}", debug_text(c->id));
  tx.reset();
}

}  // namespace

kmr_common::Result<std::shared_ptr<KcpConnection>> KcpConnection::start(const ConnId& id, const KcpConfig& config,
                                                                        const Runtime& rt, Sender<KcpPacket> output) {
  static LogGate full_gate{kLogGatePeriod};
  KMR_TRY_ASSIGN(auto control, KcpControl::create(config, rt.clock));
  auto core = std::make_shared<Core>(id, rt);
  control->set_output([output, id, clock = rt.clock](uint32_t conv, std::vector<uint8_t>& buf) -> kmr_common::Status {
    // The buffer starts with the header's room: it becomes the packet as it is.
    KcpPacket p = KcpPacket::ensure_header(std::move(buf));
    p.set_ids(id);
    p.set(flags::ACK, true);
    p.set(flags::DATA, true);
    KMR_LOG_TRACE(logger, "sending output data, conv {}: {}", conv, p.debug_text());
    switch (output.try_send(std::move(p))) {
      case SendResult::full:
        if (auto n = full_gate.check(clock->now()))
          KMR_LOG_WARN(logger, "[x{}] kcp output channel full, packet dropped, conn: {}", *n, debug_text(id));
        break;
      case SendResult::closed:
        KMR_LOG_TRACE(logger, "kcp output channel closed, conn: {}", debug_text(id));
        break;
      default:
        break;
    }
    return {};
  });
  core->control = std::move(control);

  auto [send_tx, send_rx] = make_channel<Bytes>(rt, kConnChannelCapacity);
  auto [recv_tx, recv_rx] = make_channel<Bytes>(rt, kConnChannelCapacity);
  core->send_ch = send_rx.channel();
  core->recv_ch = recv_tx.channel();

  std::shared_ptr<KcpConnection> conn(new KcpConnection(core));
  conn->send_tx_ = std::move(send_tx);
  conn->recv_rx_ = std::move(recv_rx);
  asio::co_spawn(rt.ex, update_loop(core), asio::detached);
  asio::co_spawn(rt.ex, send_loop(core, std::move(send_rx)), asio::detached);
  asio::co_spawn(rt.ex, recv_loop(core, std::move(recv_tx)), asio::detached);
  return conn;
}

KcpConnection::~KcpConnection() {
  core_->close->fire();
  send_tx_.reset();
  recv_rx_.reset();
  core_->abort();
}

kmr_common::Status KcpConnection::input(const KcpPacket& packet) {
  kmr_common::Status st;
  {
    std::lock_guard lock(core_->mu);
    core_->control->engine().advance_clock(core_->control->clock_ms());
    st = core_->control->engine().input(packet.payload());
  }
  if (!st.ok()) return kcp_error(KcpErrorKind::MessageError, "input failed, return: " + st.error());
  core_->data_arrived = true;
  core_->update.notify_all();
  return {};
}

void KcpConnection::close_recv() {
  core_->recv_closed = true;
  core_->readable.notify_all();
}

std::optional<KcpConnStream> KcpConnection::take_stream(Bytes data) {
  if (!send_tx_) {
    KMR_LOG_ERROR(logger, "send sender is not set");
    return std::nullopt;
  }
  if (!recv_rx_) {
    KMR_LOG_ERROR(logger, "recv receiver is not set");
    return std::nullopt;
  }
  return KcpConnStream(core_->id, std::move(send_tx_), std::move(recv_rx_), std::move(data));
}

std::shared_ptr<CloseSignal> KcpConnection::close_signal() const { return core_->close; }

size_t KcpConnection::waitsnd() const {
  std::lock_guard lock(core_->mu);
  return core_->control->engine().waitsnd();
}

KcpConfig KcpConnection::config() const {
  std::lock_guard lock(core_->mu);
  return core_->control->config();
}

size_t KcpConnStream::copy_out(Bytes& from, std::span<uint8_t> dst, size_t at) {
  const size_t n = std::min(from.size(), dst.size() - at);
  if (n > 0) std::memcpy(dst.data() + at, from.data(), n);
  from = from.slice(n);
  return n;
}

asio::awaitable<kmr_common::Result<size_t>> KcpConnStream::read(std::span<uint8_t> dst) {
  size_t got = copy_out(leftover_, dst, 0);
  bool closed = false;
  while (got < dst.size()) {
    auto polled = rx_.try_receive();
    if (polled.value) {
      Bytes b = std::move(*polled.value);
      got += copy_out(b, dst, got);
      leftover_ = std::move(b);
      continue;
    }
    if (polled.closed) closed = true;
    if (got > 0 || closed) break;
    std::optional<Bytes> next = co_await rx_.receive();
    if (!next) {
      // Nothing also comes back when the wait was cancelled; tell the two apart.
      auto again = rx_.try_receive();
      if (again.value) {
        next = std::move(again.value);
      } else if (!again.closed) {
        co_return kmr_common::make_error(std::string(kReadCancelled));
      } else {
        closed = true;
        break;
      }
    }
    got += copy_out(*next, dst, got);
    leftover_ = std::move(*next);
  }
  if (got == 0 && closed && !dst.empty()) co_return kmr_common::make_error("stream closed");
  co_return got;
}

asio::awaitable<kmr_common::Status> KcpConnStream::write(std::span<const uint8_t> src) {
  co_return co_await write_bytes(Bytes(src));
}

asio::awaitable<kmr_common::Status> KcpConnStream::write_bytes(Bytes bytes) {
  const SendResult sent = co_await tx_.send(std::move(bytes));
  if (sent != SendResult::ok) co_return kmr_common::make_error("stream closed");
  co_return kmr_common::ok_status();
}

}  // namespace kcp_sys
