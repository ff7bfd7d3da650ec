#include "client/login_exchange.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "client/connection_checks.hpp"
#include "client/login_request.hpp"
#include "common/custom_client.hpp"
#include "common/device_info.hpp"
#include "ipc/handler.hpp"
#include "kmr_common/config/ab_cache.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "protocol/input.hpp"
#include "protocol/login_password.hpp"
#include "trusted_devices/client.hpp"
#include "trusted_devices/host.hpp"
#include "common/session_events.hpp"

namespace marivolte::client {

namespace {

namespace asio = boost::asio;
using kmr_common::config::Ab;
using kmr_common::config::LocalConfig;
using kmr_common::config::PeerConfig;
using protocol::SecretBytes;

const kmr_common::log::Logger logger{"vuzadozedid::client"};

void log_ignored(const kmr_common::Status& st, std::string_view note, int line) {
  if (!st.ok()) KMR_LOG_DEBUG(logger, "{}, {}, vuzadozedid::client:{}:{}:1", st.error(), note, __FILE__, line);
}

SecretBytes first_stage(std::string_view password, std::string_view salt) {
  const auto h = protocol::password_hash(password, salt);
  return SecretBytes(h.span());
}

// The stored hash of the peer in the personal address book, when the book
// belongs to the signed-in account.
SecretBytes personal_ab_hash(const std::string& peer_id) {
  const std::string token = LocalConfig::get_option("access_token");
  if (token.empty()) return {};
  Ab ab = Ab::load();
  SecretBytes out;
  if (ab.access_token == token) {
    for (const auto& e : ab.ab_entries) {
      if (!kmr_common::config::is_legacy_address_book(e)) continue;
      for (const auto& p : e.peers) {
        if (p.id != peer_id) continue;
        if (auto b = kmr_common::config::base64_decode(p.hash)) {
          out = SecretBytes(*b);
          sodium_memzero(b->data(), b->size());
        }
        break;
      }
      break;
    }
  }
  for (auto& e : ab.ab_entries) {
    for (auto& p : e.peers) wipe_text(p.hash);
  }
  return out;
}

}  // namespace

SecretBytes login_value(std::span<const uint8_t> first, std::string_view challenge) {
  // An empty first stage has nothing to prove: its hash would tell the peer no more than the challenge.
  if (first.empty()) return {};
  return SecretBytes(protocol::password_answer_from_hash(first, challenge).span());
}

asio::awaitable<kmr_common::Status> send_login_request(SessionInterface& s, std::string os_username,
                                                       std::string os_password, SecretBytes value,
                                                       PeerSender& peer) {
  kmr::Message m;
  {
    auto& sh = s.login_config();
    std::shared_lock g(sh.mu);
    m = sh.lc.create_login_msg(std::move(os_username), std::move(os_password), value.span());
  }
  value.wipe();
  auto& lr = m.mut_login_request();
  {
    auto& sh = s.login_config();
    std::unique_lock g(sh.mu);
    auto& state = sh.lc.trusted_state;
    if (state) {
      state->host_supports_v2 = state->remember_requested = state->hardware_id_sent = false;
      lr.trusted_device_v2_supported = true;
      state->hardware_id_sent = !lr.hwid.empty();
    }
    protocol::wipe_bytes(lr.trusted_device_v2_token);
    // Without a password there is nothing for a token to stand beside.
    if (state && !lr.password.empty()) {
      auto token = trusted_devices::trusted_devices_client_decrypt(*state);
      if (!token.ok()) {
        state.reset();
        lr.trusted_device_v2_supported = false;
        trusted_devices::warn_credential_unavailable(token.error());
      } else if (*token) {
        lr.trusted_device_v2_token = kmr_common::Bytes((*token)->span());
      }
    }
  }
  const bool credentials =
      lr.os_login.has() && (!lr.os_login.get().username.empty() || !lr.os_login.get().password.empty());
  if (credentials && !peer.keyed()) {
    wipe_login_secrets(lr);
    co_return kmr_common::make_error(std::string(kCredentialsNeedKeyText));
  }
  auto st = co_await peer.send(m);
  wipe_login_secrets(lr);
  co_return st;
}

asio::awaitable<bool> handle_password_challenge(SessionInterface& s, std::string preset_password, kmr::Hash hash,
                                                PeerSender& peer) {
  protocol::SecretText preset(std::move(preset_password));
  auto& sh = s.login_config();
  std::optional<std::string> uuid;
  std::string peer_id;
  LoginHooks hooks;
  {
    std::unique_lock g(sh.mu);
    sh.lc.login_hash = hash;
    uuid = std::move(sh.lc.switch_uuid);
    sh.lc.switch_uuid.reset();
    peer_id = sh.lc.peer_id;
    hooks = sh.lc.hooks;
  }

  if (uuid) {
    if (auto parsed = ipc::parse_uuid(*uuid)) {
      bool trusted = false;
      if (hooks.consume_switch_uuid) {
        trusted = co_await hooks.consume_switch_uuid(peer_id, *uuid);
      } else {
        trusted = co_await check_switch_sides_uuid(peer_id, *parsed, ipc::SwitchSidesUuidOp::kConsume);
      }
      if (trusted) {
        kmr::SwitchSidesResponse r;
        r.uuid = kmr_common::Bytes(parsed->data(), parsed->size());
        {
          std::unique_lock g(sh.mu);
          sh.lc.switched_sides = true;
          r.lr.set(std::move(sh.lc.create_login_msg("", "", {}).mut_login_request()));
          sh.lc.password_source = PasswordSource::undefined();
        }
        kmr::Message m;
        m.set_switch_sides_response(std::move(r));
        log_ignored(co_await peer.send(m), "switch sides response", __LINE__);
        co_return true;
      }
      KMR_LOG_WARN(logger, "Ignored untrusted switch_uuid");
    }
  }

  if (kmr_common::config::is_incoming_only()) {
    s.msgbox("error", "Connection Error", "Incoming only mode", "");
    kmr::Misc misc;
    misc.set_close_reason(std::string(kIncomingOnlyCloseReason));
    kmr::Message m;
    m.set_misc(std::move(misc));
    log_ignored(co_await peer.send(m), "incoming-only close reason", __LINE__);
    co_return false;
  }

  bool terminal_wait = false;
  bool request_approval = false;
  bool have_password = false;
  SecretBytes value;
  {
    std::unique_lock g(sh.mu);
    auto& lc = sh.lc;
    SecretBytes pw = lc.password;
    PasswordSource source = lc.password_source;
    if (pw.empty() && !preset.empty()) {
      pw = first_stage(preset.view(), hash.salt);
      source = PasswordSource::undefined();
    }
    // A shared address-book password is the one its owner meant for this peer.
    if (auto shared = std::move(lc.shared_ab_password)) {
      lc.shared_ab_password.reset();
      if (!shared->empty()) {
        pw = first_stage(shared->view(), hash.salt);
        source = PasswordSource::shared(std::string(shared->view()));
      }
    }
    if (pw.empty() && !lc.peer_config.password.empty()) {
      pw = SecretBytes(lc.peer_config.password);
      source = PasswordSource::undefined();
    }
    if (pw.empty()) {
      pw = personal_ab_hash(lc.peer_id);
      if (!pw.empty()) source = PasswordSource::personal(pw.span());
    }
    if (pw.empty()) {
      protocol::SecretText fallback(common::get_builtin_setting("default-connect-password"));
      if (!fallback.empty()) {
        pw = first_stage(fallback.view(), hash.salt);
        source = PasswordSource::shared(std::string(fallback.view()));
      }
    }
    lc.password = pw;
    lc.password_source = std::move(source);
    have_password = !pw.empty();
    request_approval = lc.request_approval;
    terminal_wait = lc.terminal_admin && lc.conn_type == kmr::ConnType::TERMINAL;
    if (!terminal_wait) value = login_value(pw.span(), hash.challenge);
  }

  if (terminal_wait) {
    std::string_view type = request_approval ? "terminal-admin-login-request-approval"
                            : have_password  ? "terminal-admin-login"
                                             : "terminal-admin-login-password";
    s.msgbox(type, "", "", "");
    co_return true;
  }
  if (request_approval) {
    s.msgbox("wait-remote-accept-nook", "Prompt", kWaitAcceptText, "");
  } else if (!have_password) {
    s.msgbox("input-password", "Password Required", "", "");
  }
  auto st = co_await send_login_request(s, "", "", std::move(value), peer);
  if (!st.ok()) {
    s.msgbox("error", "Error", st.error(), "");
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> send_login(SessionInterface& s, std::string os_username, std::string os_password,
                                 std::string password, bool remember, PeerSender& peer) {
  protocol::SecretText typed(std::move(password));
  SecretBytes value;
  {
    auto& sh = s.login_config();
    std::unique_lock g(sh.mu);
    auto& lc = sh.lc;
    SecretBytes first;
    if (!typed.empty()) {
      lc.password_source = PasswordSource::undefined();
      first = first_stage(typed.view(), lc.login_hash.salt);
      lc.remember_password = remember;
    } else {
      first = lc.password;
      if (first.empty() && !lc.peer_config.password.empty()) {
        first = SecretBytes(lc.peer_config.password);
        lc.password_source = PasswordSource::undefined();
      }
    }
    lc.password = first;
    value = login_value(first.span(), lc.login_hash.challenge);
  }
  typed.wipe();
  auto st = co_await send_login_request(s, std::move(os_username), std::move(os_password), std::move(value), peer);
  if (!st.ok()) s.msgbox("error", "Error", st.error(), "");
}

void prepare_trusted_device_attempt(SessionInterface& s, const std::optional<std::array<uint8_t, 32>>& host_key,
                                    bool keyed) {
  auto& sh = s.login_config();
  std::unique_lock g(sh.mu);
  std::vector<std::string> servers;
  if (sh.lc.server_override && !sh.lc.server_override->server.empty()) {
    servers.push_back(sh.lc.server_override->server);
  } else {
    servers = kmr_common::config::Config::get_rendezvous_servers();
  }
  sh.lc.trusted_state = trusted_devices::trusted_devices_client_issuer(sh.lc.peer_id, std::move(servers), keyed, host_key);
}

void note_two_factor_answer(SessionInterface& s, const kmr::Auth2FA& answer) {
  auto& sh = s.login_config();
  std::unique_lock g(sh.mu);
  if (sh.lc.trusted_state) sh.lc.trusted_state->remember_requested = answer.trust_this_device;
}

void on_login_response_trusted_device(SessionInterface& s, const kmr::LoginResponse& r) {
  auto& sh = s.login_config();
  std::optional<trusted_devices::TrustedDeviceClientState> state;
  {
    std::unique_lock g(sh.mu);
    if (sh.lc.trusted_state) sh.lc.trusted_state->host_supports_v2 = r.trusted_device_v2_supported;
    state = sh.lc.trusted_state;
  }
  auto set_flag = [&sh](bool on) {
    std::unique_lock g(sh.mu);
    sh.lc.enable_trusted_devices = on;
  };
  if (!state) return set_flag(false);
  if (r.has_error() || !r.has_peer_info()) return set_flag(state->host_supports_v2);
  const auto& token = r.trusted_device_v2_token;
  kmr_common::Status st = kmr_common::ok_status();
  if (state->remember_requested && token.empty()) {
    st = kmr_common::make_error(std::string(trusted_devices::kNotRemembered));
  } else if (!state->remember_requested && !token.empty() &&
             !(state->hardware_id_sent && r.trusted_device_v2_supported)) {
    st = kmr_common::make_error(std::string(trusted_devices::kUnsolicited));
  } else if (token.empty()) {
    return set_flag(state->host_supports_v2);
  } else {
    const auto& pi = r.peer_info();
    st = trusted_devices::trusted_devices_client_store(*state, token.span(), pi.username, pi.hostname, pi.platform);
  }
  if (st.ok()) return set_flag(state->host_supports_v2);
  trusted_devices::log_storage_error(st.error());
  s.msgbox("custom-error-trusted-device", "Error", "Trusted-device storage: " + st.error(), "");
  set_flag(false);
}

void LoginConfigHandler::save_password_on_login(const kmr::PeerInfo& pi) {
  if (!pi.version.empty()) peer_version = kmr_common::get_version_number(pi.version);
  peer_features.reset();
  if (pi.features.has()) peer_features = pi.features.get();

  auto c = PeerConfig::load(peer_id);
  c.info.username = pi.username;
  c.info.hostname = pi.hostname;
  c.info.platform = pi.platform;

  const bool shared = PasswordSource::is_shared_ab(password_source, password.span(), login_hash);
  const bool personal = password_source.is_personal_ab_of(password.span());
  if (!request_approval) {
    auto current = [&] { return std::vector<uint8_t>(password.span().begin(), password.span().end()); };
    if (remember_password) {
      if (!password.empty() && !(SecretBytes(c.password) == password) && !shared) {
        c.password = current();
        KMR_LOG_DEBUG(logger, "remember password of {}", peer_id);
      }
    } else if (personal) {
      c.password = current();
      KMR_LOG_DEBUG(logger, "save ab password of {} to recent", peer_id);
    } else if (!c.password.empty()) {
      sodium_memzero(c.password.data(), c.password.size());
      c.password.clear();
      KMR_LOG_DEBUG(logger, "remove password of {}", peer_id);
    }
  }
  if (server_override && server_override->server != kPublicServerName) {
    c.options["other-server-key"] = server_override->key;
  }
  if (relay_forced) c.options["force-always-relay"] = "Y";

  if (!request_approval && !c.password.empty() && !shared && !personal && hooks.push_global_event) {
    protocol::SecretText b64(kmr_common::config::base64_encode(c.password));
    nlohmann::json ev{{"name", session_events::sync_peer_hash_password_to_personal_ab}, {"id", peer_id}, {"hash", b64.view()}};
    std::optional<protocol::SecretText> text;
    try {
      text.emplace(ev.dump());
    } catch (const nlohmann::json::exception&) {
      // An id that is not UTF-8 cannot be named in the event.
    }
    wipe_text(ev["hash"].get_ref<std::string&>());
    if (text) hooks.push_global_event("main", std::string(text->view()));
  }

  const auto mode = protocol::keyboard_mode_from_str(c.keyboard_mode);
  if (c.keyboard_mode.empty()) {
    c.keyboard_mode = common::is_keyboard_mode_supported(kmr::KeyboardMode::Map, peer_version, pi.platform)
                          ? "map"
                          : "legacy";
  } else {
    const auto modes = common::get_supported_keyboard_modes(peer_version, pi.platform);
    const auto m = mode.value_or(kmr::KeyboardMode::Legacy);
    if (std::find(modes.begin(), modes.end(), m) == modes.end()) c.keyboard_mode = "legacy";
  }

  store_config(std::move(c));
  peer_encoding = pi.encoding.has() ? pi.encoding.get() : kmr::SupportedEncoding();
  KMR_LOG_INFO(logger, "peer info supported_encoding:{}", peer_encoding.debug_string());
}

}  // namespace marivolte::client
