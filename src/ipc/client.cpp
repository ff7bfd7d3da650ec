#include "ipc/client.hpp"

#include "kmr_common/base/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/process.hpp"
#include "common/translate.hpp"
#include "ipc/auth.hpp"
#include "ipc/handler.hpp"
#include "ipc/running_servers.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/trusted_device_settings.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "platform_base/console.hpp"

namespace marivolte::ipc {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
using cfg::Config;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::ipc"};

constexpr uint64_t kTimeout = 1000;

std::string trimmed(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::mutex g_hooks_mu;
ClientHooks g_hooks;

ClientHooks hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

// Runs on every path out of a proxy or option change.
struct Ipv6Retest {
  bool was_allowed = is_direct_udp_allowed();
  ~Ipv6Retest() {
    if (auto h = hooks(); h.test_ipv6_if_allowed) h.test_ipv6_if_allowed(was_allowed);
  }
};

}  // namespace

void set_client_hooks(ClientHooks h) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(h);
}

bool is_direct_udp_allowed() { return !Config::has_proxy() && !cfg::use_websocket(); }

asio::awaitable<Status> send_data(Data d) {
  KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect(kTimeout, ""));
  if (::geteuid() != 0 && marivolte::common::is_installed()) co_return co_await check_main_ipc_status(c, d, kTimeout);
  co_return co_await c.send(d);
}

asio::awaitable<Result<std::optional<std::string>>> get_config_async(std::string name, uint64_t timeout_ms) {
  KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect(timeout_ms, ""));
  const Data request{data::Config{name, std::nullopt}};
  KMR_CO_TRY(co_await c.send(request));
  auto r = co_await c.next_timeout(timeout_ms);
  if (!r.ok()) {
    if (r.error() == kResetByPeer) co_return std::optional<std::string>();
    co_return kmr_common::Error{r.error()};
  }
  std::optional<std::string> value;
  const data::Config* item = *r ? std::get_if<data::Config>(&**r) : nullptr;
  if (item && item->name == name) value = item->value;
  co_return value;
}

Result<std::optional<std::string>> get_config(const std::string& name) {
  return block_on(get_config_async(name, kTimeout));
}

asio::awaitable<Status> set_config_async(std::string name, std::string value) {
  KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect(kTimeout, ""));
  Data change{data::Config{name, value}};
  if (::geteuid() != 0 && marivolte::common::is_installed())
    KMR_CO_TRY(co_await check_main_ipc_status(c, change, kTimeout));
  else
    KMR_CO_TRY(co_await c.send(change));
  const Data msg1_{data::Config{name, std::nullopt}};
  KMR_CO_TRY(co_await c.send(msg1_));
  const std::string unconfirmed = "The host did not confirm the change of " + name;
  // permanent-password answers the change itself; everything else answers only the read.
  while (true) {
    auto r = co_await c.next_timeout(kTimeout);
    if (!r.ok()) co_return make_error(unconfirmed + ": " + r.error());
    if (!*r) co_return make_error(unconfirmed);
    if (auto* e = std::get_if<data::SecurityConfigError>(&**r)) co_return make_error(e->value);
    auto* item = std::get_if<data::Config>(&**r);
    if (!item || item->name != name) co_return make_error(unconfirmed);
    if (name == "permanent-password") {
      if (item->value && trimmed(*item->value) == "Y") co_return ok_status();
      co_return make_error(unconfirmed);
    }
    // Items whose stored form is what was sent must read back the same.
    if ((name == "id" || name == "salt" || name == "unlock-pin") && item->value != value)
      co_return make_error(unconfirmed);
    co_return ok_status();
  }
}

Status set_config(const std::string& name, const std::string& value) { return block_on(set_config_async(name, value)); }

