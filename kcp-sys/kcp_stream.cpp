#include "kcp-sys/kcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>

#include "kcp-sys/datagram_batch.hpp"
#include "kcp-sys/log_gate.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"

namespace kcp_sys {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::kcp_stream"};
using kmr_common::Bytes;
using namespace std::chrono_literals;

}  // namespace

class KcpStopSignal {
 public:
  explicit KcpStopSignal(const Runtime& rt) : rt_(rt), notify_(rt) {}
  bool fired() const { return fired_; }
  Notify& notify() { return notify_; }
  void fire() {
    if (fired_.exchange(true)) return;
    notify_.notify_all();
    // Cancellation signals belong to the loop's executor.
    asio::post(rt_.ex, [recv = recv_cancel_, send = send_cancel_] {
      if (recv) recv->emit(asio::cancellation_type::terminal);
      if (send) send->emit(asio::cancellation_type::terminal);
    });
  }
  void attach(std::shared_ptr<asio::cancellation_signal> recv, std::shared_ptr<asio::cancellation_signal> send) {
    recv_cancel_ = std::move(recv);
    send_cancel_ = std::move(send);
  }

 private:
  Runtime rt_;
  Notify notify_;
  std::atomic<bool> fired_{false};
  std::shared_ptr<asio::cancellation_signal> recv_cancel_;
  std::shared_ptr<asio::cancellation_signal> send_cancel_;
};

KcpStopHandle& KcpStopHandle::operator=(KcpStopHandle&& o) noexcept {
  stop();
  signal_ = std::move(o.signal_);
  return *this;
}

void KcpStopHandle::stop() {
  if (signal_) signal_->fire();
  signal_.reset();
}

KcpConfigFactory kcp_config_factory_for(std::string_view allow_congestion_control_value) {
  if (kmr_common::config::option2bool("allow-kcp-congestion-control", allow_congestion_control_value))
    return kcp_congestion_config;
  return default_kcp_config;
}

namespace {

// The I/O loop's two halves; the loop ends when both have ended.
struct IoLoop {
  std::shared_ptr<UdpSocket> socket;
  Sender<KcpPacket> input;
  Receiver<KcpPacket> output;
  std::shared_ptr<KcpStopSignal> stop;
  std::shared_ptr<DatagramSys> sys;
  int running = 2;

