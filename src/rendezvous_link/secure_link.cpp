#include "rendezvous_link/secure_link.hpp"

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmr_common/config/config.hpp"
#include "protocol/rendezvous_key_exchange.hpp"
#include "protocol/stream_key.hpp"

namespace marivolte::rendezvous_link {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

namespace asio = boost::asio;
using kmr_common::make_error;
using kmr_common::Result;

asio::awaitable<Result<LinkSecurity>> secure_connection(kmr_common::Stream& stream, std::string server_key,
                                                        bool log_success, protocol::RandomSource& rng) {
  if (kmr_common::config::use_websocket()) co_return LinkSecurity::kNotSecured;
  auto key = protocol::decode_rendezvous_server_key(server_key);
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
