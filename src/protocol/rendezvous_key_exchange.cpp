#include "protocol/rendezvous_key_exchange.hpp"

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/session_cipher.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::rendezvous_key_exchange"};

using kmr_common::Bytes;
using kmr_common::make_error;

kmr_common::Status check_signed_params(const PublicKey32& server_key, const kmr::KeyExchange& kx,
                                       const Bytes& their_key) {
  auto opened = open_signed(kx.signed_params, server_key);
  if (!opened.ok() || opened->size() <= kKeyExchangeParamsLabel.size() ||
      opened->view().substr(0, kKeyExchangeParamsLabel.size()) != kKeyExchangeParamsLabel) {
    return make_error(std::string(kKxMissingSignedParams));
  }
  auto params = kmr::KeyExchangeParams::parse_from_bytes(opened->slice(kKeyExchangeParamsLabel.size()));
  if (!params.ok()) return make_error(std::string(kKxMissingSignedParams));
  if (params->pk != their_key || params->version != kx.version) return make_error(std::string(kKxParamsMismatch));
  return {};
}

}  // namespace

kmr_common::Result<PublicKey32> decode_rendezvous_server_key(std::string_view base64) {
  PublicKey32 key{};
  size_t len = 0;
  const char* end = nullptr;
  if (base64.empty() ||
      sodium_base642bin(key.data(), key.size(), base64.data(), base64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size() || end != base64.data() + base64.size()) {
    return make_error(std::string(kInvalidServerKey));
  }
  return key;
}

kmr_common::Result<RendezvousKeyExchange> answer_server_key_exchange(const PublicKey32& server_key,
                                                                     const kmr::RendezvousMessage& first,
                                                                     RandomSource& rng) {
  // The entry count is checked before any signature work.
  if (!first.has_key_exchange() || first.key_exchange().keys.size() != 1) {
    return make_error(std::string(kInvalidKeyExchangeMessage));
  }
  const kmr::KeyExchange& kx = first.key_exchange();
  auto their = open_signed(kx.keys[0], server_key);
  if (!their.ok()) return make_error(std::string(kKxSignatureMismatch));
  std::optional<PublicKey32> sized;
  if (their->size() == 32) {
    sized.emplace();
    std::memcpy(sized->data(), their->data(), 32);
  }
  KMR_TRY_ASSIGN(const PublicKey32 their_key, kmr_common::their_public_key_or_error(sized));
  // The top bit of the key's last byte: the server insists on signed parameters.
  const bool params_mandatory = (their_key[31] & 0x80) != 0;
  if (!kx.signed_params.empty() || params_mandatory) KMR_TRY(check_signed_params(server_key, kx, *their));

  RendezvousKeyExchange out;
  KeyInstall& in = out.install;
  in.remote_public = their_key;
  KMR_TRY_ASSIGN(SealedSessionKey sealed, seal_new_session_key(in.remote_public, rng));
  in.local_public = sealed.own_public;
  in.key = sealed.key;
  in.offered = kx.version;
  in.chosen = kx.version != 0 ? 1 : 0;
  in.version = in.chosen;
  in.initiator = true;

  kmr::KeyExchange answer;
  answer.keys.push_back(Bytes(in.local_public.data(), in.local_public.size()));
  answer.keys.push_back(std::move(sealed.sealed));
  answer.version = in.chosen;
  out.reply.set_key_exchange(std::move(answer));
  return out;
}

std::optional<PublicKey32> verified_peer_key(const Bytes& signed_pk, const PublicKey32& server_key,
                                             std::string_view wanted_id) {
  auto invalid = [&]() -> std::optional<PublicKey32> {
    KMR_LOG_WARN(logger, "{}", kInvalidServerKey);
    return std::nullopt;
  };
  auto opened = open_signed(signed_pk, server_key);
  if (!opened.ok()) return invalid();
  auto id = kmr::IdPk::parse_from_bytes(*opened);
  if (!id.ok() || id->id != wanted_id || id->pk.size() != 32) return invalid();
  PublicKey32 key{};
  std::memcpy(key.data(), id->pk.data(), key.size());
  return key;
}

}  // namespace marivolte::protocol
