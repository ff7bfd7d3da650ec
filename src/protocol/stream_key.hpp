// Installs the outcome of a key exchange on a Stream.
//
// The transcript puts the initiator's ephemeral key first: the controlling
// side's on a peer stream, the device's on its link to the rendezvous server.
// Called by the task that owns the stream.
#pragma once

#include "kmr_common/transport/session_cipher.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/key_exchange.hpp"

namespace marivolte::protocol {

kmr_common::KeyExchangeTranscript key_exchange_transcript(const KeyInstall& k);
kmr_common::SecretKey32 transport_key(const KeyInstall& k);
kmr_common::Status install_session_key(kmr_common::Stream& stream, const KeyInstall& k);

}  // namespace marivolte::protocol
