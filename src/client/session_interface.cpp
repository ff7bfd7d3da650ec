#include "client/session_interface.hpp"

#include <sodium.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/json_strict.hpp"
#include "kmr_common/base/locked.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/login_password.hpp"
#include "protocol/peer_rules.hpp"

namespace marivolte::client {

namespace {

using kmr_common::config::Config;
using kmr_common::config::PeerConfig;
using nlohmann::json;

const kmr_common::log::Logger logger{"vuzadozedid::client"};

bool strip_relay_suffix(std::string& id) {
  if (id.ends_with("\\r") || id.ends_with("/r")) {
    id.resize(id.size() - 2);
    return true;
  }
  return false;
}

// The "key" item of a query; a later item wins.
std::string query_key(std::string_view query) {
  std::string key;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == "key") key = std::string(item.substr(eq + 1));
  }
  return key;
}

std::optional<protocol::SecretBytes> bytes_from_json(const json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<uint8_t> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) {
      sodium_memzero(v.data(), v.size());
      return std::nullopt;
    }
    v.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
  }
  protocol::SecretBytes out(v);
  sodium_memzero(v.data(), v.size());
  return out;
}

std::optional<PasswordSource> source_from_json(const json& j) {
  if (j.is_string()) {
    if (j.get_ref<const std::string&>() == "Undefined") return PasswordSource::undefined();
    return std::nullopt;
  }
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const auto& [name, value] = *j.items().begin();
  if (name == "PersonalAb") {
    auto b = bytes_from_json(value);
    if (!b) return std::nullopt;
    return PasswordSource::personal(b->span());
  }
  if (name == "SharedAb" && value.is_string()) return PasswordSource::shared(value.get<std::string>());
  return std::nullopt;
}

void append_bytes(std::string& out, std::span<const uint8_t> b) {
  out += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(b[i]);
  }
  out += ']';
}

// A secret text never goes through the json DOM, whose copies are not wiped.
void wipe_json(json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    sodium_memzero(s.data(), s.size());
  } else if (j.is_structured()) {
    for (auto& e : j) wipe_json(e);
  }
}

}  // namespace

// ---- PasswordSource

PasswordSource PasswordSource::personal(std::span<const uint8_t> hash) {
  PasswordSource s;
  s.kind = Kind::kPersonalAb;
  s.personal_ab = protocol::SecretBytes(hash);
  return s;
}

PasswordSource PasswordSource::shared(std::string text) {
  PasswordSource s;
  s.kind = Kind::kSharedAb;
  s.shared_ab = protocol::SecretText(std::move(text));
  return s;
}

bool PasswordSource::is_shared_ab(const PasswordSource& s, std::span<const uint8_t> password, const kmr::Hash& hash) {
  if (password.size() != 32 || s.kind != Kind::kSharedAb) return false;
  const auto first = protocol::password_hash(s.shared_ab.view(), hash.salt);
  return sodium_memcmp(first.data(), password.data(), 32) == 0;
}

bool PasswordSource::is_personal_ab_of(std::span<const uint8_t> password) const {
  return kind == Kind::kPersonalAb && !password.empty() && personal_ab == protocol::SecretBytes(password);
}

// ---- ConnToken

std::optional<std::string> ConnToken::to_json() const {
  std::string out = "{\"password\":";
  append_bytes(out, password.span());
  out += ",\"password_source\":";
  switch (password_source.kind) {
    case PasswordSource::Kind::kUndefined: out += "\"Undefined\""; break;
    case PasswordSource::Kind::kPersonalAb:
      out += "{\"PersonalAb\":";
      append_bytes(out, password_source.personal_ab.span());
      out += '}';
      break;
    case PasswordSource::Kind::kSharedAb: {
      json text(std::string(password_source.shared_ab.view()));
      std::optional<std::string> written;
      try {
        written = text.dump();
      } catch (const json::exception&) {
        // Not UTF-8: no JSON text can carry it.
      }
      wipe_json(text);
      if (!written) {
        sodium_memzero(out.data(), out.size());
        return std::nullopt;
      }
      out += "{\"SharedAb\":" + *written + '}';
      sodium_memzero(written->data(), written->size());
      break;
    }
  }
  out += ",\"session_id\":" + std::to_string(session_id) + '}';
  return out;
}

