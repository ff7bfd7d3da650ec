// The two-factor code notice: the current code, the device ID and the
// peer's address, delivered to the owner's chat through a Telegram bot when
// a login reaches the two-factor step.
//
// send_2fa_code_notice is fire-and-forget: the delivery runs as its own task
// on the given executor, so a slow bot service never delays the login, and
// its outcome is only logged. The bot token is part of the URL and is never
// logged. Any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "server/audit/audit.hpp"

namespace marivolte::server::audit {

inline constexpr std::string_view kBotApiBase = "https://api.telegram.org/";

struct BotSettings {
  std::string token;
  std::string chat_id;
};

// "2FA code: <code>\n\nA new connection has been established to your device
// with ID <id>. The source IP address is <ip>."
std::string two_factor_notice_text(std::string_view code, std::string_view device_id, std::string_view peer_ip);

class ChatBot {
 public:
  // `base`: the Bot API address, ending in "/"; `post`: empty for the direct
  // HTTP client (proxy settings honoured, no fallback through the rendezvous
  // server, which forwards only API-server requests).
  ChatBot(std::string base, BotSettings settings, Poster post = {});
  // base + "bot" + token + "/sendMessage"
  std::string url() const;
  // {"chat_id": ..., "text": ...}
  std::string body(std::string_view text) const;
  // One attempt; a transport error or a status outside 2xx is an error
  // whose text never holds the token.
  boost::asio::awaitable<kmr_common::Status> deliver(std::string text) const;

 private:
  std::string base_;
  BotSettings settings_;
  Poster post_;
};

struct NoticeHooks {
  // The current code; nothing when two-factor login is off or no code can be made.
  std::function<std::optional<std::string>()> code;
  // The stored bot; nothing when none is set, an error when it cannot be read.
  std::function<kmr_common::Result<std::optional<BotSettings>>()> bot;
  std::string bot_api_base = std::string(kBotApiBase);
  Poster post;  // empty: the direct HTTP client
};

// Spawns the delivery when a code and a bot exist; returns at once.
void send_2fa_code_notice(const boost::asio::any_io_executor& ex, const NoticeHooks& hooks, std::string_view device_id,
                          std::string_view peer_ip);

}  // namespace marivolte::server::audit
