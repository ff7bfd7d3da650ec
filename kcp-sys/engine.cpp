#include "kcp-sys/engine.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace kcp_sys {
namespace {

// No-delay floor of the RTO. It only shows on a LAN, where a segment lost
// twice (its fast resend lost too) or a lost tail holds the window's head
// until it is resent: at 15 ms (and the next tick) a stream at 5 % loss
// stood idle a fifth of the time (bench/kcp). The round trip it guards is
// measured with the peer's ack delay in it, so the floor need not add a tick.
constexpr uint32_t kRtoNoDelay = 5;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kAskSend = 1;  // we must send a window probe
constexpr uint32_t kAskTell = 2;  // we must tell our window
constexpr uint32_t kWndRcvFloor = 128;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;

// Time and sequence numbers wrap at 2^32: compare through the signed distance.
int32_t diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

void write_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

kmr_common::Error code_error(int code, const char* why) {
  return kmr_common::make_error(std::to_string(code) + " (" + why + ")");
}

}  // namespace

void Segment::encode(std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  out.resize(at + kSegmentHeader + data.size());
  uint8_t* p = out.data() + at;
  write_u32(p, conv);
  p[4] = cmd;
  p[5] = frg;
  p[6] = static_cast<uint8_t>(wnd);
  p[7] = static_cast<uint8_t>(wnd >> 8);
  write_u32(p + 8, ts);
  write_u32(p + 12, sn);
  write_u32(p + 16, una);
  write_u32(p + 20, static_cast<uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(p + kSegmentHeader, data.data(), data.size());
}

KcpEngine::KcpEngine(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) { restart_out(); }

void KcpEngine::restart_out() {
  // A buffer the output kept is gone: the next one gets the room of a datagram.
  if (out_.capacity() < headroom_ + mtu_) {
    std::vector<uint8_t> fresh;
    fresh.reserve(headroom_ + mtu_);
    out_.swap(fresh);
  }
  out_.assign(headroom_, 0);
}

void KcpEngine::set_headroom(uint32_t bytes) {
  headroom_ = bytes;
  restart_out();
}

std::vector<uint8_t> KcpEngine::take_buffer() {
  if (spare_.empty()) {
    std::vector<uint8_t> v;
    v.reserve(mss_);
    return v;
  }
  std::vector<uint8_t> v = std::move(spare_.back());
  spare_.pop_back();
  v.clear();
  return v;
}

void KcpEngine::recycle(std::vector<uint8_t>&& buffer) {
  if (spare_.size() < kSpareBuffers && buffer.capacity() >= mss_) spare_.push_back(std::move(buffer));
}

kmr_common::Result<size_t> KcpEngine::send(std::span<const uint8_t> data) {
  const size_t total = data.size();
  if (stream_ && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      const size_t room = mss_ - last.data.size();
      const size_t take = std::min(room, data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      last.frg = 0;
      data = data.subspan(take);
    }
  }
  if (stream_ && data.empty()) return total;

  size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  if (count >= kMaxFragments) return code_error(-2, "message needs too many segments");

  for (size_t i = 0; i < count; ++i) {
    const size_t take = std::min<size_t>(data.size(), mss_);
    Segment seg;
    seg.data = take_buffer();
    seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    seg.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(take);
  }
  return total;
}

int KcpEngine::peeksize() const {
  if (rcv_queue_.empty()) return -1;
  const Segment& first = rcv_queue_.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  if (rcv_queue_.size() < static_cast<size_t>(first.frg) + 1) return -1;
  size_t len = 0;
  for (const Segment& s : rcv_queue_) {
    len += s.data.size();
    if (s.frg == 0) break;
  }
  return static_cast<int>(len);
}

kmr_common::Result<size_t> KcpEngine::recv(std::span<uint8_t> out) {
  if (rcv_queue_.empty()) return code_error(-1, "nothing received");
  const int peek = peeksize();
  if (peek < 0) return code_error(-2, "message incomplete");
  if (static_cast<size_t>(peek) > out.size()) return code_error(-3, "buffer too small");

  // A full queue had told the peer a zero window; tell it again once room opens.
  const bool recover = rcv_queue_.size() >= rcv_wnd_;
  size_t len = 0;
  while (!rcv_queue_.empty()) {
    Segment seg = std::move(rcv_queue_.front());
    rcv_queue_.pop_front();
    std::copy(seg.data.begin(), seg.data.end(), out.begin() + static_cast<std::ptrdiff_t>(len));
    len += seg.data.size();
    const bool last = seg.frg == 0;
    recycle(std::move(seg.data));
    if (last) break;
  }
  move_ready_to_queue();
  if (recover && rcv_queue_.size() < rcv_wnd_) {
    probe_ |= kAskTell;
    flush_wanted_ = true;  // the peer is stopped until it hears
  }
  return len;
}

void KcpEngine::move_ready_to_queue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().present && rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_.push_back(std::move(rcv_buf_.front().seg));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

void KcpEngine::update_rtt(int32_t rtt) {
  // The sample comes from a timestamp the peer echoes: anything up to
  // INT32_MAX. 64-bit sums keep the smoothing defined; the averages
  // themselves never leave the sample range, so they fit back.
  const int64_t r = rtt;
  int64_t srtt = rx_srtt_;
  int64_t rttval = rx_rttval_;
  if (srtt == 0) {
    srtt = r;
    rttval = r / 2;
  } else {
    const int64_t delta = r > srtt ? r - srtt : srtt - r;
    rttval = (3 * rttval + delta) / 4;
    srtt = std::max<int64_t>((7 * srtt + r) / 8, 1);
  }
  rx_srtt_ = static_cast<int32_t>(srtt);
  rx_rttval_ = static_cast<int32_t>(rttval);
  // The samples already hold the peer's ack delay (up to a tick): no
  // interval on top, which tripled a LAN's RTO.
  const int64_t rto = srtt + 4 * rttval;
  rx_rto_ = static_cast<uint32_t>(std::clamp<int64_t>(rto, rx_minrto_, kRtoMax));
}

void KcpEngine::shrink_buf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().seg.sn; }

