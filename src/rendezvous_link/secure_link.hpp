// The device's end of the encrypted link to a rendezvous or relay server.
//
// Right after connecting, the server sends its ephemeral box key signed with
// its long-term Ed25519 key; secure_connection() checks it against the
// configured server key, answers with a sealed session key and installs that
// key on the stream. Because the device always knows a server key (the
// built-in one is the fallback), a server that sends no key exchange, or one
// that fails a check, is an error: the link never silently stays in clear.
// Only WebSocket mode skips the exchange; the result then says "not secured"
// so that callers can keep secrets off that link.
//
// Every operation here runs on the caller's task, which owns the stream for
// the duration; time limits wait on the stream's Timers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/key_exchange.hpp"
#include "protocol/random.hpp"

namespace marivolte::rendezvous_link {

// Connect time-out and read/send bound of single exchanges with these servers.
inline constexpr uint64_t kRendezvousTimeoutMs = 18000;

enum class LinkSecurity {
  kSecured,     // frames are sealed with the installed session key
  kNotSecured,  // WebSocket mode: no key exchange took place
};

// `server_key` is the Base64 text of the server's 32-byte Ed25519 key.
boost::asio::awaitable<kmr_common::Result<LinkSecurity>> secure_connection(
    kmr_common::Stream& stream, std::string server_key, bool log_success,
    protocol::RandomSource& rng = protocol::system_random());
inline boost::asio::awaitable<kmr_common::Result<LinkSecurity>> secure_connection_logged(kmr_common::Stream& stream,
                                                                                         std::string server_key) {
  return secure_connection(stream, std::move(server_key), true);
}

// The next message other than a stray KeyExchange, within two frames; nothing
// on a time-out, an ended stream, a read error or an undecodable frame.
boost::asio::awaitable<std::optional<kmr::RendezvousMessage>> recv_rendezvous_message_timeout(
    kmr_common::Stream& stream, std::optional<uint64_t> timeout_ms = std::nullopt);

}  // namespace marivolte::rendezvous_link
