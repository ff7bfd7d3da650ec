// The multiplexed port-forward channels: targets and the credit flow control
// of both sides (SendCredit, ReceiveBudget, charge_of), and the controlled
// side's channel table, without I/O. The controlling side's table is
// port_forward_mux's PortForwardMux.
//
// Lifecycle: the controlled side's connection creates one PortForwardEngine
// per tunnel, feeds it the peer's channel
// messages (on_message) and the events of its TCP connections (on_connected,
// on_tcp_read, on_tcp_written, on_tcp_error), and carries out what the engine
// asks of its PortForwardIo. Before each TCP read it asks read_allowance();
// with no allowance it waits for PortForwardIo::resume_reading. One engine is
// driven from one task (strand); it is not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::protocol {

inline constexpr uint32_t kInitialWindow = 65536;
inline constexpr uint32_t kMaxWindow = 262144;
inline constexpr uint32_t kMinCharge = 64;
inline constexpr uint32_t kGrantThreshold = 131072;
inline constexpr uint32_t kMaxDataMessage = 65536;
inline constexpr size_t kMaxChannels = 256;
inline constexpr uint32_t kConnectTimeoutMs = 3000;

inline constexpr std::string_view kNoTunnelPermission = "No permission of IP tunneling";
inline constexpr std::string_view kTooManyChannelsPeer = "Too many port forward channels";
inline constexpr std::string_view kTooManyChannelsLocal = "too many port forward channels";
inline constexpr std::string_view kTargetNotAuthorized = "Port forward target not authorized";

inline uint32_t charge_of(size_t data_length) {
  return data_length < kMinCharge ? kMinCharge : static_cast<uint32_t>(std::min<size_t>(data_length, UINT32_MAX));
}

struct PortForwardTarget {
  std::string host;
  int32_t port = 0;
  bool rdp = false;
  std::string text() const { return host + ":" + std::to_string(port); }
};
// Empty host: "localhost"; host "RDP" with port 0: "localhost" port 3389.
PortForwardTarget normalize_target(std::string_view host, int32_t port);
// "Failed to access remote <target>. Please make sure it is reachable/open."
std::string access_failure_text(const PortForwardTarget& t);

// What a side may still send on a channel.
class SendCredit {
 public:
  explicit SendCredit(uint32_t initial) : credit_(initial) {}
  uint32_t available() const { return credit_; }
  // At least 64 of credit: takes min(credit, 65536) for one read.
  std::optional<uint32_t> reserve();
  // Returns what the message of `sent` bytes did not use (all of it for 0 bytes).
  void settle(uint32_t reserved, size_t sent);
  // window_update: saturating, limited to 262144.
  void add(uint32_t add);

 private:
  uint32_t credit_;
};

// What a side still accepts on a channel, and the credit it owes back.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(uint32_t initial) : budget_(initial) {}
  // False when the message overruns the window.
  bool charge(size_t data_length);
  void raise(uint32_t by) { budget_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{budget_} + by, UINT32_MAX)); }
  // After the bytes reached the TCP connection: the window_update to send, if due.
  std::optional<uint32_t> delivered(size_t data_length);

 private:
  uint32_t budget_;
  uint32_t pending_ = 0;
};

class PortForwardIo {
 public:
  virtual ~PortForwardIo() = default;
  virtual void send_to_peer(kmr::PortForwardChannel msg) = 0;
  virtual void write_tcp(int32_t channel, kmr_common::Bytes data) = 0;
  virtual void close_tcp(int32_t channel) = 0;
  virtual void resume_reading(int32_t channel) = 0;
  // Connect the channel to the target within 3 s, then call on_connected.
  virtual void connect(int32_t channel, const PortForwardTarget& target) = 0;
};

class PortForwardEngine {
 public:
  // `login_target`: the target of the login's PortForward. `tunnel_allowed`:
  // the permission "enable-tunnel".
  PortForwardEngine(PortForwardTarget login_target, PortForwardIo& io, bool tunnel_allowed = true);

  void on_message(const kmr::PortForwardChannel& msg);
  void on_connected(int32_t channel, bool ok);
  std::optional<uint32_t> read_allowance(int32_t channel);
  // `data` empty: end of stream.
  void on_tcp_read(int32_t channel, uint32_t reserved, kmr_common::Bytes data);
  void on_tcp_written(int32_t channel, size_t length);
  void on_tcp_error(int32_t channel);

  // The permission as it stands now; later opens are checked against it.
  void set_tunnel_allowed(bool allowed) { tunnel_allowed_ = allowed; }
  size_t live_channels() const { return channels_.size(); }

 private:
  struct Channel {
    SendCredit send{kInitialWindow};
    ReceiveBudget receive{kInitialWindow};
    bool open = false;                   // the target is connected
    std::deque<kmr_common::Bytes> held;  // data before the connection is made
    PortForwardTarget target;
  };
  void handle_open(const kmr::PortForwardOpen& open);
  void handle_data(const kmr::PortForwardData& data);
  void end_channel(int32_t id, bool tell_peer);
  void send_close(int32_t id);

  PortForwardTarget login_target_;
  PortForwardIo& io_;
  bool tunnel_allowed_;
  std::map<int32_t, Channel> channels_;
};

}  // namespace marivolte::protocol
