// KcpStream: a KCP connection on a UDP socket whose peer is already fixed
// (after hole punching), and the peer Stream over it.
//
// connect (controlling side) or accept (controlled side) makes one
// KcpEndpoint for the socket, moves datagrams between socket and endpoint
// with an I/O loop, and returns once the handshake is done. The caller keeps
// the three parts of KcpPeerStream together for the life of the connection:
// dropping the endpoint and the stop handle tears everything down at once
// (no FIN); shutting down the byte stream closes the write side gracefully.
// make_kcp_peer_stream wraps the byte stream in a FramedStream, so the rest of
// the core sees an ordinary Stream of the TCP kind, with key exchange and
// encryption as for TCP.
//
// Threading: everything runs on the executor of the coroutine that called
// connect or accept (the I/O loop, the endpoint's and connections' loops).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "kcp-sys/datagram_batch.hpp"
#include "kcp-sys/endpoint.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/stream.hpp"

namespace kcp_sys {

using UdpSocket = asio::ip::udp::socket;

// One-shot signal that ends an I/O loop.
class KcpStopSignal;

// Sending half of the stop signal: signalling or dropping it ends the I/O loop.
class KcpStopHandle {
 public:
  KcpStopHandle() = default;
  explicit KcpStopHandle(std::shared_ptr<KcpStopSignal> s) : signal_(std::move(s)) {}
  KcpStopHandle(KcpStopHandle&&) noexcept = default;
  KcpStopHandle& operator=(KcpStopHandle&& o) noexcept;
  KcpStopHandle(const KcpStopHandle&) = delete;
  KcpStopHandle& operator=(const KcpStopHandle&) = delete;
  ~KcpStopHandle() { stop(); }
  void stop();

 private:
  std::shared_ptr<KcpStopSignal> signal_;
};

struct KcpPeerStream {
  std::unique_ptr<KcpEndpoint> endpoint;
  KcpStopHandle stop;
  KcpConnStream stream;
};

// The config factory that "allow-kcp-congestion-control" selects.
KcpConfigFactory kcp_config_factory_for(std::string_view allow_congestion_control_value);

class KcpStream {
 public:
  // Session numbers 0 and 0, no SYN data. The time-out bounds the handshake.
  static asio::awaitable<kmr_common::Result<KcpPeerStream>> connect(
      std::shared_ptr<UdpSocket> socket, uint64_t timeout_ms,
      std::shared_ptr<TimerClock> clock = system_timer_clock());
  // `first` is a datagram the caller already read from the socket (the SYN);
  // one shorter than a packet header is dropped.
  static asio::awaitable<kmr_common::Result<KcpPeerStream>> accept(
      std::shared_ptr<UdpSocket> socket, Duration timeout, std::optional<kmr_common::Bytes> first = std::nullopt,
      std::shared_ptr<TimerClock> clock = system_timer_clock());
  // Moves datagrams between the socket and the endpoint until stopped, in
  // batches per system call, runs of one size passing the kernel as one
  // (GSO out, GRO in where the kernel has them; `sys`: the system's calls
  // when null).
  // Send and receive errors count as loss (rate-limited debug line, 10 ms
  // pause); datagrams shorter than a packet header or longer than
  // kDatagramRoom are ignored.
  static std::shared_ptr<KcpStopSignal> spawn_io_loop(std::shared_ptr<UdpSocket> socket, Sender<KcpPacket> input,
                                                      Receiver<KcpPacket> output, const Runtime& rt,
                                                      std::shared_ptr<DatagramSys> sys = nullptr);
};

// A ByteStream over a KCP connection, for FramedStream. The end of the
// stream reads as eof.
class KcpByteStream final : public kmr_common::ByteStream {
 public:
  explicit KcpByteStream(KcpConnStream s) : s_(std::move(s)) {}
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override;
  asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> a,
                                                       std::span<const uint8_t> b) override;
  asio::awaitable<boost::system::error_code> write_owned(kmr_common::Bytes bytes) override;
  KcpConnStream& stream() { return s_; }

 private:
  KcpConnStream s_;
};

// The peer Stream over a connected KCP byte stream; `local` is the UDP
// socket's local address, `timers` the clock of its receive time-outs.
kmr_common::Stream make_kcp_peer_stream(KcpConnStream s, const kmr_common::SocketAddr& local,
                                        kmr_common::Timers& timers = kmr_common::steady_timers());

}  // namespace kcp_sys
