/*
 * Turns the stored text of the two-factor option into a code generator and checks codes against
 * it. Enrolment runs from main_generate2fa, which parks a fresh secret in a process-wide slot and
 * returns its key URI, to main_verify2fa, which seals and stores that setup once a code matches,
 * so the first must come before the second. Login checks take another path: get_2fa parses,
 * unseals and validates the option text on each call, and verify_login_code then consults the
 * replay record. The chat-bot token is unsealed by the same helper as the secret, and the bot
 * requests are layered coroutines with a blocking wrapper on top.
 */
#include "auth_2fa/auth_2fa.hpp"

#include <liboath/oath.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json_strict.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::auth_2fa {
namespace {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
namespace ps = cfg::password_security;
using json = nlohmann::json;
using kmr_common::make_error;
using kmr_common::Result;

const kmr_common::log::Logger logger{"vuzadozedid::auth_2fa"};

// A sealed value of the settings is at most this long.
constexpr size_t kSealLimit = 1024;
// The whole bot exchange, connection and reply included.
constexpr uint64_t kBotTimeoutMs = 12'000;

// Uses sodium_memzero because a plain memset just before a buffer is freed may be optimised away.
// It covers size() bytes, so it has to run before a clear() or a shrink, not after.
void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
}
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// The static runs oath_init once, even when several threads arrive together. A failure is
// remembered too, so generate() then keeps failing for the life of the process.
bool oath_ready() {
  static const bool ok = oath_init() == OATH_OK;
  return ok;
}

// Everything but the unreserved characters of RFC 3986, in upper-case hex.
std::string percent_encode(std::string_view s) {
  // The space in kIssuer becomes %20, which gives "Veltrano%20Connection" in the key URI.
  return boost::urls::encode(boost::urls::string_view(s.data(), s.size()), boost::urls::unreserved_chars);
}

// Negative numbers, fractions and strings fail the unsigned test, and 256 is refused instead of
// being cut down to 0. An empty array is valid here and gives an empty vector.
Result<std::vector<uint8_t>> read_bytes(const json& j) {
  if (!j.is_array()) return make_error("invalid type, expected a byte array");
  std::vector<uint8_t> out;
  for (const auto& b : j) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return make_error("invalid value, expected a byte");
    out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
  }
  return out;
}

// Writes the form read_bytes takes back: the bytes 0x30 0x31 become [48,49].
json bytes_json(std::span<const uint8_t> b) { return json(std::vector<int>(b.begin(), b.end())); }

// One enrolment in progress. info is what gets stored and totp is what codes are checked with;
// both are set and cleared together under mu, so they describe the same secret.
struct Pending {
  std::mutex mu;
  std::optional<TOTPInfo> info;  // wiped by its destructor, at exit too
  std::optional<Totp> totp;
};
Pending& pending() {
  static Pending p;
  return p;
}

// The last accepted login step, per secret (its digest).
struct Replay {
  std::mutex mu;
  std::array<uint8_t, 32> secret{};
  // Empty until a login has been accepted, so the first valid code always passes the replay test.
  std::optional<int64_t> last_step;
};
Replay& replay() {
  static Replay r;
  return r;
}

// A sealed secret stored as a list of bytes, opened; `record` names the stored
// struct, `what` the secret in the failure text.
Result<std::vector<uint8_t>> open_sealed(const json& j, std::string_view record, std::string_view what) {
  auto sealed = read_bytes(j);
  if (!sealed.ok()) return make_error(sealed.error() + ", expected struct " + std::string(record));
  auto opened = ps::decrypt_vec_or_original(*sealed, "00");
  // A value the helper did not report as opened is refused and never used as if it were the
  // secret.
  if (!opened.opened) {
    wipe(opened.value);
    return make_error("decrypt_vec_or_original " + std::string(what) + " failed");
  }
  // The explicit move matters: a member of a local is not moved implicitly, and a copy would leave
  // the original bytes behind unwiped.
  return std::move(opened.value);
}

}  // namespace

TOTPInfo::~TOTPInfo() { wipe(secret); }
// Declaring this destructor suppresses the implicit move operations, so a Totp passed with
// std::move is copied, and each copy wipes its own secret.
Totp::~Totp() { wipe(secret); }
TelegramBot::~TelegramBot() { wipe(token); }