asio::awaitable<Result<OptionMap>> fetch_options_async() {
  KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect(kTimeout, ""));
  const Data ask{data::Options{}};
  KMR_CO_TRY(co_await c.send(ask));
  KMR_CO_TRY_ASSIGN(std::optional<Data> answer, co_await c.next_timeout(kTimeout));
  auto* o = answer ? std::get_if<data::Options>(&*answer) : nullptr;
  if (!o || !o->value) co_return make_error("The host did not send its options");
  Config::set_options(*o->value);
  co_return std::move(*o->value);
}

Result<OptionMap> fetch_options() { return block_on(fetch_options_async()); }

asio::awaitable<OptionMap> get_options_async() {
  auto r = co_await fetch_options_async();
  if (r.ok()) co_return std::move(*r);
  // A read may show the local copy; it says so, and no write builds on it.
  KMR_LOG_DEBUG(logger, "options of the host unavailable ({}), the local options answer", r.error());
  co_return Config::get_options();
}

OptionMap get_options() { return block_on(get_options_async()); }

asio::awaitable<Status> set_options_confirmed(OptionMap options) {
  options.erase("reg_recovery");
  const Ipv6Retest retest;
  const bool auth = kmr_common::config::auth_settings_changed(options);
  auto c = co_await connect(kTimeout, "");
  if (!c.ok()) {
    if (auth) co_return make_error("The host is unavailable; authentication settings were not changed");
    Config::set_options_keeping(options, {"reg_recovery"});
    co_return ok_status();
  }
  const Data msg3_{data::Options{options}};
  KMR_CO_TRY(co_await c->send(msg3_));
  auto r = co_await c->next_timeout(kTimeout);
  if (r.ok() && *r) {
    if (auto* o = std::get_if<data::Options>(&**r); o && !o->value) {
      Config::set_options(options);
      co_return ok_status();
    }
    if (auto* e = std::get_if<data::SecurityConfigError>(&**r)) co_return make_error(e->value);
  }
  if (auth) {
    if (!r.ok()) co_return kmr_common::Error{r.error()};
    co_return make_error("The host did not confirm the configuration update");
  }
  Config::set_options(options);
  co_return ok_status();
}

Status set_options(const OptionMap& options) { return block_on(set_options_confirmed(options)); }

Status set_option(const std::string& key, const std::string& value) {
  // Built on the host's own map only: a map built on the local copy would
  // overwrite whatever another process stored at the host since.
  auto m = fetch_options();
  if (!m.ok()) return make_error("The host is unavailable; the option was not changed: " + m.error());
  if (value.empty()) m->erase(key);
  else (*m)[key] = value;
  return set_options(*m);
}

std::string get_id() {
  auto id = get_config("id");
  if (!id.ok() || !*id || (*id)->empty()) return Config::get_id();
  if (auto salt = get_config("salt"); salt.ok() && *salt) Config::set_salt(**salt);
  const std::string server_id = **id;
  if (server_id != Config::get_id()) {
    Config::set_key_confirmed(false);
    (void)Config::set_id(server_id);
  }
  return server_id;
}

bool is_permanent_password_set() {
  auto r = get_config("permanent-password-set");
  if (!r.ok() || !*r) {
    KMR_LOG_WARN(logger, "Failed to query permanent password state from daemon");
    return false;
  }
  return trimmed(**r) == "Y";
}

namespace {

asio::awaitable<Status> sync_permanent_password_storage_async() {
  KMR_CO_TRY_ASSIGN(std::optional<std::string> v, co_await get_config_async("permanent-password-storage-and-salt",
                                                                            kTimeout));
  if (!v) co_return ok_status();
  const size_t nl = v->find('\n');
  if (nl == std::string::npos) co_return make_error("Invalid permanent-password-storage-and-salt payload");
  KMR_CO_TRY(Config::set_permanent_password_storage(v->substr(0, nl), v->substr(nl + 1)));
  co_return ok_status();
}

}  // namespace

Status sync_permanent_password_storage() { return block_on(sync_permanent_password_storage_async()); }

