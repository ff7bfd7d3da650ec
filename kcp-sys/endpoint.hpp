// KcpEndpoint: KCP connections multiplexed over one datagram transport.
//
// The endpoint knows no socket: the transport pushes received datagrams into
// the input channel and sends what it takes from the output channel. Around
// the ARQ engine it runs the layer's own protocol: a three-way handshake
// (SYN, SYN|ACK, ACK|DATA), keep-alive (PING/PONG every 2 s), a two-sided
// close (FIN), resets (RST), and a reaper for connections silent > 60 s.
//
// Lifecycle: construct with the runtime's executor (and a clock for tests),
// optionally set_config_factory, run() once to start the input, keep-alive
// and reaper loops on that executor, then connect()/accept(). Destroying the
// endpoint stops its loops and drops every connection without sending FIN.
// Thread contract: all methods may be called from any thread; the loops run
// on the given executor. Tables are guarded by mutexes never held across a
// wait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "kcp-sys/async.hpp"
#include "kcp-sys/ffi_safe.hpp"
#include "kcp-sys/packet_def.hpp"
#include "kcp-sys/stream.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace kcp_sys {

enum class KcpFsm : uint8_t {
  Closed = 0,
  Listen = 1,
  SynReceived = 2,
  SynSent = 3,
  Established = 4,
  LocalClosed = 5,
  PeerClosed = 6,
};
const char* debug_text(KcpFsm s);

// One transition of the connection state machine: the new state and the
// flags of the reply, if any.
struct FsmStep {
  KcpFsm next;
  std::optional<uint8_t> reply;
  friend bool operator==(const FsmStep&, const FsmStep&) = default;
};
FsmStep kcp_fsm_step(KcpFsm state, uint8_t packet_flags);

inline constexpr size_t kEndpointChannelCapacity = 4096;
inline constexpr size_t kAcceptBacklog = 64;
inline constexpr uint32_t kSynAckRetransmits = 10;
inline constexpr auto kReapSilence = std::chrono::seconds(60);
// Connections waiting for the third handshake packet. Each costs a state
// that lives up to kReapSilence before any login, so a SYN flood from spoofed
// senders would otherwise grow memory without bound; 1024 is far above any
// real rate of concurrent connects to one endpoint.
inline constexpr size_t kMaxHalfOpen = 1024;

class KcpEndpoint {
 public:
  explicit KcpEndpoint(asio::any_io_executor ex, std::shared_ptr<TimerClock> clock = system_timer_clock());
  ~KcpEndpoint();
  KcpEndpoint(const KcpEndpoint&) = delete;
  KcpEndpoint& operator=(const KcpEndpoint&) = delete;

  void set_config_factory(KcpConfigFactory factory);
  // Starts the loops; a second call logs an error and starts nothing.
  void run();
  Sender<KcpPacket> input_sender();
  // The output receiver, once.
  std::optional<Receiver<KcpPacket>> take_output_receiver();

  asio::awaitable<kmr_common::Result<KcpConnStream>> connect(uint32_t src_session_id, uint32_t dst_session_id,
                                                             kmr_common::Bytes data, Duration timeout);
  // The next established incoming connection; "Shutdown" once the endpoint
  // stops; "deadline has elapsed" when a deadline is given and passes.
  asio::awaitable<kmr_common::Result<KcpConnStream>> accept(std::optional<SteadyTime> deadline = std::nullopt);

  std::optional<Duration> last_packet_elapsed(const ConnId& id) const;

  // Diagnostics and tests.
  std::optional<KcpFsm> state_of(const ConnId& id) const;
  bool has_connection(const ConnId& id) const;
  std::shared_ptr<KcpConnection> connection(const ConnId& id) const;
  size_t accept_backlog() const;
  size_t half_open_count() const;
  size_t state_count() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kcp_sys