Result<Totp> totp_build(const TOTPInfo& info) {
  if (info.digits < 6 || info.digits > 8) {
    return make_error("Implementations MUST extract a 6-digit code at a minimum and possibly 7 and 8-digit code");
  }
  // 16 bytes are exactly 128 bits; the 20 bytes made at enrolment pass.
  if (info.secret.size() < 16) return make_error("The length of the shared secret MUST be at least 128 bits");
  // The colon separates issuer and account in the label of the key URI, so a name containing one
  // could not be split again.
  if (info.name.find(':') != std::string::npos) return make_error("Account name must not contain a colon");
  Totp t;
  t.digits = static_cast<uint32_t>(info.digits);
  t.secret = info.secret;
  t.issuer = std::string(kIssuer);
  t.account_name = info.name;
  return t;
}

Result<std::string> Totp::generate(int64_t unix_seconds) const {
  if (!oath_ready()) return make_error("TOTP generator unavailable");
  if (unix_seconds < 0) return make_error("Clock before the Unix epoch");
  // Room for eight digits and the terminator, the longest code that totp_build allows.
  char out[16] = {};
  const int rc = oath_totp_generate2(reinterpret_cast<const char*>(secret.data()), secret.size(),
                                     static_cast<time_t>(unix_seconds), step_seconds, 0, digits, 0 /* SHA-1 */, out);
  if (rc != OATH_OK) return make_error(oath_strerror(rc));
  std::string code(out);
  sodium_memzero(out, sizeof out);
  return code;
}

// Tries the steps from oldest to newest. At 95 s the step is 95 / 30 = 3, so with a skew of 1 the
// codes of steps 2, 3 and 4 are generated, at 60, 90 and 120 s.
std::optional<int64_t> Totp::matching_step(std::string_view code, int64_t unix_seconds) const {
  if (unix_seconds < 0 || code.size() != digits) return std::nullopt;
  const int64_t step = unix_seconds / step_seconds;
  for (int64_t d = -static_cast<int64_t>(skew); d <= static_cast<int64_t>(skew); ++d) {
    // During the first 30 seconds of the epoch the step is 0 and the previous one would be
    // negative.
    if (step + d < 0) continue;
    auto c = generate((step + d) * step_seconds);
    if (!c.ok()) continue;
    // The sizes are compared first because sodium_memcmp reads the given length from both buffers.
    const bool same = c->size() == code.size() && sodium_memcmp(c->data(), code.data(), code.size()) == 0;
    wipe(*c);
    if (same) return step + d;
  }
  return std::nullopt;
}

Result<std::string> base32_encode(std::span<const uint8_t> data) {
  // liboath allocates the text, so it is released with free() and not delete.
  char* text = nullptr;
  size_t len = 0;
  const int rc = oath_base32_encode(reinterpret_cast<const char*>(data.data()), data.size(), &text, &len);
  if (rc != OATH_OK) return make_error(std::string("Base32 encoding failed: ") + oath_strerror(rc));
  std::string out(text ? text : "", text ? len : 0);
  if (text) {
    sodium_memzero(text, len);  // the text of a secret
    std::free(text);
  }
  return out;
}

Result<std::string> Totp::key_uri() const {
  KMR_TRY_ASSIGN(std::string secret_text, base32_encode(secret));
  std::string uri = "otpauth://totp/" + percent_encode(issuer) + ":" + percent_encode(account_name) +
                    "?secret=" + secret_text + "&issuer=" + percent_encode(issuer);
  wipe(secret_text);
  // Readers of key URIs assume 6 digits and 30 s, so the two parameters are written only when they
  // differ.
  if (digits != 6) uri += "&digits=" + std::to_string(digits);
  if (step_seconds != 30) uri += "&period=" + std::to_string(step_seconds);
  return uri;
}

Result<TOTPInfo> totp_from_json(std::string_view text) {
  auto parsed = common::parse_strict_value(text);
  if (!parsed.ok()) return make_error(parsed.error() + ", expected struct TOTPInfo");
  const json& j = *parsed;
  // These point into the parsed document, so `parsed` has to outlive them.
  const json *name = nullptr, *secret = nullptr, *digits = nullptr, *created = nullptr;
  if (j.is_object()) {
    for (auto [key, ptr] : {std::pair{"name", &name}, {"secret", &secret}, {"digits", &digits}, {"created_at", &created}}) {
      auto it = j.find(key);
      if (it == j.end()) return make_error(std::string("missing field `") + key + "`, expected struct TOTPInfo");
      *ptr = &*it;
    }
  } else if (j.is_array() && j.size() == 4) {
    name = &j[0], secret = &j[1], digits = &j[2], created = &j[3];
  } else {
    return make_error("invalid type, expected struct TOTPInfo");
  }
  // Types are checked before get<>, which throws on a mismatch. The secret's type is left to
  // open_sealed, and the range of digits to totp_build.
  if (!name->is_string() || !digits->is_number_unsigned() || !created->is_number_integer()) {
    return make_error("invalid type, expected struct TOTPInfo");
  }
  KMR_TRY_ASSIGN(std::vector<uint8_t> opened, open_sealed(*secret, "TOTPInfo", "2fa secret"));
  return TOTPInfo(name->get<std::string>(), std::move(opened), digits->get<uint64_t>(), created->get<int64_t>());
}

