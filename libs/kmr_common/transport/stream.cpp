#include "kmr_common/transport/stream.hpp"

#include "kmr_common/log/log.hpp"

namespace kmr_common {

namespace asio = boost::asio;

namespace {

const log::Logger logger{"kmr_common::tcp"};

}  // namespace

asio::awaitable<Status> Stream::send_raw(Bytes payload) {
  co_return co_await std::get<FramedStream>(v_).send_raw(std::move(payload));
}

asio::awaitable<Status> Stream::send_bytes(Bytes payload) {
  co_return co_await std::get<FramedStream>(v_).send_bytes(std::move(payload));
}

asio::awaitable<NextFrame> Stream::next() { co_return co_await std::get<FramedStream>(v_).next(); }

asio::awaitable<NextFrame> Stream::next_timeout(uint64_t ms) {
  co_return co_await std::get<FramedStream>(v_).next_timeout(ms);
}

Status Stream::set_key_for_version(SecretKey32 key, bool initiator, const KeyExchangeTranscript& transcript) {
  SessionCipher& cipher = std::get<FramedStream>(v_).cipher();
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

void Stream::set_raw() { std::get<FramedStream>(v_).set_raw(); }

void Stream::set_packet_limit(size_t limit) { std::get<FramedStream>(v_).set_packet_limit(limit); }

std::optional<std::string> Stream::webrtc_fingerprint(bool) const { return std::nullopt; }

}  // namespace kmr_common