asio::awaitable<Result<bool>> set_permanent_password_with_result_async(std::string password) {
  bool accepted = false;
  {
    KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect(kTimeout, ""));
    const Data change{data::Config{"permanent-password", std::move(password)}};
    KMR_CO_TRY(co_await c.send(change));
    KMR_CO_TRY_ASSIGN(std::optional<Data> answer, co_await c.next_timeout(kTimeout));
    const auto* item = answer ? std::get_if<data::Config>(&*answer) : nullptr;
    accepted = item && item->name == "permanent-password" && item->value && trimmed(*item->value) == "Y";
  }  // closed first: the refresh opens a connection of its own
  if (!accepted) co_return false;
  if (auto s = co_await sync_permanent_password_storage_async(); !s.ok())
    KMR_LOG_WARN(logger, "Failed to sync permanent password storage from daemon: {}", s.error());
  co_return true;
}

Result<bool> set_permanent_password_with_result(const std::string& password) {
  return block_on(set_permanent_password_with_result_async(password));
}

Status set_permanent_password(const std::string& password) {
  if (cfg::is_disable_change_permanent_password()) return make_error("Changing permanent password is disabled");
  KMR_TRY_ASSIGN(bool changed, set_permanent_password_with_result(password));
  if (!changed) return make_error("Changing permanent password was rejected by daemon");
  return ok_status();
}

Status set_unlock_pin(const std::string& pin, bool translate) {
  const std::string p = trimmed(pin);
  const size_t n = kmr_common::utf8_length(p);
  if (!p.empty() && n < 4) {
    if (translate) return make_error(marivolte::common::translate_sys_locale("Requires at least {4} characters"));
    return make_error("Requires at least 4 characters");
  }
  if (n > 128) return make_error("No more than 128 characters");
  KMR_TRY(Config::set_unlock_pin(p));
  return set_config("unlock-pin", p);
}

asio::awaitable<Result<std::string>> manage_trusted_devices(TrustedDeviceManagementOp op) {
  KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect(kTimeout, ""));
  const bool list = std::holds_alternative<Unit<"List">>(op);
  const Data msg5_{data::TrustedDeviceManagement{std::move(op)}};
  KMR_CO_TRY(co_await c.send(msg5_));
  auto r = co_await c.next_timeout(kTimeout);
  if (!r.ok() && r.error() != kResetByPeer) co_return kmr_common::Error{r.error()};
  auto* resp = r.ok() && *r ? std::get_if<data::TrustedDeviceResponse>(&**r) : nullptr;
  if (!resp) co_return make_error("The host did not confirm the trusted-device operation");
  if (auto* e = std::get_if<1>(&resp->value)) co_return make_error(e->value);
  const auto& outcome = std::get<0>(resp->value).value;
  if (list) {
    if (auto* d = std::get_if<1>(&outcome)) co_return d->value;
  } else if (std::holds_alternative<Unit<"Done">>(outcome)) {
    co_return std::string();
  }
  co_return make_error("Invalid trusted-device management response");
}

asio::awaitable<int32_t> get_nat_type(uint64_t timeout_ms) {
  auto c = co_await connect(timeout_ms, "");
  const Data msg6_{data::NatType{}};
  if (c.ok() && (co_await c->send(msg6_)).ok()) {
    auto r = co_await c->next_timeout(timeout_ms);
    if (r.ok() && *r)
      if (auto* n = std::get_if<data::NatType>(&**r); n && n->value) {
        Config::set_nat_type(*n->value);
        co_return *n->value;
      }
  }
  co_return Config::get_nat_type();
}

asio::awaitable<std::optional<cfg::Socks5Server>> get_socks_async() {
  auto c = co_await connect(kTimeout, "");
  const Data msg7_{data::Socks{}};
  if (c.ok() && (co_await c->send(msg7_)).ok()) {
    auto r = co_await c->next_timeout(kTimeout);
    if (r.ok() && *r)
      if (auto* s = std::get_if<data::Socks>(&**r)) {
        (void)Config::set_socks(s->value);
        co_return std::move(s->value);
      }
  }
  co_return Config::get_socks();
}

