// KcpEngine: the ARQ engine under the KCP connection layer.
//
// It speaks KCP's public segment format (24-byte little-endian header: conv,
// cmd, frg, wnd, ts, sn, una, len, then data) and its retransmission rules:
// selective acks carrying the cumulative una, RTO from SRTT/RTTVAR, fast
// resend after `resend` skipping acks, an optional congestion window, window
// probes while the peer advertises zero. The engine knows no clock and no
// socket: the owner passes the time as u32 milliseconds (wrapping) to
// update/check, and flushed datagrams go to the output callback, built in
// place in a buffer the callback may keep.
//
// Lifecycle: construct with the conversation number and the output callback,
// tune (set_mtu, set_window, set_nodelay, set_stream), then call send/recv,
// input and update from one thread at a time (the owner locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kcp_sys {

inline constexpr uint32_t kSegmentHeader = 24;
inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;  // window probe: ask the peer its window
inline constexpr uint8_t kCmdWins = 84;  // window probe answer: tell our window

// One segment as it stands on the wire.
struct Segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  std::vector<uint8_t> data;

  // Appends the 24 header bytes and the data.
  void encode(std::vector<uint8_t>& out) const;
};

class KcpEngine {
 public:
  // The buffer holds the headroom (zero bytes for the owner's header), then
  // the datagram's segments. The callee may take the buffer (move from it);
  // the engine then starts a new one.
  using Output = std::function<void(std::vector<uint8_t>& datagram)>;

  // Fragments per message are limited by the receive window floor.
  static constexpr uint32_t kMaxFragments = 128;

  KcpEngine(uint32_t conv, Output output);

  // Queues bytes for sending. In stream mode they first top up the last queued
  // segment. Returns the number of bytes taken (all of them), or an error when
  // the message would need kMaxFragments or more segments.
  kmr_common::Result<size_t> send(std::span<const uint8_t> data);
  // Size of the next complete message in the receive queue; -1 when none.
  int peeksize() const;
  // Moves the next complete message into `out`. Errors: nothing queued,
  // incomplete message, or `out` too small.
  kmr_common::Result<size_t> recv(std::span<uint8_t> out);
  // Feeds one received datagram (one or more segments).
  kmr_common::Status input(std::span<const uint8_t> datagram);
  // Moves the clock without flushing, so round-trip samples of the next
  // input and the times of a flush in between are not stale by up to an
  // interval. Never moves it backwards.
  void advance_clock(uint32_t now_ms) {
    if (updated_ && static_cast<int32_t>(now_ms - current_) > 0) current_ = now_ms;
  }

  // Advances the engine's clock; flushes when the interval is due or a
  // segment in flight has timed out (true then).
  bool update(uint32_t now_ms);
  // When update must be called next: the next flush tick or the earliest
  // time-out, at most one interval ahead; "now" when a flush is due.
  uint32_t check(uint32_t now_ms) const;
  // Sends pending acks, probes and due segments now.
  void flush();
  // Whether input since the last flush makes a flush worth more than
  // waiting for the tick: a datagram's worth of acks to send, acks that tell
  // of a loss (data past a gap, the data that closes one, data received
  // twice), or acks came in while we have data queued or in flight (the
  // window moved, a fast resend may be due).
  bool flush_wanted() const { return flush_wanted_; }

  kmr_common::Status set_mtu(int mtu);
  // Values <= 0 leave a window unchanged; the receive window is at least 128.
  void set_window(int snd_wnd, int rcv_wnd);
  // nodelay: 0 off, 1 on, 2 on with a gentler back-off base; interval 10..5000 ms;
  // resend: acks skipped before a fast resend (0 off); nc: 1 disables the
  // congestion window. Negative values leave a setting unchanged.
  void set_nodelay(int nodelay, int interval, int resend, int nc);
  void set_stream(bool on) { stream_ = on; }
  // Bytes left free in front of every datagram for the owner's header, so
  // the output needs no copy to become a packet.
  void set_headroom(uint32_t bytes);
  // Sets the flush interval without the 10 ms floor of set_nodelay.
  void set_interval_raw(uint32_t interval_ms) { interval_ = interval_ms; }

