#include "kmr_common/transport/stream.hpp"

#include "kmr_common/log/log.hpp"

namespace kmr_common {

namespace asio = boost::asio;

namespace {

const log::Logger logger{"kmr_common::tcp"};

}  // namespace

asio::awaitable<Status> Stream::send_raw(Bytes payload) {
  if (auto* ws = std::get_if<WsStream>(&v_)) co_return co_await ws->send_raw(std::move(payload));
  co_return co_await std::get<FramedStream>(v_).send_raw(std::move(payload));
}

asio::awaitable<Status> Stream::send_bytes(Bytes payload) {
  if (auto* ws = std::get_if<WsStream>(&v_)) co_return co_await ws->send_bytes(std::move(payload));
  co_return co_await std::get<FramedStream>(v_).send_bytes(std::move(payload));
}

asio::awaitable<NextFrame> Stream::next() {
  if (auto* ws = std::get_if<WsStream>(&v_)) co_return co_await ws->next();
  co_return co_await std::get<FramedStream>(v_).next();
}

namespace {

// Nothing when the time passes first, as at the end of the stream.
asio::awaitable<NextFrame> ws_next_timeout(WsStream& ws, uint64_t ms) {
  auto r = co_await timeout(ws.timers(), ms, ws.next());
  if (!r.ok() && r.error() == kDeadlineElapsed) co_return std::optional<Bytes>();
  co_return r;
}

}  // namespace

asio::awaitable<NextFrame> Stream::next_timeout(uint64_t ms) {
  if (auto* ws = std::get_if<WsStream>(&v_)) co_return co_await ws_next_timeout(*ws, ms);
  co_return co_await std::get<FramedStream>(v_).next_timeout(ms);
}

Status Stream::set_key_for_version(SecretKey32 key, bool initiator, const KeyExchangeTranscript& transcript) {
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
  // WebSocket messages stay delimited; only the encryption goes.
  if (auto* ws = std::get_if<WsStream>(&v_)) return ws->cipher().wipe();
  std::get<FramedStream>(v_).set_raw();
}

void Stream::set_packet_limit(size_t limit) {
  // WebSocket messages are bounded by the WebSocket layer itself.
  if (auto* tcp = std::get_if<FramedStream>(&v_)) tcp->set_packet_limit(limit);
}

std::optional<std::string> Stream::webrtc_fingerprint(bool) const { return std::nullopt; }

}  // namespace kmr_common