std::optional<cfg::Socks5Server> get_socks() { return block_on(get_socks_async()); }

asio::awaitable<Status> set_socks_async(cfg::Socks5Server socks) {
  const Ipv6Retest retest;
  // The local copy changes also when the server cannot be told.
  (void)Config::set_socks(socks.proxy.empty() ? std::nullopt : std::optional<cfg::Socks5Server>(socks));
  Data msg{data::Socks{std::move(socks)}};
  co_return co_await send_data(std::move(msg));
}

Status set_socks(const cfg::Socks5Server& socks) { return block_on(set_socks_async(socks)); }

asio::awaitable<SocksWsSettings> get_socks_ws_async() {
  auto c = co_await connect(kTimeout, "");
  const Data ask{data::SocksWs{}};
  if (c.ok() && (co_await c->send(ask)).ok()) {
    auto r = co_await c->next_timeout(kTimeout);
    if (r.ok() && *r)
      if (auto* sw = std::get_if<data::SocksWs>(&**r); sw && sw->value) {
        (void)Config::set_socks((*sw->value)->socks);
        Config::set_option("allow-websocket", (*sw->value)->allow_websocket);
        co_return SocksWsSettings{std::move((*sw->value)->socks), std::move((*sw->value)->allow_websocket)};
      }
  }
  co_return SocksWsSettings{Config::get_socks(), Config::get_option("allow-websocket")};
}

SocksWsSettings get_socks_ws() { return block_on(get_socks_ws_async()); }

asio::awaitable<Status> send_url_scheme_async(std::string url) {
  KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect(kTimeout, "_url"));
  const Data msg9_{data::UrlLink{std::move(url)}};
  co_return co_await c.send(msg9_);
}

Status send_url_scheme(const std::string& url) { return block_on(send_url_scheme_async(url)); }

asio::awaitable<Status> get_dadodur_config_async() {
  const auto h = hooks();
  if (!h.dadodur_enabled || !h.dadodur_enabled()) co_return ok_status();
  if (h.dadodur_is_config_set && h.dadodur_is_config_set()) co_return ok_status();
  constexpr uint64_t kShort = 50;  // the UI asks while it starts; a busy server is asked again later
  KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect(kShort, ""));
  const Data ask{data::DaDodurConfig{}};
  KMR_CO_TRY(co_await c.send(ask));
  KMR_CO_TRY_ASSIGN(std::optional<Data> answer, co_await c.next_timeout(kShort));
  const auto* config = answer ? std::get_if<data::DaDodurConfig>(&*answer) : nullptr;
  if (!config) co_return make_error("failed to get dadodur config");
  if (!config->value) co_return make_error("dadodur config is none");
  if (h.dadodur_set_config) h.dadodur_set_config(*config->value);
  co_return ok_status();
}

Status get_dadodur_config() { return block_on(get_dadodur_config_async()); }

bool dadodur_config_needed() {
  const auto h = hooks();
  return h.dadodur_enabled && h.dadodur_enabled() && !(h.dadodur_is_config_set && h.dadodur_is_config_set());
}

namespace {

// One delivery attempt of the check child.
asio::awaitable<Status> deliver_dadodur_config(IpcConnection& c, const std::string& text, bool installed) {
  const Data config{data::DaDodurConfig{text}};
  KMR_CO_TRY(co_await c.send(config));
  if (!installed) co_return ok_status();
  // The server answers a text with nothing; asking back shows what it holds
  // now. Only our own text counts: a configuration held from before means
  // ours was refused. The server writes what it holds in the form the check
  // writes, so the texts compare as they are.
  const Data ask{data::DaDodurConfig{}};
  KMR_CO_TRY(co_await c.send(ask));
  KMR_CO_TRY_ASSIGN(std::optional<Data> answer, co_await c.next_timeout(kTimeout));
  const auto* held = answer ? std::get_if<data::DaDodurConfig>(&*answer) : nullptr;
  if (!held || !held->value || *held->value != text)
    co_return make_error("Host did not confirm the hardware codec configuration");
  co_return ok_status();
}

}  // namespace