  void half_done() {
    if (--running == 0) KMR_LOG_DEBUG(logger, "KCP endpoint input closed");
  }
};

asio::awaitable<void> pause_unless_stopped(KcpStopSignal& stop, const Runtime& rt) {
  const uint64_t seen = stop.notify().generation();
  if (stop.fired()) co_return;
  const SteadyTime until = rt.now() + 10ms;
  co_await stop.notify().wait(seen, until);
}

asio::awaitable<void> io_recv_half(std::shared_ptr<IoLoop> loop, Runtime rt) {
  static LogGate recv_errors{kLogGatePeriod};
  co_await asio::this_coro::throw_if_cancelled(false);
  const int fd = loop->socket->native_handle();
  auto batch = std::make_unique<RecvBatch>(loop->sys->coalesce_received(fd));
  std::vector<KcpPacket> packets;
  while (!loop->stop->fired()) {
    // asio waits until a datagram is there (a peek takes nothing, so no
    // wake-up is lost between our calls); the queue then goes in one call,
    // where the kernel also tells how it coalesced runs.
    uint8_t peeked = 0;
    auto [ec, n] = co_await loop->socket->async_receive(asio::buffer(&peeked, 1), asio::socket_base::message_peek,
                                                        asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (loop->stop->fired()) break;
    boost::system::error_code failed = ec;
    RecvBatch::Outcome got;
    if (!failed) {
      got = batch->receive(fd, *loop->sys);
      failed = got.error;
    }
    if (failed) {
      if (auto count = recv_errors.check(rt.now()))
        KMR_LOG_DEBUG(logger, "KCP recv error x{} (treated as loss), last: {}", *count, failed.message());
      co_await pause_unless_stopped(*loop->stop, rt);
      continue;
    }
    packets.clear();
    for (const std::span<const uint8_t> d : batch->datagrams())
      if (d.size() >= kPacketHeaderLen) packets.push_back(KcpPacket::copy_of(d));
    // The batch goes under one lock of the channel; a full channel is waited
    // out one packet at a time, a closed one drops the rest.
    std::span<KcpPacket> rest(packets);
    while (!rest.empty() && !loop->stop->fired()) {
      const auto pushed = loop->input.try_push_many(rest);
      rest = rest.subspan(pushed.count);
      if (pushed.stopped != SendResult::full) break;
      const SendResult sent = co_await loop->input.send(std::move(rest.front()));
      if (sent != SendResult::ok) break;
      rest = rest.subspan(1);
    }
  }
  KMR_LOG_DEBUG(logger, "KCP io loop received stop signal");
  loop->half_done();
}

asio::awaitable<void> io_send_half(std::shared_ptr<IoLoop> loop, Runtime rt) {
  static LogGate send_errors{kLogGatePeriod};
  co_await asio::this_coro::throw_if_cancelled(false);
  const int fd = loop->socket->native_handle();
  std::vector<KcpPacket> pending;
  std::vector<std::span<const uint8_t>> views;
  pending.reserve(kDatagramBatch);
  views.reserve(kDatagramBatch);
  size_t done = 0;  // pending[0, done) have gone
  bool closed = false;
  while (!loop->stop->fired()) {
    if (done == pending.size()) {
      pending.clear();
      done = 0;
      if (closed) break;
      std::optional<KcpPacket> p = co_await loop->output.receive();
      if (loop->stop->fired() || !p) break;
      pending.push_back(std::move(*p));
      if (loop->output.try_receive_many(pending, kDatagramBatch - 1).closed) closed = true;
      views.clear();
      for (const KcpPacket& q : pending) views.push_back(q.bytes());
    }
    const SendOutcome out =
        send_datagrams(fd, std::span<const std::span<const uint8_t>>(views).subspan(done), *loop->sys);
    done += out.sent;
    boost::system::error_code ec = out.error;
    if (out.would_block) {
      // The socket is full: asio waits for room and sends the next one.
      auto [wec, w] = co_await loop->socket->async_send(asio::buffer(views[done].data(), views[done].size()),
                                                        asio::as_tuple(asio::use_awaitable));
      (void)w;
      if (loop->stop->fired()) break;
      ec = wec;
      if (!ec) ++done;
    }
    if (ec) {
      ++done;  // that datagram is lost; the engine resends
      if (auto count = send_errors.check(rt.now()))
        KMR_LOG_DEBUG(logger, "KCP send error x{} (treated as loss), last: {}", *count, ec.message());
      co_await pause_unless_stopped(*loop->stop, rt);
    }
  }
  // Our end of the output channel goes with the loop.
  loop->output.reset();
  loop->half_done();
}

struct Started {
  std::unique_ptr<KcpEndpoint> endpoint;
  Sender<KcpPacket> input;
  Receiver<KcpPacket> output;
};

kmr_common::Result<Started> start_endpoint(const Runtime& rt) {
  Started s;
  s.endpoint = std::make_unique<KcpEndpoint>(rt.ex, rt.clock);
  s.endpoint->set_config_factory(
      kcp_config_factory_for(kmr_common::config::Config::get_option("allow-kcp-congestion-control")));
  s.endpoint->run();
  s.input = s.endpoint->input_sender();
  std::optional<Receiver<KcpPacket>> out = s.endpoint->take_output_receiver();
  if (!out) return kmr_common::make_error("Failed to get output receiver");
  s.output = std::move(*out);
  return s;
}

}  // namespace

std::shared_ptr<KcpStopSignal> KcpStream::spawn_io_loop(std::shared_ptr<UdpSocket> socket, Sender<KcpPacket> input,
                                                        Receiver<KcpPacket> output, const Runtime& rt,
                                                        std::shared_ptr<DatagramSys> sys) {
  auto stop = std::make_shared<KcpStopSignal>(rt);
  auto loop = std::make_shared<IoLoop>();
  loop->sys = sys ? std::move(sys) : system_datagram_sys();
  loop->socket = std::move(socket);
  loop->input = std::move(input);
  loop->output = std::move(output);
  loop->stop = stop;
  auto recv_cancel = std::make_shared<asio::cancellation_signal>();
  auto send_cancel = std::make_shared<asio::cancellation_signal>();
  stop->attach(recv_cancel, send_cancel);
  asio::co_spawn(rt.ex, io_recv_half(loop, rt), asio::bind_cancellation_slot(recv_cancel->slot(), asio::detached));
  asio::co_spawn(rt.ex, io_send_half(loop, rt), asio::bind_cancellation_slot(send_cancel->slot(), asio::detached));
  return stop;
}

asio::awaitable<kmr_common::Result<KcpPeerStream>> KcpStream::connect(std::shared_ptr<UdpSocket> socket,
                                                                      uint64_t timeout_ms,
                                                                      std::shared_ptr<TimerClock> clock) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Runtime rt{ex, std::move(clock)};
  kmr_common::Result<Started> started = start_endpoint(rt);
  if (!started.ok()) co_return started.error_value();
  Started s = std::move(started).value();
  KcpStopHandle stop(spawn_io_loop(std::move(socket), std::move(s.input), std::move(s.output), rt));
  const Bytes no_data;
  const Duration timeout = std::chrono::milliseconds(timeout_ms);
  kmr_common::Result<KcpConnStream> conn = co_await s.endpoint->connect(0, 0, no_data, timeout);
  if (!conn.ok()) co_return conn.error_value();
  co_return KcpPeerStream{std::move(s.endpoint), std::move(stop), std::move(conn).value()};
}