std::optional<ConnToken> ConnToken::from_json(std::string_view text) {
  auto parsed = common::parse_strict_value(text);
  if (!parsed.ok()) return std::nullopt;
  json j = std::move(parsed).value();
  const json* pw = nullptr;
  const json* src = nullptr;
  const json* sid = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("password"); it != j.end()) pw = &*it;
    if (auto it = j.find("password_source"); it != j.end()) src = &*it;
    if (auto it = j.find("session_id"); it != j.end()) sid = &*it;
  } else if (j.is_array() && j.size() == 3) {
    pw = &j[0];
    src = &j[1];
    sid = &j[2];
  }
  std::optional<ConnToken> out;
  if (pw && src && sid && sid->is_number_unsigned()) {
    auto b = bytes_from_json(*pw);
    auto s = source_from_json(*src);
    if (b && s) {
      out.emplace();
      out->password = std::move(*b);
      out->password_source = std::move(*s);
      out->session_id = sid->get<uint64_t>();
    }
  }
  wipe_json(j);
  return out;
}

// ---- LoginConfigHandler: state

void LoginConfigHandler::initialize(std::string_view id, kmr::ConnType type, std::optional<std::string> switch_uuid_in,
                                    bool force_relay, std::optional<int64_t> adapter,
                                    std::optional<std::string> shared_password, std::optional<std::string> conn_token,
                                    std::string_view login_method, protocol::RandomSource& rng) {
  std::string pid(id);
  bool suffix_relay = false;
  server_override.reset();
  if (pid.find('@') == std::string::npos) {
    suffix_relay = strip_relay_suffix(pid);
  } else {
    const size_t at = pid.find('@');
    std::string id_part = pid.substr(0, at);
    const std::string rest = pid.substr(at + 1);
    const size_t q = rest.find('?');
    const std::string server = rest.substr(0, q);
    std::string key;
    if (server == kPublicServerName) {
      key = std::string(kPublicServerKey);
    } else if (q != std::string::npos) {
      key = query_key(std::string_view(rest).substr(q + 1));
    }
    suffix_relay = strip_relay_suffix(id_part);
    pid = id_part + "@" + server;
    server_override = ServerOverride{std::move(id_part), server, std::move(key)};
  }
  peer_id = std::move(pid);

  conn_type = type;
  request_approval = false;
  if (login_method == "request-approval") {
    request_approval = true;
  } else if (!login_method.empty()) {
    KMR_LOG_WARN(logger, "Failed to initialize login method: {}", login_method);
  }

  peer_config = PeerConfig::load(peer_id);
  remember_password = !peer_config.password.empty();

  password.wipe();
  password_source = PasswordSource::undefined();
  std::optional<uint64_t> token_session;
  if (conn_token) {
    if (auto t = ConnToken::from_json(*conn_token)) {
      password = std::move(t->password);
      password_source = std::move(t->password_source);
      if (t->session_id != 0) token_session = t->session_id;
    }
    sodium_memzero(conn_token->data(), conn_token->size());
  }
  if (token_session) {
    session_id = *token_session;
  } else {
    uint64_t r = 0;
    rng.fill(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    session_id = r <= 1 ? 1 : r;
  }

  peer_encoding = kmr::SupportedEncoding();
  restart_requested_at.reset();
  restarting_remote = false;

  relay_forced = kmr_common::config::option2bool("force-always-relay", get_option("force-always-relay")) ||
                 force_relay || suffix_relay;
  relay_or_proxy = relay_forced || Config::has_proxy();
  relay_required = relay_or_proxy || kmr_common::config::use_websocket();

  if (server_override && server_override->key.empty()) {
    if (auto stored = get_option("other-server-key"); !stored.empty()) server_override->key = std::move(stored);
  }

  direct_connection.reset();
  peer_message_received = false;
  switched_sides = false;
  recording = false;
  recording_permitted = true;

  switch_uuid = std::move(switch_uuid_in);
  adapter_id = adapter;
  shared_ab_password.reset();
  if (shared_password) shared_ab_password.emplace(std::move(*shared_password));

  const auto admin = terminal_admin_override();
  terminal_admin = conn_type == kmr::ConnType::TERMINAL && admin == "Y";
}

namespace {
kmr_common::Locked<std::optional<std::string>> g_terminal_admin;
}  // namespace

void set_terminal_admin_override(std::optional<std::string> value) { g_terminal_admin.set(std::move(value)); }

std::optional<std::string> terminal_admin_override() { return g_terminal_admin.get(); }

std::optional<std::string> LoginConfigHandler::get_conn_token() const {
  if (password.empty()) return std::nullopt;
  ConnToken t;
  t.password = password;
  t.password_source = password_source;
  t.session_id = session_id;
  return t.to_json();
}

// ---- StreamSender

boost::asio::awaitable<kmr_common::Status> StreamSender::send(const kmr::Message& m) { co_return co_await s_.send(m); }

bool StreamSender::keyed() const { return s_.is_keyed(); }

// ---- SessionInterface

std::string SessionInterface::get_id() {
  auto& sh = login_config();
  std::shared_lock g(sh.mu);
  return sh.lc.peer_id;
}

bool SessionInterface::is_force_relay() {
  auto& sh = login_config();
  std::shared_lock g(sh.mu);
  return sh.lc.relay_required;
}

bool SessionInterface::is_force_relay_or_proxy() {
  auto& sh = login_config();
  std::shared_lock g(sh.mu);
  return sh.lc.relay_or_proxy;
}

std::string SessionInterface::get_switch_uuid_hash() {
  std::optional<std::string> uuid;
  {
    auto& sh = login_config();
    std::shared_lock g(sh.mu);
    uuid = sh.lc.switch_uuid;
  }
  if (!uuid || uuid->empty()) return {};
  std::array<uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(uuid->data()), uuid->size());
  return kmr_common::config::base64_encode(d);
}

