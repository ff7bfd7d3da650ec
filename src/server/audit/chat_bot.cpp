#include "server/audit/chat_bot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <utility>

#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::server::audit {

namespace {

namespace asio = boost::asio;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

// A client error text may quote the URL; the token must not reach the log.
std::string without(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

std::string two_factor_notice_text(std::string_view code, std::string_view device_id, std::string_view peer_ip) {
  return "2FA code: " + std::string(code) + "\n\nA new connection has been established to your device with ID " +
         std::string(device_id) + ". The source IP address is " + std::string(peer_ip) + ".";
}

ChatBot::ChatBot(std::string base, BotSettings settings, Poster post)
    : base_(std::move(base)), settings_(std::move(settings)), post_(std::move(post)) {
  if (!post_) {
    post_ = [](std::string url, std::string body) -> asio::awaitable<PostAnswer> {
      static const kmrs_http::HttpContext ctx;
      co_return co_await kmrs_http::post_request_direct(ctx, std::move(url), std::move(body), "");
    };
  }
}

std::string ChatBot::url() const { return base_ + "bot" + settings_.token + "/sendMessage"; }

std::string ChatBot::body(std::string_view text) const {
  nlohmann::json j = nlohmann::json::object();
  j["chat_id"] = settings_.chat_id;
  j["text"] = std::string(text);
  return j.dump();
}

asio::awaitable<kmr_common::Status> ChatBot::deliver(std::string text) const {
  std::string u = url();
  std::string b = body(text);
  auto r = co_await post_(std::move(u), std::move(b));
  if (!r.ok()) co_return kmr_common::Error{without(r.error(), settings_.token)};
  // The bot API answers a refused message (bad chat, revoked token) with an
  // error status; that is a failed delivery, not a sent code.
  if (r->first < 200 || r->first > 299) {
    co_return kmr_common::Error{"status " + std::to_string(r->first) + ": " + without(r->second, settings_.token)};
  }
  co_return kmr_common::Status{};
}

void send_2fa_code_notice(const asio::any_io_executor& ex, const NoticeHooks& hooks, std::string_view device_id,
                          std::string_view peer_ip) {
  if (!hooks.code || !hooks.bot) return;
  auto bot = hooks.bot();
  if (!bot.ok()) {
    KMR_LOG_ERROR(logger, "Failed to get telegram bot: {}", bot.error());
    return;
  }
  if (!*bot) return;
  auto code = hooks.code();
  if (!code) return;
  auto chat = std::make_shared<const ChatBot>(hooks.bot_api_base, std::move(**bot), hooks.post);
  auto run = [](std::shared_ptr<const ChatBot> bot_link, std::string text) -> asio::awaitable<void> {
    auto sent = co_await bot_link->deliver(std::move(text));
    if (!sent.ok()) KMR_LOG_ERROR(logger, "Failed to send 2fa code to telegram bot: {}", sent.error());
  };
  // On a strand of its own: the request races its legs against time-outs.
  asio::co_spawn(asio::make_strand(ex), run(chat, two_factor_notice_text(*code, device_id, peer_ip)),
                 [](std::exception_ptr) {});
}

}  // namespace marivolte::server::audit
