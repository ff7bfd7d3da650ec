#include "client/secure_connection.hpp"

#include "common/server_addr.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/rendezvous_key_exchange.hpp"
#include "protocol/stream_key.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using kmr_common::make_error;
const kmr_common::log::Logger logger{"vuzadozedid::client"};

asio::awaitable<kmr_common::Result<SecureOutcome>> in_clear(kmr_common::Stream& stream, kmr::Message answer,
                                                           SecureOutcome out, std::string reason) {
  auto sent = co_await stream.send(answer);
  if (!sent.ok()) co_return make_error(sent.error());
  out.insecure_reason = std::move(reason);
  co_return out;
}

}  // namespace

asio::awaitable<kmr_common::Result<SecureOutcome>> Client::secure_connection(kmr_common::Stream& stream,
                                                                            std::string peer_id,
                                                                            kmr_common::Bytes signed_pk,
                                                                            std::string rendezvous_key,
                                                                            SecureEnv env) {
  SecureOutcome out;
  if (signed_pk.empty()) {
    co_return co_await in_clear(stream, kmr::Message(), std::move(out), "No verified key for the peer");
  }
  const std::string key_text = rendezvous_key.empty() ? std::string(common::kBuiltinRendezvousKey) : rendezvous_key;
  if (auto server_key = protocol::decode_rendezvous_server_key(key_text); server_key.ok()) {
    out.peer_key = protocol::verified_peer_key(signed_pk, *server_key, peer_id);
  }
  if (!out.peer_key) {
    KMR_LOG_ERROR(logger, "{}", kInvalidRendezvousKey);
    co_return co_await in_clear(stream, kmr::Message(), std::move(out), std::string(kInvalidRendezvousKey));
  }

  auto first = co_await kmr_common::within(*env.timers, kFirstFrameTimeoutMs, stream.next());
  if (!first.ok()) co_return make_error(first.error());
  if (!*first) co_return make_error(std::string(kResetByPeer));

  protocol::ControllingPeer peer;
  peer.peer_id = peer_id;
  peer.verified_key = out.peer_key;
  peer.webrtc = stream.webrtc() != nullptr;
  if (peer.webrtc) peer.channel_dtls_fingerprint = stream.webrtc_fingerprint(false);
  auto answer = protocol::answer_signed_id(peer, **first, *env.random);
  if (!answer.ok()) {
    if (!peer.webrtc && answer.error() == protocol::kSignatureMismatch) {
      // Tell the peer its key is stale so it registers again; never go on in clear.
      KMR_LOG_INFO(logger, "pk mismatch, the peer's key is not the one the rendezvous server vouched for");
      kmr::Message decline;
      decline.set_public_key(kmr::PublicKey());
      (void)co_await stream.send(decline);
    }
    co_return make_error(answer.error());
  }
  if (!answer->secured()) {
    KMR_LOG_ERROR(logger, "{}", answer->insecure_reason);
    co_return co_await in_clear(stream, std::move(answer->reply), std::move(out), answer->insecure_reason);
  }
  auto sent = co_await stream.send(answer->reply);
  if (!sent.ok()) co_return make_error(sent.error());
  if (auto installed = protocol::install_session_key(stream, *answer->install); !installed.ok()) {
    co_return make_error(installed.error());
  }
  out.secured = true;
  co_return out;
}

asio::awaitable<kmr_common::Result<SecureOutcome>> Client::secure_address_connection(kmr_common::Stream& stream,
                                                                                    std::string target,
                                                                                    SecureEnv env) {
  auto first = co_await kmr_common::within(*env.timers, kFirstFrameTimeoutMs, stream.next());
  if (!first.ok()) co_return make_error(first.error());
  if (!*first) co_return make_error(std::string(kResetByPeer));
  auto answer = protocol::answer_unverified_signed_id(**first, *env.random);
  if (!answer.ok()) co_return make_error(answer.error());
  SecureOutcome out;
  if (!answer->started) {
    KMR_LOG_WARN(logger, "{} did not start the key exchange: the session runs unencrypted", target);
    stream.put_back(std::move(**first));
    out.insecure_reason = std::move(answer->insecure_reason);
    co_return out;
  }
  if (!answer->secured()) {
    KMR_LOG_ERROR(logger, "{} from {}: the session runs unencrypted", answer->insecure_reason, target);
    co_return co_await in_clear(stream, std::move(answer->reply), std::move(out), answer->insecure_reason);
  }
  auto sent = co_await stream.send(answer->reply);
  if (!sent.ok()) co_return make_error(sent.error());
  if (auto installed = protocol::install_session_key(stream, *answer->install); !installed.ok()) {
    co_return make_error(installed.error());
  }
  KMR_LOG_WARN(logger, "{}: {}", kPeerIdentityUnverified, target);
  out.sealed_key = answer->install->remote_public;
  out.secured = true;
  co_return out;
}

}  // namespace marivolte::client