void KcpEngine::ack_segment(uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0 || snd_buf_.empty()) return;
  const uint32_t at = sn - snd_buf_.front().seg.sn;
  if (at >= snd_buf_.size()) return;
  OutSegment& o = snd_buf_[at];
  if (o.acked) return;
  o.acked = true;
  ++snd_acked_;
  recycle(std::move(o.seg.data));
  pop_acked_front();
}

void KcpEngine::pop_acked_front() {
  while (!snd_buf_.empty() && snd_buf_.front().acked) {
    snd_buf_.pop_front();
    --snd_acked_;
  }
}

void KcpEngine::drop_acked_below(uint32_t una) {
  while (!snd_buf_.empty() && diff(una, snd_buf_.front().seg.sn) > 0) {
    OutSegment& o = snd_buf_.front();
    if (o.acked) {
      --snd_acked_;
    } else {
      recycle(std::move(o.seg.data));
    }
    snd_buf_.pop_front();
  }
  pop_acked_front();
}

void KcpEngine::count_fastack(uint32_t max_ack) {
  if (diff(max_ack, snd_una_) < 0 || diff(max_ack, snd_nxt_) >= 0 || fastresend_ == 0) return;
  // Every ack of this input that passes a segment counts, but only one for a
  // segment sent no earlier than that segment's last transmission: the
  // segment's own resend is not counted lost before it could be acked. Past
  // the resend threshold more counts change nothing, so the walk stops there.
  for (OutSegment& s : snd_buf_) {
    if (diff(max_ack, s.seg.sn) <= 0) break;
    if (s.acked || s.fastack >= fastresend_) continue;
    for (const Ack& a : input_acks_) {
      if (diff(a.sn, s.seg.sn) > 0 && diff(a.ts, s.seg.ts) >= 0 && ++s.fastack >= fastresend_) break;
    }
  }
}

void KcpEngine::accept_data(Segment seg) {
  const uint32_t at = seg.sn - rcv_nxt_;
  if (at >= rcv_wnd_) {  // outside the window, either side (the difference wraps)
    recycle(std::move(seg.data));
    return;
  }
  if (at >= rcv_buf_.size()) rcv_buf_.resize(static_cast<size_t>(at) + 1);
  RecvSlot& slot = rcv_buf_[at];
  if (slot.present) {  // duplicate
    recycle(std::move(seg.data));
    return;
  }
  slot.seg = std::move(seg);
  slot.present = true;
  move_ready_to_queue();
}