asio::awaitable<kmr_common::Result<KcpPeerStream>> KcpStream::accept(std::shared_ptr<UdpSocket> socket,
                                                                     Duration timeout, std::optional<Bytes> first,
                                                                     std::shared_ptr<TimerClock> clock) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Runtime rt{ex, std::move(clock)};
  kmr_common::Result<Started> started = start_endpoint(rt);
  if (!started.ok()) co_return started.error_value();
  Started s = std::move(started).value();
  if (first && first->size() >= kPacketHeaderLen) {
    KcpPacket packet = KcpPacket::ensure_header(first->to_vector());
    const SendResult sent = co_await s.input.send(std::move(packet));
    (void)sent;
  }
  KcpStopHandle stop(spawn_io_loop(std::move(socket), std::move(s.input), std::move(s.output), rt));
  const SteadyTime deadline = rt.now() + timeout;
  kmr_common::Result<KcpConnStream> conn = co_await s.endpoint->accept(deadline);
  if (!conn.ok()) co_return conn.error_value();
  co_return KcpPeerStream{std::move(s.endpoint), std::move(stop), std::move(conn).value()};
}

asio::awaitable<std::tuple<boost::system::error_code, size_t>> KcpByteStream::read_some(std::span<uint8_t> into) {
  kmr_common::Result<size_t> r = co_await s_.read(into);
  if (r.ok()) co_return std::tuple<boost::system::error_code, size_t>{boost::system::error_code{}, *r};
  boost::system::error_code ec = asio::error::broken_pipe;
  if (r.error() == "stream closed") ec = asio::error::eof;
  if (r.error() == kReadCancelled) ec = asio::error::operation_aborted;
  co_return std::tuple<boost::system::error_code, size_t>{ec, 0};
}

asio::awaitable<boost::system::error_code> KcpByteStream::write_all(std::span<const uint8_t> a,
                                                                    std::span<const uint8_t> b) {
  // One buffer: the header and the frame travel as one write.
  std::vector<uint8_t> joined;
  joined.reserve(a.size() + b.size());
  joined.insert(joined.end(), a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  kmr_common::Status st = co_await s_.write_bytes(Bytes(std::move(joined)));
  if (!st.ok()) co_return boost::system::error_code(asio::error::broken_pipe);
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> KcpByteStream::write_owned(Bytes bytes) {
  kmr_common::Status st = co_await s_.write_bytes(std::move(bytes));
  if (!st.ok()) co_return boost::system::error_code(asio::error::broken_pipe);
  co_return boost::system::error_code{};
}

kmr_common::Stream make_kcp_peer_stream(KcpConnStream s, const kmr_common::SocketAddr& local,
                                        kmr_common::Timers& timers) {
  return kmr_common::Stream(
      kmr_common::FramedStream::from_stream(std::make_unique<KcpByteStream>(std::move(s)), local, timers));
}

}  // namespace kcp_sys