void SessionInterface::update_direct(std::optional<bool> direct) {
  auto& sh = login_config();
  std::unique_lock g(sh.mu);
  sh.lc.direct_connection = direct;
}

void SessionInterface::update_received(bool received) {
  auto& sh = login_config();
  std::unique_lock g(sh.mu);
  sh.lc.peer_message_received = received;
}

std::string person_error_text(std::string_view error) {
  static constexpr std::string_view kSetServer = "Settings \u2192 Network \u2192 ID/Relay Server";
  if (error.starts_with(kRendezvousUnreachable)) {
    return "The ID server cannot be reached. Check the network, or set an ID server in " + std::string(kSetServer) +
           "; a machine on your network can also be reached by its address (direct access).";
  }
  if (error.starts_with(kRelayUnreachable) || error.starts_with(kViaRelayFailed)) {
    return "The relay server cannot be reached. Check the network, or set a relay server in " +
           std::string(kSetServer) + ".";
  }
  // A sealed frame that does not open was changed on its way (or by a
  // broken peer): nothing of it is read, and the person should know why.
  if (error == kFrameDoesNotOpen) {
    return "A message from the remote device arrived changed on its way (decryption error), so the connection was "
           "closed. Connect again; if this happens again, something on the network path is altering the "
           "connection.";
  }
  return std::string(error);
}