kmr_common::Status KcpEngine::input(std::span<const uint8_t> datagram) {
  if (datagram.size() < kSegmentHeader) return code_error(-1, "datagram shorter than a segment header");
  const uint32_t prev_una = snd_una_;
  // Acks that tell the peer of a loss (a gap opened or closed, a segment
  // came twice) go at once: its fast resend waits for them.
  const bool gap_before = !rcv_buf_.empty();
  bool pushed = false, repeated = false;
  bool got_ack = false;
  uint32_t max_ack = 0;
  input_acks_.clear();

  while (datagram.size() >= kSegmentHeader) {
    const uint8_t* p = datagram.data();
    const uint32_t conv = get_u32(p);
    if (conv != conv_) return code_error(-1, "wrong conversation");
    Segment seg;
    seg.conv = conv;
    seg.cmd = p[4];
    seg.frg = p[5];
    seg.wnd = get_u16(p + 6);
    seg.ts = get_u32(p + 8);
    seg.sn = get_u32(p + 12);
    seg.una = get_u32(p + 16);
    const uint32_t len = get_u32(p + 20);
    datagram = datagram.subspan(kSegmentHeader);
    if (datagram.size() < len) return code_error(-2, "segment length beyond the datagram");
    if (seg.cmd != kCmdPush && seg.cmd != kCmdAck && seg.cmd != kCmdWask && seg.cmd != kCmdWins)
      return code_error(-3, "unknown command");

    rmt_wnd_ = seg.wnd;
    drop_acked_below(seg.una);
    shrink_buf();

    if (seg.cmd == kCmdAck) {
      if (diff(current_, seg.ts) >= 0) update_rtt(diff(current_, seg.ts));
      ack_segment(seg.sn);
      shrink_buf();
      if (!got_ack || diff(seg.sn, max_ack) > 0) max_ack = seg.sn;
      got_ack = true;
      input_acks_.push_back({seg.sn, seg.ts});
    } else if (seg.cmd == kCmdPush) {
      if (diff(seg.sn, rcv_nxt_ + rcv_wnd_) < 0) {
        // Ack even a segment we already have: our earlier ack may be lost.
        acks_.push_back({seg.sn, seg.ts});
        pushed = true;
        if (diff(seg.sn, rcv_nxt_) < 0) repeated = true;
        if (diff(seg.sn, rcv_nxt_) >= 0) {
          seg.data = take_buffer();
          seg.data.assign(datagram.begin(), datagram.begin() + len);
          accept_data(std::move(seg));
        }
      }
    } else if (seg.cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    datagram = datagram.subspan(len);
  }

  if (got_ack) count_fastack(max_ack);
  const bool acks_fill_a_datagram = acks_.size() * kSegmentHeader + kSegmentHeader > mtu_;
  const bool news_of_loss = pushed && (gap_before || repeated || !rcv_buf_.empty());
  if (acks_fill_a_datagram || news_of_loss || (got_ack && (!snd_buf_.empty() || !snd_queue_.empty())))
    flush_wanted_ = true;

  if (diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  return {};
}

uint16_t KcpEngine::unused_window() const {
  const size_t used = rcv_queue_.size();
  return used < rcv_wnd_ ? static_cast<uint16_t>(std::min<size_t>(rcv_wnd_ - used, 0xffff)) : 0;
}

void KcpEngine::emit() {
  if (out_.size() <= headroom_) return;
  if (output_) output_(out_);
  restart_out();
}

void KcpEngine::emit_if_full(size_t adding) {
  if (out_.size() - headroom_ + adding > mtu_) emit();
}

void KcpEngine::flush() {
  if (!updated_) return;
  flush_wanted_ = false;
  restart_out();

  Segment ctl;
  ctl.conv = conv_;
  ctl.cmd = kCmdAck;
  ctl.wnd = unused_window();
  ctl.una = rcv_nxt_;

  for (const Ack& a : acks_) {
    emit_if_full(kSegmentHeader);
    ctl.sn = a.sn;
    ctl.ts = a.ts;
    ctl.encode(out_);
  }
  acks_.clear();

  // A zero remote window: probe it, backing off from 7 s to 120 s.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (diff(current_, ts_probe_) >= 0) {
      if (probe_wait_ < kProbeInit) probe_wait_ = kProbeInit;
      probe_wait_ += probe_wait_ / 2;
      if (probe_wait_ > kProbeLimit) probe_wait_ = kProbeLimit;
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  ctl.sn = 0;
  ctl.ts = 0;
  if (probe_ & kAskSend) {
    ctl.cmd = kCmdWask;
    emit_if_full(kSegmentHeader);
    ctl.encode(out_);
  }
  if (probe_ & kAskTell) {
    ctl.cmd = kCmdWins;
    emit_if_full(kSegmentHeader);
    ctl.encode(out_);
  }
  probe_ = 0;

  uint32_t window = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) window = std::min(cwnd_, window);

  while (diff(snd_nxt_, snd_una_ + window) < 0 && !snd_queue_.empty()) {
    OutSegment o;
    o.seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    o.seg.conv = conv_;
    o.seg.cmd = kCmdPush;
    o.seg.sn = snd_nxt_++;
    o.resend_ts = current_;
    o.rto = rx_rto_;
    snd_buf_.push_back(std::move(o));
  }

  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  const uint32_t rtomin = nodelay_ == 0 ? (rx_rto_ >> 3) : 0;
  bool lost = false;
  bool changed = false;
  resend_pending_ = false;

  for (OutSegment& o : snd_buf_) {
    if (o.acked) continue;
    bool need = false;
    if (o.xmit == 0) {
      need = true;
      ++o.xmit;
      o.rto = rx_rto_;
      o.resend_ts = current_ + o.rto + rtomin;
    } else if (diff(current_, o.resend_ts) >= 0) {
      need = true;
      ++o.xmit;
      if (nodelay_ == 0) {
        o.rto += std::max(o.rto, rx_rto_);
      } else {
        // Gentler back-off: x1.5 instead of doubling.
        const uint32_t step = nodelay_ < 2 ? o.rto : rx_rto_;
        o.rto += step / 2;
      }
      o.resend_ts = current_ + o.rto;
      lost = true;
    } else if (o.fastack >= resent) {
      if (o.xmit <= fastlimit_ || fastlimit_ == 0) {
        need = true;
        ++o.xmit;
        o.fastack = 0;
        o.resend_ts = current_ + o.rto;
        changed = true;
      }
    }
    if (need) {
      o.seg.ts = current_;
      o.seg.wnd = ctl.wnd;
      o.seg.una = rcv_nxt_;
      emit_if_full(kSegmentHeader + o.seg.data.size());
      o.seg.encode(out_);
      if (o.xmit >= dead_link_) dead_ = true;
    }
    // Acks only take segments away, so this stays a bound until the next flush.
    if (!resend_pending_ || diff(o.resend_ts, next_resend_) < 0) next_resend_ = o.resend_ts;
    resend_pending_ = true;
  }
  emit();

  if (changed) {
    const uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max(window / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

bool KcpEngine::resend_due() const { return resend_pending_ && diff(current_, next_resend_) >= 0; }

bool KcpEngine::update(uint32_t now_ms) {
  current_ = now_ms;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  int32_t slap = diff(current_, ts_flush_);
  // A jump of the clock by more than 10 s resynchronises the flush schedule.
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    if (diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    flush();
    return true;
  }
  // A time-out between ticks resends now: a lost tail has no acks behind it
  // to ask for a flush, and waiting for the tick adds up to an interval.
  if (resend_due()) {
    flush();
    return true;
  }
  return false;
}

uint32_t KcpEngine::check(uint32_t now_ms) const {
  if (!updated_) return now_ms;
  uint32_t ts_flush = ts_flush_;
  if (diff(now_ms, ts_flush) >= 10000 || diff(now_ms, ts_flush) < -10000) ts_flush = now_ms;
  if (diff(now_ms, ts_flush) >= 0) return now_ms;
  uint32_t minimal = static_cast<uint32_t>(diff(ts_flush, now_ms));
  // The earliest time-out, which update resends without waiting for the
  // tick; a flush moves every due one ahead, so "now" never repeats.
  if (resend_pending_) {
    if (diff(now_ms, next_resend_) >= 0) return now_ms;
    minimal = std::min(minimal, static_cast<uint32_t>(diff(next_resend_, now_ms)));
  }
  if (minimal >= interval_) minimal = interval_;
  return now_ms + minimal;
}

kmr_common::Status KcpEngine::set_mtu(int mtu) {
  if (mtu < 50) return code_error(-1, "mtu below 50");
  mtu_ = static_cast<uint32_t>(mtu);
  mss_ = mtu_ - kSegmentHeader;
  restart_out();
  return {};
}

void KcpEngine::set_window(int snd_wnd, int rcv_wnd) {
  if (snd_wnd > 0) snd_wnd_ = static_cast<uint32_t>(snd_wnd);
  if (rcv_wnd > 0) rcv_wnd_ = std::max(static_cast<uint32_t>(rcv_wnd), kWndRcvFloor);
}

void KcpEngine::set_nodelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<uint32_t>(nodelay);
    rx_minrto_ = nodelay_ != 0 ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = std::clamp(static_cast<uint32_t>(interval), 10u, 5000u);
  if (resend >= 0) fastresend_ = static_cast<uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc != 0;
}

}  // namespace kcp_sys
