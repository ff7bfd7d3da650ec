/*
 * Plays the server's half of the key exchange and holds the signing and socket helpers around it.
 * server_key_exchange bends its offer as the script's fault asks, sends it and waits for one
 * reply: a KeyExchange leads to a session key installed on the stream, while a different frame
 * goes back to the caller in plain_first. A peer that sends nothing is a normal outcome with keyed
 * false; an error means a scripted close, an encoding failure or a key exchange reply that could
 * not be used.
 */
#include "tests/fakes/rendezvous_server/server_kx.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace veltrano::fakes {

namespace asio = boost::asio;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;

ServerKeys ServerKeys::generate() {
  // sodium_init returns 1 when the library is already initialised, so repeated calls are fine and
  // only a negative result is fatal.
  if (sodium_init() < 0) std::abort();
  ServerKeys k;
  crypto_sign_keypair(k.sign_public.data(), k.sign_secret.data());
  return k;
}

std::string ServerKeys::public_key_base64() const {
  // The encoded length counts the terminating NUL: 32 bytes give 44 characters plus one, so 45 are
  // reserved and the resize below trims to 44.
  std::string out(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), sign_public.data(), 32, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

asio::awaitable<std::tuple<boost::system::error_code, size_t>> SharedSocketStream::read_some(
    std::span<uint8_t> into) {
  // One byte per call keeps bytes that follow the handshake in the socket, where a later user of
  // the shared socket still finds them. An empty span stays at zero bytes.
  const size_t n = one_byte_ ? std::min<size_t>(1, into.size()) : into.size();
  auto [ec, got] = co_await s_->async_read_some(asio::buffer(into.data(), n), asio::as_tuple(asio::use_awaitable));
  co_return std::make_tuple(ec, got);
}

asio::awaitable<boost::system::error_code> SharedSocketStream::write_all(std::span<const uint8_t> a,
                                                                         std::span<const uint8_t> b) {
  // Both spans go out in order as one gathered write, which completes only when everything is
  // written or an error occurs.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
  auto [ec, n] = co_await asio::async_write(*s_, bufs, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

namespace {

Bytes sign_with(std::span<const uint8_t> msg, const std::array<uint8_t, 64>& sk) {
  // Combined mode puts the 64-byte signature in front of the message, so a signed 32-byte key is
  // 96 bytes long.
  std::vector<uint8_t> out(crypto_sign_BYTES + msg.size());
  unsigned long long len = 0;
  crypto_sign(out.data(), &len, msg.data(), msg.size(), sk.data());
  out.resize(len);
  return Bytes(std::move(out));
}

}  // namespace

Bytes ServerKeys::vouch(std::string_view id, std::span<const uint8_t> device_public_key) const {
  kmr::IdPk idpk;
  idpk.id = std::string(id);
  idpk.pk = Bytes(device_public_key.data(), device_public_key.size());
  auto body = idpk.write_to_bytes();
  // An empty result means the record could not be encoded; a signed one has at least 64 bytes.
  if (!body.ok()) return Bytes();
  return sign_with(std::span<const uint8_t>(body->data(), body->size()), sign_secret);
}

asio::awaitable<Result<KxOutcome>> server_key_exchange(kmr_common::Stream& stream, const ServerKeys& keys,
                                                       const KxScript& script) {
  KxOutcome out;
  if (script.fault == KxFault::kCloseAtOnce) co_return make_error("closed by script");
  if (script.fault == KxFault::kOtherMessageFirst) {
    kmr::RendezvousMessage other;
    other.mut_register_peer_response().request_pk = true;
    static_cast<void>(co_await stream.send(other));
  }
  // The two excluded faults send no key offer and go straight to the plain read at the end.
  if (script.fault != KxFault::kSilent && script.fault != KxFault::kOtherMessageFirst) {
    std::array<uint8_t, 32> pk{}, sk{};
    crypto_box_keypair(pk.data(), sk.data());
    const bool high = script.fault == KxFault::kHighBitNoParams;
    const bool low = script.fault == KxFault::kLowBitNoParams;
    // X25519 ignores the top bit of byte 31, so the secret key still matches after either change.
    // It must happen before signing, so that the signature and the transcript cover the key as
    // sent.
    if (high) pk[31] |= 0x80;
    if (low) pk[31] &= 0x7F;
    // A second valid key pair makes the bad signatures well formed but wrong for the key the
    // device knows.
    ServerKeys other = ServerKeys::generate();
    kmr::RendezvousMessage first;
    auto& kx = first.mut_key_exchange();
    kx.version = script.version;
    const size_t key_len = script.fault == KxFault::kShortKey ? 31 : 32;
    kx.keys.push_back(sign_with(std::span(pk.data(), key_len),
                                script.fault == KxFault::kBadSignature ? other.sign_secret : keys.sign_secret));
    if (script.fault == KxFault::kTwoKeys) kx.keys.push_back(kx.keys[0]);
    if (!high && !low) {
      kmr::KeyExchangeParams params;
      params.pk = Bytes(std::vector<uint8_t>(pk.begin(), pk.end()));
      if (script.fault == KxFault::kParamsKeyMismatch) params.pk = Bytes(std::vector<uint8_t>(32, 7));
      // With version 1 offered, the mismatch fault signs 2 here while the outer message still says
      // 1.
      params.version = script.fault == KxFault::kParamsVersionMismatch ? script.version + 1 : script.version;
      auto encoded = params.write_to_bytes();
      if (!encoded.ok()) co_return make_error(encoded.error());
      std::string body = script.fault == KxFault::kBadLabel ? std::string() : std::string(kParamsLabel);
      body += encoded->view();
      kx.signed_params = sign_with(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                                   script.fault == KxFault::kBadParamsSignature ? other.sign_secret
                                                                                : keys.sign_secret);
    }
    auto sent = co_await stream.send(first);
    // The secret has to be taken over before the array is wiped; in the other order zeros would be
    // passed on.
    kmr_common::SecretKey32 own_secret(std::span<const uint8_t, 32>(sk.data(), 32));
    sodium_memzero(sk.data(), 32);
    // A device that gives up at once closes with our offer unread, which
    // ends in a reset as often as in an end of stream: both mean it sent nothing.
    if (!sent.ok()) co_return out;
    auto reply = co_await stream.next_timeout(18000);
    if (!reply.ok() || !reply->has_value()) co_return out;
    auto msg = kmr::RendezvousMessage::parse_from_bytes(**reply);
    if (!msg.ok() || !msg->has_key_exchange()) {
      out.plain_first = **reply;
      co_return out;
    }
    const auto& answer = msg->key_exchange();
    // The reply carries the client's public box key in keys[0] and the sealed session key in
    // keys[1].
    if (answer.keys.size() != 2) co_return make_error("reply keys count");
    out.own_key_size = answer.keys[0].size();
    out.sealed_key_size = answer.keys[1].size();
    out.chosen_version = answer.version;
    auto session = kmr_common::open_session_key(answer.keys[1].span(), answer.keys[0].span(), own_secret);
    if (!session.ok()) co_return make_error(session.error());
    kmr_common::KeyExchangeTranscript t;
    // The client's key comes first and the server's second, with both the offered and the chosen
    // version. The two sides must agree on these values.
    t.first_public_key.assign(answer.keys[0].data(), answer.keys[0].data() + answer.keys[0].size());
    t.second_public_key.assign(pk.begin(), pk.end());
    t.offered_version = script.version;
    t.version = answer.version;
    auto st = stream.set_key_for_version(std::move(session).value(), false, t);
    if (!st.ok()) co_return make_error(st.error());
    out.keyed = true;
    co_return out;
  }
  auto frame = co_await stream.next_timeout(18000);
  if (frame.ok() && frame->has_value()) out.plain_first = **frame;
  co_return out;
}

}  // namespace veltrano::fakes