Result<std::string> totp_to_json(const TOTPInfo& plain) {
  auto sealed = ps::encrypt_vec_or_original(plain.secret, "00", kSealLimit);
  // An unchanged result counts as a failure to seal, which keeps a plain secret out of the
  // settings. In that case `sealed` is a second copy of the secret, hence the wipe.
  if (sealed == plain.secret) {
    wipe(sealed);
    return make_error("Could not seal the two-factor secret");
  }
  // Keys in declared order, written by hand: the DOM sorts them.
  std::string out = "{\"name\":" + json(plain.name).dump(-1, ' ', false, json::error_handler_t::replace) +
                    ",\"secret\":" + bytes_json(sealed).dump() + ",\"digits\":" + std::to_string(plain.digits) +
                    ",\"created_at\":" + std::to_string(plain.created_at) + "}";
  wipe(sealed);
  return out;
}

// Every failure collapses to none, so callers cannot tell a missing setup from a damaged one.
std::optional<Totp> get_2fa(std::string_view option_text) {
  if (option_text.empty()) return std::nullopt;
  auto info = totp_from_json(option_text);
  if (!info.ok()) return std::nullopt;
  auto t = totp_build(*info);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

int64_t unix_seconds(const cfg::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

std::string main_generate2fa(const EnrolmentEnv& env) {
  const cfg::Clock& clock = env.clock ? *env.clock : cfg::process_clock();
  TOTPInfo info;
  info.name = env.device_id ? env.device_id() : std::string();
  // 160 bits, the length RFC 4226 recommends; it encodes to 32 Base32 characters without fill.
  info.secret.resize(20);
  if (env.random) {
    env.random(info.secret);
  } else {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) return {};
    randombytes_buf(info.secret.data(), info.secret.size());
  }
  info.digits = 6;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  info.created_at = ms < 0 ? 0 : ms;
  auto totp = totp_build(info);
  if (!totp.ok()) return {};
  // The URI is built before the slot is touched, so a failure here leaves an earlier pending setup
  // in place.
  auto uri = totp->key_uri();
  if (!uri.ok()) {
    KMR_LOG_ERROR(logger, "{}", uri.error());
    return {};
  }
  auto& p = pending();
  std::lock_guard g(p.mu);
  p.info = std::move(info);  // the replaced secret is wiped by its destructor
  p.totp = std::move(totp).value();
  return std::move(uri).value();
}

bool main_verify2fa(const EnrolmentEnv& env, std::string_view code) {
  const cfg::Clock& clock = env.clock ? *env.clock : cfg::process_clock();
  auto& p = pending();
  {
    // Held through the store call, so a concurrent main_generate2fa cannot swap the setup between
    // the check and the write. The store callback must not call back into the enrolment functions,
    // as the mutex is not recursive.
    std::lock_guard g(p.mu);
    if (!p.info || !p.totp) return false;
    // A wrong code leaves the slot filled, so the user can try again with the same key.
    if (!p.totp->check(code, unix_seconds(clock))) return false;
    auto stored = totp_to_json(*p.info);
    if (!stored.ok()) {
      KMR_LOG_ERROR(logger, "2FA configuration update rejected: {}", stored.error());
      return false;
    }
    auto st = env.store ? env.store(*stored) : make_error("no option store");
    if (!st.ok()) {
      KMR_LOG_ERROR(logger, "2FA configuration update rejected: {}", st.error());
      return false;
    }
  }
  return true;
}

bool main_has_valid_2fa_sync(std::string_view option_text) { return get_2fa(option_text).has_value(); }

void reset_pending_2fa() {
  auto& p = pending();
  std::lock_guard g(p.mu);
  p.info.reset();
  p.totp.reset();
}

Result<bool> verify_login_code(std::string_view option_text, std::string_view code, int64_t now) {
  auto totp = get_2fa(option_text);
  if (!totp) return make_error("Two-factor authentication is not set up");
  auto step = totp->matching_step(code, now);
  // False means a wrong or replayed code; an error is kept for a setup that cannot be used.
  if (!step) return false;
  std::array<uint8_t, 32> id{};
  crypto_hash_sha256(id.data(), totp->secret.data(), totp->secret.size());
  auto& r = replay();
  // The lock spans both the comparison and the update, so two simultaneous logins with one code
  // cannot both succeed.
  std::lock_guard g(r.mu);
  const bool same_secret = sodium_memcmp(id.data(), r.secret.data(), id.size()) == 0;
  // If a client whose clock runs ahead is accepted at step 101 while the server is at 100, steps
  // 100 and 101 are refused afterwards, and 102 is the next that can pass.
  if (same_secret && r.last_step && *step <= *r.last_step) return false;
  r.secret = id;
  r.last_step = *step;
  return true;
}

void reset_login_replay() {
  auto& r = replay();
  std::lock_guard g(r.mu);
  r.secret = {};
  r.last_step.reset();
}

std::optional<std::string> current_code(std::string_view option_text, int64_t now) {
  auto totp = get_2fa(option_text);
  if (!totp) return std::nullopt;
  // Generating a code does not touch the replay record, so the code can still be used to log in.
  auto c = totp->generate(now);
  if (!c.ok()) return std::nullopt;
  return std::move(c).value();
}

Result<std::optional<TelegramBot>> telegram_bot_from_json(std::string_view text) {
  // No bot configured is a success with an empty value, unlike damaged text, which is an error.
  if (text.empty()) return std::optional<TelegramBot>();
  auto parsed = common::parse_strict_value(text);
  if (!parsed.ok()) return make_error(parsed.error() + ", expected struct TelegramBot");
  const json& j = *parsed;
  const json *token = nullptr, *chat = nullptr;
  if (j.is_object()) {
    auto t = j.find("token");
    auto c = j.find("chat_id");
    if (t == j.end() || c == j.end()) return make_error("missing field, expected struct TelegramBot");
    token = &*t, chat = &*c;
  } else if (j.is_array() && j.size() == 2) {
    token = &j[0], chat = &j[1];
  } else {
    return make_error("invalid type, expected struct TelegramBot");
  }
  if (!chat->is_string()) return make_error("invalid type, expected struct TelegramBot");
  KMR_TRY_ASSIGN(std::vector<uint8_t> opened, open_sealed(*token, "TelegramBot", "telegram bot token"));
  std::optional<TelegramBot> bot(std::in_place);
  bot->token.assign(opened.begin(), opened.end());
  // The token now lives in the string, so the byte copy is wiped here; the string is wiped by the
  // destructor of TelegramBot.
  wipe(opened);
  bot->chat_id = chat->get<std::string>();
  return bot;
}

// The strings are taken by value because the coroutine keeps its parameters in its frame while
// suspended; references could dangle by then.
asio::awaitable<Result<std::pair<uint16_t, std::string>>> bot_api_post_with_status(std::string url, std::string body) {
  static const kmrs_http::HttpContext ctx;  // the direct client: proxy honoured, certificates checked
  co_return co_await kmr_common::timeout(kmr_common::steady_timers(), kBotTimeoutMs,
                                         kmrs_http::post_request_direct(ctx, std::move(url), std::move(body), ""));
}

asio::awaitable<Result<std::string>> bot_api_post(std::string url, std::string body) {
  auto r = co_await bot_api_post_with_status(std::move(url), std::move(body));
  if (!r.ok()) co_return make_error(r.error());
  co_return std::move(r->second);
}

Result<std::string> bot_api_post_blocking(std::string url) {
  asio::io_context io;
  std::optional<Result<std::string>> out;
  // The lambda captures nothing, since a coroutine does not keep its lambda's captures alive. `o`
  // refers to a local of the caller, which stays in scope while io.run() drives the coroutine.
  auto run = [](std::string u, std::optional<Result<std::string>>& o) -> asio::awaitable<void> {
    o.emplace(co_await bot_api_post(std::move(u), ""));
  };
  // An exception is swallowed here, which leaves `out` empty and turns into the error below.
  asio::co_spawn(io, run(std::move(url), out), [](std::exception_ptr) {});
  io.run();
  if (!out) return make_error("bot request failed");
  return std::move(*out);
}

}  // namespace marivolte::auth_2fa