asio::awaitable<bool> send_dadodur_config_async(DadodurProbe probe, kmr_common::Timers& timers) {
  constexpr int kAttempts = 5;
  const bool installed = marivolte::common::is_installed();
  const std::string text = probe ? probe(installed) : std::string();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto c = co_await connect(kTimeout, "");
    if (!c.ok()) {
      KMR_LOG_ERROR(logger, "connect failed: {}", c.error());
    } else if (auto sent = co_await deliver_dadodur_config(*c, text, installed); !sent.ok()) {
      KMR_LOG_ERROR(logger, "send failed: {}", sent.error());
    } else {
      KMR_LOG_INFO(logger, "send ok");
      co_return true;
    }
    if (attempt < kAttempts) co_await timers.wait(1000);
  }
  co_return false;
}

bool send_dadodur_config(const DadodurProbe& probe) { return block_on(send_dadodur_config_async(probe)); }

// The users with a login session as logind lists them, the console user and root.
static std::vector<uint32_t> login_session_uids() {
  std::vector<uint32_t> uids{0};  // root's server, at the login window or beside the users'
  for (const auto& s : platform::login_sessions()) uids.push_back(s.uid);
  if (const auto console = platform::console_uid()) uids.push_back(*console);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

asio::awaitable<Result<bool>> query_user_active_connections() {
  const auto h = hooks();
  // Only users who are logged in can be connected to; a socket folder
  // anyone can leave in /tmp names no one to ask.
  const std::vector<uint32_t> uids = h.server_uids ? h.server_uids() : login_session_uids();
  for (uint32_t uid : uids) {
    const std::string who = " for uid " + std::to_string(uid);
    auto running = co_await connect_running_server(uid);
    if (!running.ok()) co_return make_error("IPC connection failed" + who + ": " + running.error());
    if (!*running) continue;
    auto& c = **running;
    const auto peer = c.peer();
    // Anything else listening there is no server of that user's: it has no
    // connection at stake and must not hold the update back.
    if (!marivolte::common::is_installed_peer(peer.uid.has_value(), uid, peer.pid.has_value(), peer.pid.value_or(0),
                                              peer.uid.value_or(0))) {
      KMR_LOG_INFO(logger, "[root-update] the listener{} is not that user's installed server; no server", who);
      continue;
    }
    const Data ask{data::HasNoActiveConns{}};
    if (auto sent = co_await c.send(ask); !sent.ok()) co_return make_error("IPC send failed" + who + ": " + sent.error());
    auto answer = co_await c.next_timeout(kTimeout);
    // A server that cannot answer (stopped, hung) serves no one meanwhile;
    // waiting for it would let its user defer the update for ever.
    if (!answer.ok() || !*answer) {
      KMR_LOG_INFO(logger, "[root-update] the server{} did not answer ({}); no server", who,
                   answer.ok() ? std::string("closed") : answer.error());
      continue;
    }
    const auto* idle = std::get_if<data::HasNoActiveConns>(&**answer);
    if (!idle || !idle->value) co_return make_error("unexpected active-connection IPC response" + who);
    if (!*idle->value) co_return false;
  }
  co_return true;
}

Status notify_deployed() { return block_on(send_data(Data{data::Deployed{}})); }
Status check_dadodur() { return block_on(send_data(Data{data::CheckDadodur{}})); }
Status set_controlling_session_count(uint64_t count) {
  return block_on(send_data(Data{data::ControllingSessionCount{count}}));
}

}  // namespace marivolte::ipc