  uint32_t conv() const { return conv_; }
  uint32_t mtu() const { return mtu_; }
  uint32_t mss() const { return mss_; }
  uint32_t snd_wnd() const { return snd_wnd_; }
  uint32_t rcv_wnd() const { return rcv_wnd_; }
  uint32_t interval() const { return interval_; }
  uint32_t rto() const { return rx_rto_; }
  uint32_t min_rto() const { return rx_minrto_; }
  int32_t srtt() const { return rx_srtt_; }
  int32_t rttvar() const { return rx_rttval_; }
  uint32_t probe_wait() const { return probe_wait_; }
  // Segments queued or in flight, not yet acknowledged.
  size_t waitsnd() const { return snd_buf_.size() - snd_acked_ + snd_queue_.size(); }
  // True once a segment was sent `dead_link` times without an ack.
  bool dead() const { return dead_; }

 private:
  struct OutSegment {
    Segment seg;
    uint32_t resend_ts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    bool acked = false;  // selectively acked; leaves once the segments before it have
  };
  // One received segment waiting for those before it; a slot of the
  // receive window, empty while its segment is missing.
  struct RecvSlot {
    Segment seg;
    bool present = false;
  };
  struct Ack {
    uint32_t sn;
    uint32_t ts;
  };

  void update_rtt(int32_t rtt);
  void shrink_buf();
  void ack_segment(uint32_t sn);
  void drop_acked_below(uint32_t una);
  void pop_acked_front();
  void count_fastack(uint32_t max_ack);
  void accept_data(Segment seg);
  void move_ready_to_queue();
  uint16_t unused_window() const;
  void emit_if_full(size_t adding);
  void emit();
  void restart_out();
  bool resend_due() const;
  // Segment buffers are recycled: a full window turns over thousands a second.
  std::vector<uint8_t> take_buffer();
  void recycle(std::vector<uint8_t>&& buffer);
  static constexpr size_t kSpareBuffers = 1024;

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = 1400;
  uint32_t mss_ = 1400 - kSegmentHeader;

  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  uint32_t rcv_nxt_ = 0;

  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0;
  int32_t rx_srtt_ = 0;
  uint32_t rx_rto_ = 200;
  uint32_t rx_minrto_ = 100;

  uint32_t snd_wnd_ = 32;
  uint32_t rcv_wnd_ = 128;
  uint32_t rmt_wnd_ = 128;
  uint32_t cwnd_ = 0;
  uint32_t incr_ = 0;
  uint32_t probe_ = 0;
  uint32_t ts_probe_ = 0;
  uint32_t probe_wait_ = 0;

  uint32_t current_ = 0;
  uint32_t interval_ = 100;
  uint32_t ts_flush_ = 100;
  bool updated_ = false;

  uint32_t nodelay_ = 0;
  uint32_t fastresend_ = 0;
  uint32_t fastlimit_ = 5;
  bool nocwnd_ = false;
  bool stream_ = false;
  uint32_t dead_link_ = 20;
  bool dead_ = false;
  bool flush_wanted_ = false;
  // The earliest resend time of the segments the last flush left in
  // flight; early once acks have taken that segment, never late.
  uint32_t next_resend_ = 0;
  bool resend_pending_ = false;

  std::deque<Segment> snd_queue_;
  std::deque<Segment> rcv_queue_;
  // Every sn from snd_una_ to snd_nxt_ - 1, in order, so an ack finds its
  // segment by index; the front is never acked.
  std::deque<OutSegment> snd_buf_;
  size_t snd_acked_ = 0;  // acked entries still in snd_buf_
  // Slot i holds sn rcv_nxt_ + i; the last slot is never empty.
  std::deque<RecvSlot> rcv_buf_;
  std::vector<Ack> acks_;
  std::vector<Ack> input_acks_;  // the acks of the datagram being input
  uint32_t headroom_ = 0;
  std::vector<uint8_t> out_;  // headroom, then the datagram being built
  std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace kcp_sys
