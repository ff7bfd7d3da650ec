// WebRtcStream's frame path: a frame sent as fragments over the data
// channel behind the send gate, and next() reassembling what arrives. The
// set-up and the close are in webrtc_stream.cpp.
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/webrtc/webrtc_session.hpp"

namespace kmr_common::webrtc {

namespace asio = boost::asio;

namespace {

const log::Logger logger{"kmr_common::webrtc"};

}  // namespace

asio::awaitable<Status> WebRtcStream::send_fragments(Bytes frame, bool& partly_sent) {
  if (frame.size() > kMaxWebRtcFrame) co_return make_error("Overflow");
  KMR_CO_TRY(co_await wait_until_open());
  auto ch = s_->channel();
  if (!ch) co_return make_error("WebRTC data channel missing");
  bool written = false;
  size_t offset = 0;
  do {
    // Bounded memory, and a stalled peer shows up as a send time-out.
    auto room = co_await s_->drained.wait([&](uint64_t&) { return ch->buffered_amount() < kSendBufferHigh; },
                                          [](uint64_t&) { return true; });
    if (!room) {
      partly_sent = written;
      co_return Error{room.error_value()};
    }
    auto frag = make_fragment(frame.span(), offset);
    auto st = ch->send(frag);
    if (!st) {
      partly_sent = written;
      co_return st;
    }
    written = true;
    offset += kMaxFragmentPayload;
  } while (offset < frame.size());
  co_return ok_status();
}

asio::awaitable<Status> WebRtcStream::send(Bytes frame) {
  Timers& timers = *s_->timers;
  const uint64_t t = timeout_ms_;
  if (t > 0) {
    auto wait = open_as_result(*this);
    auto open = co_await timeout(timers, t, std::move(wait));
    if (!open) co_return Error{rename_timeout(std::move(open), "WebRTC connect timeout").error_value()};
    auto permit = co_await timeout(timers, t, take_permit(*s_));
    if (!permit) co_return Error{rename_timeout(std::move(permit), "WebRTC send gate timeout").error_value()};
  } else {
    auto permit = co_await take_permit(*s_);
    if (!permit) co_return Error{permit.error_value()};
  }
  auto partly = std::make_shared<bool>(false);
  Status st;
  if (t > 0) {
    auto write = fragments_as_result(*this, std::move(frame), partly);
    auto r = co_await timeout(timers, t, std::move(write));
    if (!r && r.error() == kDeadlineElapsed) {
      close_peer_connection_in_background(s_, permit_returner(s_));
      co_return make_error("WebRTC send timeout");
    }
    if (!r) st = Error{r.error_value()};
  } else {
    bool p = false;
    st = co_await send_fragments(std::move(frame), p);
    *partly = p;
  }
  if (!st && *partly) {
    close_peer_connection_in_background(s_, permit_returner(s_));
  } else {
    permit_returner(s_)();
  }
  co_return st;
}

asio::awaitable<NextFrame> WebRtcStream::next() {
  auto ready = co_await s_->ready.wait(
      [](const WebRtcReadyState& st) { return st.kind != WebRtcReadyState::Kind::Pending; },
      [](const WebRtcReadyState& st) { return st; });
  // A wait given up on (a receive time-out) leaves the session alone.
  if (!ready) co_return Error{ready.error_value()};
  if (ready->kind == WebRtcReadyState::Kind::Closed) {
    close_peer_connection_in_background(s_);
    co_return make_error("WebRTC connection closed: " + ready->reason);
  }
  auto locked = co_await s_->read_locked.wait([](bool& l) { return !l; }, [](bool& l) { return l = true; });
  if (!locked) co_return Error{locked.error_value()};
  struct Unlock {
    Session* s;
    ~Unlock() { s->read_locked.update([](bool& l) { l = false; }); }
  } unlock{s_.get()};

  for (;;) {
    auto msg = co_await s_->incoming.wait(
        [](Incoming& in) { return !in.messages.empty() || in.ended || in.overflow; },
        [](Incoming& in) -> Result<std::optional<Bytes>> {
          if (in.overflow) return make_error("data channel read error: receive queue full");
          if (in.messages.empty()) return std::optional<Bytes>{};
          Bytes b = std::move(in.messages.front());
          in.messages.pop_front();
          in.bytes -= b.size();
          return std::optional<Bytes>{std::move(b)};
        });
    if (!msg) co_return Error{msg.error_value()};  // cancelled: the partial frame stays
    if (!msg->ok()) {
      s_->reassembler.reset();
      close_peer_connection_in_background(s_);
      co_return Error{msg->error_value()};
    }
    std::optional<Bytes>& m = msg->value();
    if (!m || m->empty()) {
      KMR_LOG_DEBUG(logger, "WebRTC data channel ended (reset or empty message)");
      s_->reassembler.reset();
      close_peer_connection_in_background(s_);
      co_return std::optional<Bytes>{};
    }
    s_->received_bytes.fetch_add(m->size(), std::memory_order_relaxed);
    auto frame = s_->reassembler.push(m->span());
    if (!frame) {
      close_peer_connection_in_background(s_);
      co_return Error{frame.error_value()};
    }
    if (*frame) co_return std::move(*frame);
  }
}

}  // namespace kmr_common::webrtc
