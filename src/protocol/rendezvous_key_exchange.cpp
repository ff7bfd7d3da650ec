#include "protocol/rendezvous_key_exchange.hpp"

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"marivolte::protocol::rendezvous_key_exchange"};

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
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    if (sodium_base642bin(key.data(), key.size(), base64.data(), base64.size(), nullptr, &len, nullptr, variant) ==
            0 &&
        len == key.size()) {
      return key;
    }
  }
  return make_error(std::string(kInvalidServerKey));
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
  if (their->size() != 32) return make_error(std::string(kKxWrongTheirPublicLength));
  // The top bit of the key's last byte: the server insists on signed parameters.
  const bool params_mandatory = ((*their)[31] & 0x80) != 0;
  if (!kx.signed_params.empty() || params_mandatory) KMR_TRY(check_signed_params(server_key, kx, *their));

  RendezvousKeyExchange out;
  KeyInstall& in = out.install;
  std::memcpy(in.remote_public.data(), their->data(), 32);
  Secret32 seed, our_sk;
  rng.fill(seed.mut_span());
  crypto_box_seed_keypair(in.local_public.data(), our_sk.data(), seed.data());
  rng.fill(in.key.mut_span());
  std::vector<uint8_t> sealed(crypto_box_MACBYTES + 32);
  const std::array<uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
  if (crypto_box_easy(sealed.data(), in.key.data(), 32, zero_nonce.data(), in.remote_public.data(),
                      our_sk.data()) != 0) {
    return make_error("Failed to seal the session key");
  }
  in.offered = kx.version;
  in.chosen = kx.version != 0 ? 1 : 0;
  in.version = in.chosen;
  in.initiator = true;

  kmr::KeyExchange answer;
  answer.keys.push_back(Bytes(in.local_public.data(), in.local_public.size()));
  answer.keys.push_back(Bytes(std::move(sealed)));
  answer.version = in.chosen;
  out.reply.set_key_exchange(std::move(answer));
  return out;
}

kmr_common::Status secure_rendezvous_link(std::string_view server_key_base64, const RendezvousLinkIo& io,
                                          RandomSource& rng) {
  KMR_TRY_ASSIGN(PublicKey32 key, decode_rendezvous_server_key(server_key_base64));
  std::optional<Bytes> frame = io.receive();
  if (!frame) return make_error(std::string(kNoKeyExchangeMessage));
  auto first = kmr::RendezvousMessage::parse_from_bytes(*frame);
  if (!first.ok()) return make_error(std::string(kInvalidKeyExchangeMessage));
  KMR_TRY_ASSIGN(RendezvousKeyExchange kx, answer_server_key_exchange(key, *first, rng));
  KMR_TRY(io.send(kx.reply));
  KMR_TRY(io.install_key(kx.install));
  KMR_LOG_INFO(logger, "Connection secured");
  return {};
}

}  // namespace marivolte::protocol
