// The controlling side's multiplexer of one tunnel: the channel table, the
// opening of a channel for an accepted local connection, and the handling
// of every PortForwardChannel the peer sends. The credit rules are
// protocol/port_forward.hpp's (SendCredit, ReceiveBudget, charge_of).
//
// Lifecycle: the establishing step creates one PortForwardMux per tunnel and
// shares it (by reference count) with the listener, each channel task and
// the tunnel loop; the tunnel loop calls shutdown() once when the tunnel
// ends, after which opens fail with "port forward tunnel is gone".
//
// Threading: open_channel() runs on the listener's task, the message
// handler on the tunnel loop's, both on the session's runtime; the pumps
// run on their own tasks, on the tunnel's LocalRuntime when it has one. `channels`, `refusal_notices`, each MuxChannel and each
// RecvWindow have their own mutex; `channels` is taken before a channel's
// lock, the notices only with no other lock held; no lock is held across a
// wait. Nothing here waits except the pumps (channel.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/message.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "port_forward_mux/tunnel_sender.hpp"
#include "port_forward_mux/watched.hpp"
#include "protocol/port_forward.hpp"

namespace marivolte::port_forward_mux {

inline constexpr std::string_view kTunnelGoneError = "port forward tunnel is gone";
// A refusal text is shown once per this much silence, and at most
// kMaxRefusalTexts different texts within it.
inline constexpr std::chrono::seconds kRefusalQuiet{10};
inline constexpr size_t kMaxRefusalTexts = 8;

// How a pump ended; the names are the log's.
enum class ChannelEnd { kLocalEof, kPeerClosed, kViolation, kCancelled, kTunnelGone };
std::string_view channel_end_name(ChannelEnd e);

struct ChannelEvent {
  enum class Kind { kData, kPeerClosed, kViolation };
  Kind kind = Kind::kData;
  kmr_common::Bytes data;
};

// Send credit of one channel, shared by its local-to-tunnel pump and the
// message handler.
class MuxChannel {
 public:
  explicit MuxChannel(const boost::asio::any_io_executor& ex) : wake_(ex, 1) {}
  // min(credit, 65536) when at least 64 is there.
  std::optional<uint32_t> take();
  // Saturating, at most 0x40000; wakes the waiting pump (or leaves one wake-up).
  void add_window(uint32_t add);
  uint32_t window() const;
  // Completes at the next wake-up (at once when one is pending); cancellable.
  boost::asio::awaitable<void> wait_wake();

 private:
  mutable std::mutex mu_;
  protocol::SendCredit credit_{protocol::kInitialWindow};
  WakeSignal wake_;
};

// Receive accounting of one channel, shared by its tunnel-to-local pump and
// the message handler.
class RecvWindow {
 public:
  // False when the record overruns what remains.
  bool charge(size_t length);
  // After the bytes reached the local connection: the amount to give back, if due.
  std::optional<uint32_t> delivered(size_t length);

 private:
  mutable std::mutex mu_;
  protocol::ReceiveBudget budget_{protocol::kMaxWindow};
};

class PortForwardMux : public std::enable_shared_from_this<PortForwardMux> {
 public:
  // `channels`: where the channel tasks and their local connections run (a
  // LocalRuntime's); empty: on the executor of each accepted connection.
  static std::shared_ptr<PortForwardMux> create(TunnelSender sender,
                                                const kmr_common::config::Clock& clock =
                                                    kmr_common::config::process_clock(),
                                                boost::asio::any_io_executor channels = {});

  // Makes a channel for the accepted connection and starts its task on the
  // connection's executor; `initial` goes to the peer before anything the
  // connection sends. Errors: kTunnelGoneError, "too many port forward channels";
  // the connection is then closed. Never waits.
  static kmr_common::Status open_channel(const std::shared_ptr<PortForwardMux>& mux, std::string host, int32_t port,
                                         boost::asio::ip::tcp::socket stream, kmr_common::Bytes initial);
  // One record from the peer; a refusal text to show, when one is due.
  std::optional<std::string> handle_channel_message(kmr::PortForwardChannel record);
  // Drops every channel (their pumps stop, no close is sent) and raises `shutdown`.
  void shutdown();

  size_t channel_count() const;
  bool has_channel(int32_t id) const;
  const TunnelSender& sender() const { return sender_; }
  // The send credit of a live channel (tests).
  std::shared_ptr<MuxChannel> credit_of(int32_t id) const;
  // Moves the id counter (tests of the wrap-around).
  void set_next_channel_id(uint32_t v) { next_channel_id_.store(v); }

  // Used by the channel task.
  void remove_channel(int32_t id);

  PortForwardMux(TunnelSender sender, const kmr_common::config::Clock& clock, boost::asio::any_io_executor channels);

 private:
  struct ChannelEntry {
    QueueSender<ChannelEvent> events;
    std::shared_ptr<MuxChannel> credit;
    std::shared_ptr<RecvWindow> recv_window;
    bool opened = false;
  };
  std::optional<std::string> refusal_notice(const std::string& text);

  WatchSender<bool> shutdown_{false};
  TunnelSender sender_;
  const kmr_common::config::Clock* clock_;
  boost::asio::any_io_executor channels_ex_;
  mutable std::mutex channels_mu_;
  std::unordered_map<int32_t, ChannelEntry> channels_;
  bool shut_ = false;
  std::mutex notices_mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> refusal_notices_;
  std::atomic<uint32_t> next_channel_id_{1};
};

}  // namespace marivolte::port_forward_mux
