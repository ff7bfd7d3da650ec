#include "kmr_common/transport/stream.hpp"

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"

namespace kmr_common {

namespace asio = boost::asio;

namespace {

const log::Logger logger{"kmr_common::tcp"};

}  // namespace

WebRtcLeg* Stream::leg() const {
  const auto* rtc = std::get_if<std::unique_ptr<WebRtcLeg>>(&v_);
  return rtc ? rtc->get() : nullptr;
}

webrtc::WebRtcStream* Stream::webrtc() {
  auto* rtc = leg();
  return rtc ? &rtc->session() : nullptr;
}

namespace {
asio::awaitable<Status> webrtc_send(WebRtcLeg& rtc, Bytes payload, uint64_t timeout_ms) {
  if (timeout_ms == 0) co_return co_await rtc.send(std::move(payload));
  co_return co_await timeout(rtc.timers(), timeout_ms, rtc.send(std::move(payload)));
}
}  // namespace

asio::awaitable<Status> Stream::send_raw(Bytes payload) {
  // The data channel is DTLS-encrypted: nothing is sealed here.
  if (auto* rtc = leg()) co_return co_await webrtc_send(*rtc, std::move(payload), webrtc_send_timeout_ms_);
  if (auto* ws = std::get_if<WsStream>(&v_)) co_return co_await ws->send_raw(std::move(payload));
  co_return co_await std::get<FramedStream>(v_).send_raw(std::move(payload));
}

asio::awaitable<Status> Stream::send_record(RecordRef r) {
  if (FramedStream* f = tcp()) {
    const uint64_t size = r.size(r.record);
    if (size > kMaxFrameLength) co_return make_error("Overflow");
    KMR_CO_TRY_ASSIGN(std::span<uint8_t> body, f->begin_frame(static_cast<size_t>(size)));
    KMR_CO_TRY(r.write(r.record, body));
    co_return co_await f->send_begun();
  }
  KMR_CO_TRY_ASSIGN(Bytes bytes, r.bytes(r.record));
  co_return co_await send_raw(std::move(bytes));
}

asio::awaitable<Status> Stream::send_in_place(UninitVector buf, size_t at) {
  if (FramedStream* f = tcp()) co_return co_await f->send_in_place(std::move(buf), at);
  if (at > buf.size()) co_return make_error("no room in front of the frame");
  co_return co_await send_raw(Bytes(std::move(buf)).slice(at));
}

asio::awaitable<Status> Stream::send_bytes(Bytes payload) {
  if (auto* rtc = leg()) co_return co_await webrtc_send(*rtc, std::move(payload), webrtc_send_timeout_ms_);
  if (auto* ws = std::get_if<WsStream>(&v_)) co_return co_await ws->send_bytes(std::move(payload));
  co_return co_await std::get<FramedStream>(v_).send_bytes(std::move(payload));
}

asio::awaitable<NextFrame> Stream::next() {
  if (!put_back_.empty()) co_return taken_back();
  if (auto* rtc = leg()) co_return co_await rtc->next();
  if (auto* ws = std::get_if<WsStream>(&v_)) co_return co_await ws->next();
  co_return co_await std::get<FramedStream>(v_).next();
}

namespace {

// Nothing when the time passes first, as at the end of the stream. Neither
// read is cancelled under the transport: the WebSocket keeps its read
// running for the next call, and an abandoned WebRTC read keeps its
// fragments in the session's read state.
asio::awaitable<NextFrame> next_within(Timers& timers, uint64_t ms, asio::awaitable<NextFrame> read) {
  auto r = co_await within(timers, ms, std::move(read));
  if (!r.ok() && r.error() == kDeadlineElapsed) co_return std::optional<Bytes>();
  co_return r;
}

}  // namespace

asio::awaitable<NextFrame> Stream::next_timeout(uint64_t ms) {
  if (!put_back_.empty()) co_return taken_back();
  if (auto* rtc = leg()) {
    auto read = rtc->next();
    co_return co_await next_within(rtc->timers(), ms, std::move(read));
  }
  if (auto* ws = std::get_if<WsStream>(&v_)) {
    auto read = ws->next();
    co_return co_await next_within(ws->timers(), ms, std::move(read));
  }
  co_return co_await std::get<FramedStream>(v_).next_timeout(ms);
}

Status Stream::set_key_for_version(SecretKey32 key, bool initiator, const KeyExchangeTranscript& transcript) {
  if (auto* rtc = leg()) {
    // WebRTC encrypts the data channel itself: the key is never stored.
    key.wipe();
    switch (transcript.version) {
      case 0:
        rtc->set_secured();
        return ok_status();
      case 1:
        return make_error("key exchange version 1 does not apply to WebRTC");
      default:
        return make_error("unsupported key exchange version " + std::to_string(transcript.version));
    }
  }
  SessionCipher& cipher =
      std::holds_alternative<WsStream>(v_) ? std::get<WsStream>(v_).cipher() : std::get<FramedStream>(v_).cipher();
  switch (transcript.version) {
    case 0:
      // Both directions then share key and nonces; only peers that offer
      // nothing newer get here (choose_key_exchange_version).
      KMR_LOG_WARN(logger, "key exchange version 0 (peer offered {}): one key for both directions",
                   transcript.offered_version);
      cipher.set_key(std::move(key));
      return ok_status();
    case 1:
      return cipher.set_split_keys(std::move(key), initiator, transcript);
    default:
      return make_error("unsupported key exchange version " + std::to_string(transcript.version));
  }
}

void Stream::set_raw() {
  if (leg()) return;
  // WebSocket messages stay delimited; only the encryption goes.
  if (auto* ws = std::get_if<WsStream>(&v_)) return ws->cipher().wipe();
  std::get<FramedStream>(v_).set_raw();
}

void Stream::set_packet_limit(size_t limit) {
  if (auto* tcp = std::get_if<FramedStream>(&v_)) tcp->set_packet_limit(limit);
  if (auto* ws = std::get_if<WsStream>(&v_)) ws->set_packet_limit(limit);
  if (auto* rtc = leg()) rtc->set_max_frame_size(limit);
}

void Stream::set_send_timeout(uint64_t ms) {
  if (leg()) {
    webrtc_send_timeout_ms_ = ms;
  } else if (auto* ws = std::get_if<WsStream>(&v_)) {
    ws->set_send_timeout(ms);
  } else {
    std::get<FramedStream>(v_).set_send_timeout(ms);
  }
}

bool Stream::is_keyed() const {
  if (const auto* rtc = leg()) return rtc->secured();
  if (const auto* ws = std::get_if<WsStream>(&v_)) return ws->cipher().mode() != CipherMode::Off;
  return std::get<FramedStream>(v_).cipher().mode() != CipherMode::Off;
}

std::optional<std::string> Stream::webrtc_fingerprint(bool local) const {
  const auto* rtc = leg();
  return rtc ? rtc->fingerprint(local) : std::nullopt;
}

asio::awaitable<bool> Stream::is_relayed() const {
  const auto* rtc = leg();
  if (!rtc) co_return false;
  auto relayed = co_await rtc->is_relayed();
  co_return relayed.value_or(false);
}

}  // namespace kmr_common
