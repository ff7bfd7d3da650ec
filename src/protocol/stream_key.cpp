#include "protocol/stream_key.hpp"

namespace marivolte::protocol {

kmr_common::KeyExchangeTranscript key_exchange_transcript(const KeyInstall& k) {
  const PublicKey32& first = k.initiator ? k.local_public : k.remote_public;
  const PublicKey32& second = k.initiator ? k.remote_public : k.local_public;
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(first.begin(), first.end());
  t.second_public_key.assign(second.begin(), second.end());
  t.offered_version = k.offered;
  t.version = k.chosen;
  return t;
}

kmr_common::SecretKey32 transport_key(const KeyInstall& k) { return kmr_common::SecretKey32(k.key.span()); }

kmr_common::Status install_session_key(kmr_common::Stream& stream, const KeyInstall& k) {
  return stream.set_key_for_version(transport_key(k), k.initiator, key_exchange_transcript(k));
}

}  // namespace marivolte::protocol
