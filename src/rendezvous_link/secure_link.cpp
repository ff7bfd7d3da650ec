#include "rendezvous_link/secure_link.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmr_common/config/config.hpp"
#include "protocol/rendezvous_key_exchange.hpp"
#include "protocol/stream_key.hpp"

namespace marivolte::rendezvous_link {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

namespace asio = boost::asio;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;

Result<protocol::PublicKey32> decode_server_key(std::string_view base64) {
  protocol::PublicKey32 key{};
  size_t len = 0;
  const char* end = nullptr;
  if (base64.empty() ||
      sodium_base642bin(key.data(), key.size(), base64.data(), base64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size() || end != base64.data() + base64.size()) {
    return make_error(std::string(protocol::kInvalidServerKey));
  }
  return key;
}

asio::awaitable<Result<LinkSecurity>> secure_connection(kmr_common::Stream& stream, std::string server_key,
                                                        bool log_success, protocol::RandomSource& rng) {
  if (kmr_common::config::use_websocket()) co_return LinkSecurity::kNotSecured;
  auto key = decode_server_key(server_key);
  if (!key.ok()) co_return make_error(key.error());
  kmr_common::FramedStream* tcp = stream.tcp();
  if (tcp == nullptr) co_return make_error("Handshake failed: unsupported stream");
  kmr_common::Timers& timers = tcp->timers();

  auto frame = co_await kmr_common::timeout(timers, kRendezvousTimeoutMs, stream.next());
  if (!frame.ok() && frame.error() == kmr_common::kDeadlineElapsed) co_return make_error(frame.error());
  // A server that knows no encryption would leave the link in clear; with a
  // known server key that is a downgrade, so it ends the link instead.
  if (!frame.ok() || !frame->has_value()) co_return make_error(std::string(protocol::kNoKeyExchangeMessage));
  auto first = kmr::RendezvousMessage::parse_from_bytes(**frame);
  if (!first.ok() || !first->has_key_exchange()) co_return make_error(std::string(protocol::kNoKeyExchangeMessage));

  auto answer = protocol::answer_server_key_exchange(*key, *first, rng);
  if (!answer.ok()) co_return make_error(answer.error());
  auto sent = co_await kmr_common::timeout(timers, kRendezvousTimeoutMs, stream.send(answer->reply));
  if (!sent.ok()) {
    answer->install.key.wipe();
    co_return make_error(sent.error());
  }
  auto installed = protocol::install_session_key(stream, answer->install);
  answer->install.key.wipe();
  if (!installed.ok()) co_return make_error(installed.error());
  if (log_success) KMR_LOG_INFO(logger, "Connection secured");
  co_return LinkSecurity::kSecured;
}

Result<SealedSessionKey> seal_new_session_key(const protocol::PublicKey32& their_public, protocol::RandomSource& rng) {
  SealedSessionKey out;
  protocol::Secret32 seed, own_secret;
  rng.fill(seed.mut_span());
  crypto_box_seed_keypair(out.own_public.data(), own_secret.data(), seed.data());
  seed.wipe();
  rng.fill(out.key.mut_span());
  std::vector<uint8_t> sealed(crypto_box_MACBYTES + 32);
  const std::array<uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
  const int rc = crypto_box_easy(sealed.data(), out.key.data(), 32, zero_nonce.data(), their_public.data(),
                                 own_secret.data());
  own_secret.wipe();
  if (rc != 0) {
    out.key.wipe();
    return make_error("Failed to seal the session key");
  }
  out.sealed = Bytes(std::move(sealed));
  return out;
}

Result<kmr::IdPk> decode_signed_public_key(const Bytes& signed_bytes, const protocol::PublicKey32& key) {
  auto opened = protocol::open_signed(signed_bytes, key);
  if (!opened.ok()) return make_error(std::string(protocol::kSignatureMismatch));
  KMR_TRY_ASSIGN(kmr::IdPk id, kmr::IdPk::parse_from_bytes(*opened));
  if (id.pk.size() != 32) return make_error(std::string(protocol::kWrongTheirPublicLength));
  return id;
}

asio::awaitable<std::optional<kmr::RendezvousMessage>> recv_rendezvous_message_timeout(
    kmr_common::Stream& stream, std::optional<uint64_t> timeout_ms) {
  const uint64_t ms = timeout_ms.value_or(kRendezvousTimeoutMs);
  for (int i = 0; i < 2; ++i) {
    auto frame = co_await stream.next_timeout(ms);
    if (!frame.ok() || !frame->has_value()) co_return std::nullopt;
    auto msg = kmr::RendezvousMessage::parse_from_bytes(**frame);
    if (!msg.ok()) co_return std::nullopt;
    if (msg->has_key_exchange()) continue;
    co_return std::move(msg).value();
  }
  co_return std::nullopt;
}

}  // namespace marivolte::rendezvous_link