void SessionInterface::on_establish_connection_error(std::string_view error, std::optional<int> error_code) {
  bool restarting = false;
  std::optional<bool> direct;
  bool received = false;
  {
    auto& sh = login_config();
    std::shared_lock g(sh.mu);
    restarting = sh.lc.restarting_remote && sh.lc.restart_requested_at &&
                 steady_now() - *sh.lc.restart_requested_at < kRestartWindow;
    direct = sh.lc.direct_connection;
    received = sh.lc.peer_message_received;
  }
  if (restarting) {
    KMR_LOG_INFO(logger, "Restart remote device, suppress connection error: {}", error);
    msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.", "");
    return;
  }
  // The number is the failing call's own: errno read here would belong to
  // whatever ran since.
  const int code = error_code.value_or(0);
  KMR_LOG_ERROR(logger, "Connection closed: {}({})", error, code);
  std::string_view type = "error";
  const bool hint = code == kConnectionResetErrno || error.find("104") != std::string_view::npos ||
                    (error.find("Failed") == std::string_view::npos && error.find("deadline") != std::string_view::npos);
  if (direct == true && hint) type = received ? "relay-hint" : "relay-hint2";
  msgbox(type, "Connection Error", person_error_text(error), "");
}

namespace {

struct LoginErrorBox {
  std::string_view type, title, text, link;
  bool try_again;
};

constexpr std::string_view kWaylandLoginLink = "https://veltrano.com/docs/en/manual/linux/#login-screen";

// The login errors with a box of their own.
const std::vector<std::pair<std::string_view, LoginErrorBox>>& known_login_errors() {
  static const std::vector<std::pair<std::string_view, LoginErrorBox>> table{
      {"Wayland login screen is not supported",
       {"error", "Login Error", "Login screen using Wayland is not supported", kWaylandLoginLink, true}},
      {protocol::login_error::kNoPasswordAccess,
       {"wait-remote-accept-nook", "Prompt", "Please wait for the remote side to accept your session request...", "",
        true}},
  };
  return table;
}

}  // namespace

bool handle_login_error(SessionInterface& s, std::string_view error) {
  namespace le = protocol::login_error;
  if (error == le::kEmptyPassword || error == le::kWrongPassword) {
    {
      auto& sh = s.login_config();
      std::unique_lock g(sh.mu);
      sh.lc.password.wipe();
    }
    if (error == le::kEmptyPassword) {
      s.msgbox("input-password", "Password Required", "", "");
    } else {
      s.msgbox("re-input-password", error, "Do you want to enter again?", "");
    }
    return true;
  }
  if (error == le::k2faRequired || error == le::kWrong2fa) {
    {
      auto& sh = s.login_config();
      std::unique_lock g(sh.mu);
      if (sh.lc.get_option("trust-this-device") == "Y") sh.lc.set_option("trust-this-device", "");
    }
    s.msgbox("input-2fa", error, "", "");
    return true;
  }
  for (const auto& [key, box] : known_login_errors()) {
    if (error == key) {
      s.msgbox(box.type, box.title, box.text, box.link);
      return box.try_again;
    }
  }
  const bool x11 = error.find("x11 expected") != std::string_view::npos;
  s.peer_words_msgbox("error", "Login Error", error, x11 ? kX11DocLink : "");
  return false;
}

boost::asio::awaitable<void> echo_test_delay(SessionInterface& s, kmr::TestDelay probe, PeerSender& peer,
                                             QualityStatus* coalesced) {
  if (probe.from_client) co_return;
  QualityStatus q;
  q.delay = static_cast<int32_t>(probe.last_delay);
  q.target_bitrate = static_cast<int32_t>(probe.target_bitrate);
  if (coalesced) {
    coalesced->delay = q.delay;
    coalesced->target_bitrate = q.target_bitrate;
  } else {
    s.update_quality_status(q);
  }
  kmr::Message m;
  m.set_test_delay(std::move(probe));
  if (auto st = co_await peer.send(m); !st.ok()) {
    KMR_LOG_DEBUG(logger, "{}, echo test delay, vuzadozedid::client:{}:{}:1", st.error(), __FILE__, __LINE__);
  }
}

void SessionInterface::handle_forward_peer_info(const kmr::PeerInfo& pi) {
  auto& sh = login_config();
  std::unique_lock g(sh.mu);
  sh.lc.save_password_on_login(pi);
}

}  // namespace marivolte::client
