#include "kmrs_http/switch_grant.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <utility>

#include "common/api_url.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::kmrs_http {

namespace {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
using nlohmann::json;

const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http::sync"};

std::string sha256_b64(std::string_view data) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return cfg::base64_encode(d);
}

// Wipes the task's copy of the secret key however the task ends.
struct WipedKey {
  std::vector<uint8_t> bytes;
  ~WipedKey() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

std::string request_body(const std::string& id, const std::string& verifier, const std::string& timestamp,
                         const std::vector<uint8_t>& sk) {
  const std::string msg = switch_grant_message(id, verifier, timestamp);
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk.data());
  // Keys in ascending byte order; the timestamp is a text.
  json body = json::object();
  body["id"] = id;
  body["signature"] = cfg::base64_encode(sig);
  body["switch_code_verifier"] = verifier;
  body["timestamp"] = timestamp;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string switch_code(std::string_view uuid_text) { return sha256_b64(uuid_text); }

std::string switch_code_verifier(std::string_view code) {
  std::string in(kSwitchVerifierLabel);
  in.push_back('\0');
  in.append(code);
  return sha256_b64(in);
}

std::string switch_grant_message(std::string_view id, std::string_view verifier, std::string_view timestamp) {
  std::string m(kSwitchGrantTag);
  m.push_back('\0');
  m.append(id);
  m.push_back('\0');
  m.append(verifier);
  m.push_back('\0');
  m.append(timestamp);
  return m;
}

SwitchGrantEnv process_switch_grant_env() {
  SwitchGrantEnv e;
  e.option = [](std::string_view k) { return cfg::Config::get_option(k); };
  e.id = [] { return cfg::Config::get_id(); };
  e.secret_key = [] {
    auto pair = cfg::Config::get_key_pair();
    std::vector<uint8_t> sk = std::move(pair.secret_key);
    if (!pair.secret_key.empty()) sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
    return sk;
  };
  e.unix_seconds = [] {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? int64_t{0} : static_cast<int64_t>(s);
  };
  e.post = [](std::string url, std::string body) -> asio::awaitable<kmr_common::Result<std::string>> {
    const HttpContext ctx;
    std::string header;
    co_return co_await http_request_with_fallback(ctx, std::move(url), std::move(body), std::move(header));
  };
  return e;
}

asio::awaitable<void> register_switch_grant(SwitchGrantEnv env, std::string uuid_text) {
  const std::string api = common::get_api_server(env.option("api-server"), env.option("custom-rendezvous-server"));
  if (api.empty() || common::is_public_server_url(api)) co_return;
  const std::string verifier = switch_code_verifier(switch_code(uuid_text));
  std::string timestamp = std::to_string(env.unix_seconds());
  const std::string id = env.id();
  WipedKey sk{env.secret_key()};
  if (sk.bytes.size() != crypto_sign_SECRETKEYBYTES) {
    KMR_LOG_ERROR(logger, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = api + "/api/switch-grant";
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string target = url;
    std::string body = request_body(id, verifier, timestamp, sk.bytes);
    auto r = co_await env.post(std::move(target), std::move(body));
    if (!r.ok()) {
      KMR_LOG_ERROR(logger, "Failed to register switch grant: {}", r.error());
      co_return;
    }
    json reply;
    try {
      reply = json::parse(*r);
    } catch (const json::exception& e) {
      KMR_LOG_ERROR(logger, "Failed to register switch grant: invalid response: {}", e.what());
      co_return;
    }
    const auto accepted = reply.is_object() ? reply.find("accepted") : reply.end();
    if (!reply.is_object() || accepted == reply.end() || !accepted->is_boolean()) {
      KMR_LOG_ERROR(logger, "Failed to register switch grant: missing accepted response");
      co_return;
    }
    if (accepted->get<bool>()) co_return;
    const auto st = reply.find("server_time");
    const bool has_time =
        st != reply.end() && (st->is_number_integer() && !(st->is_number_unsigned() &&
                                                           st->get<uint64_t>() > static_cast<uint64_t>(
                                                                                     std::numeric_limits<int64_t>::max())));
    if (!has_time) {
      KMR_LOG_ERROR(logger, "Failed to register switch grant: rejected by server");
      co_return;
    }
    if (attempt == 1) {
      KMR_LOG_ERROR(logger, "Failed to register switch grant after retrying with server time");
      co_return;
    }
    KMR_LOG_WARN(logger, "Switch grant timestamp rejected, retrying with server time");
    timestamp = std::to_string(st->get<int64_t>());
  }
}

}  // namespace marivolte::kmrs_http
