// Two-factor authentication of incoming logins: the stored TOTP setup
// (option "2fa"), its code generator and checker, the two-step enrolment the
// settings UI drives, and the HTTP routine that posts to the owner's chat bot
// (option "bot").
//
// Codes follow RFC 6238 (HMAC-SHA-1, 30 s steps, one step of skew either
// way) and are compared in constant time; a login code whose step is at or
// before the last one accepted for the same secret is refused, so a code
// seen once cannot be used again. Secrets are stored sealed with the machine
// key ("00" + Base64), wiped when dropped and never logged.
//
// Lifecycle: the pending enrolment is one process-wide slot (replaced by
// each main_generate2fa, wiped when replaced and at exit). Threading: any
// thread; the slot and the replay record have their own mutexes. The
// enrolment calls may block on their store callback (an IPC exchange).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"

namespace marivolte::auth_2fa {

struct TOTPInfo {
  std::string name;             // the device ID at enrolment
  std::vector<uint8_t> secret;  // plain in memory
  uint64_t digits = 6;
  int64_t created_at = 0;  // ms since the Unix epoch
  ~TOTPInfo();
  TOTPInfo() = default;
  TOTPInfo(std::string n, std::vector<uint8_t> s, uint64_t d, int64_t c)
      : name(std::move(n)), secret(std::move(s)), digits(d), created_at(c) {}
  TOTPInfo(const TOTPInfo&) = default;
  TOTPInfo& operator=(const TOTPInfo&) = default;
  TOTPInfo(TOTPInfo&&) = default;
  TOTPInfo& operator=(TOTPInfo&&) = default;
};

struct Totp {
  uint32_t digits = 6;
  uint32_t skew = 1;
  uint32_t step_seconds = 30;
  std::vector<uint8_t> secret;
  std::string issuer;
  std::string account_name;
  ~Totp();
  // The code of the step holding `unix_seconds`.
  kmr_common::Result<std::string> generate(int64_t unix_seconds) const;
  // The matched step (previous, current or next), compared in constant time;
  // none for a wrong code, another length, or a time before the epoch.
  std::optional<int64_t> matching_step(std::string_view code, int64_t unix_seconds) const;
  bool check(std::string_view code, int64_t unix_seconds) const {
    return matching_step(code, unix_seconds).has_value();
  }
  // otpauth://totp/<issuer>:<account>?secret=<Base32>&issuer=<issuer>
  kmr_common::Result<std::string> key_uri() const;
};

inline constexpr std::string_view kIssuer = "Veltrano Connection";

// Refuses digits outside 6..8, a secret under 128 bits and ":" in the names.
kmr_common::Result<Totp> totp_build(const TOTPInfo& info);
// RFC 4648 Base32, upper case with "=" fill.
kmr_common::Result<std::string> base32_encode(std::span<const uint8_t> data);

// The stored form: {"name","secret":[sealed bytes],"digits","created_at"}, or
// the array of the four; the secret is unsealed on reading.
kmr_common::Result<TOTPInfo> totp_from_json(std::string_view text);
kmr_common::Result<std::string> totp_to_json(const TOTPInfo& plain);
// The generator of a stored setup; none when it is empty or unusable.
std::optional<Totp> get_2fa(std::string_view option_text);

// ---- enrolment, for the bridge
struct EnrolmentEnv {
  std::function<std::string()> device_id;
  // Stores option "2fa" (the confirmed path through the server process).
  std::function<kmr_common::Status(const std::string& value)> store;
  const kmr_common::config::Clock* clock = nullptr;  // nullptr: the process clock
  std::function<void(std::span<uint8_t>)> random;    // empty: libsodium
};
// The key URI of a new pending setup, or "" on failure.
std::string main_generate2fa(const EnrolmentEnv& env);
// True when `code` matches the pending setup and the setup was stored.
bool main_verify2fa(const EnrolmentEnv& env, std::string_view code);
// Whether the text of option "2fa" holds a usable setup.
bool main_has_valid_2fa_sync(std::string_view option_text);
// Drops the pending setup (tests).
void reset_pending_2fa();

// ---- login codes
// Checks a login code against the stored setup, refusing a replayed step.
// An error: no usable setup.
kmr_common::Result<bool> verify_login_code(std::string_view option_text, std::string_view code, int64_t unix_seconds);
// Forgets the last accepted login step (tests).
void reset_login_replay();
// The current code of the stored setup, for the chat-bot notice.
std::optional<std::string> current_code(std::string_view option_text, int64_t unix_seconds);
int64_t unix_seconds(const kmr_common::config::Clock& clock);

// ---- chat bot
struct TelegramBot {
  std::string token;  // plain in memory
  std::string chat_id;
  ~TelegramBot();
};
// {"token":[sealed bytes],"chat_id":"..."}; none for an empty option.
kmr_common::Result<std::optional<TelegramBot>> telegram_bot_from_json(std::string_view text);

// POST with "Content-Type: application/json", certificates checked, 12 s in
// all: the status and the body (an error status is not an error here).
boost::asio::awaitable<kmr_common::Result<std::pair<uint16_t, std::string>>> bot_api_post_with_status(std::string url,
                                                                                                      std::string body);
// The reply body, whatever its status.
boost::asio::awaitable<kmr_common::Result<std::string>> bot_api_post(std::string url, std::string body);
// bot_api_post with an empty body on a runtime of its own (for a thread body).
kmr_common::Result<std::string> bot_api_post_blocking(std::string url);

}  // namespace marivolte::auth_2fa
