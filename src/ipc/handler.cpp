#include "ipc/handler.hpp"

#include <sodium.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

#include "common/custom_client.hpp"
#include "common/device_info.hpp"
#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "ipc/auth.hpp"
#include "ipc/client.hpp"
#include "ipc/copy_owner.hpp"
#include "ipc/ipc_fs.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/password_ops.hpp"
#include "kmr_common/config/permanent_password.hpp"
#include "kmr_common/config/temporary_password.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "kmr_common/transport/util.hpp"

namespace marivolte::ipc {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;
using cfg::Config;

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::ipc"};

std::mutex g_hooks_mu;
ServerHooks g_hooks;

ServerHooks hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

// File and trusted-device work runs inline on the listener's thread for now:
// handing it to a pool from a coroutine corrupted the heap under GCC 12.
template <class F>
auto run_blocking(F& job) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return job();
}

asio::awaitable<void> reply(IpcConnection& c, const Data& d) {
  auto r = co_await c.send(d);
  if (!r.ok()) KMR_LOG_DEBUG(logger, "{}, vuzadozedid::ipc:{}:{}", r.error(), __FILE__, __LINE__);
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

std::optional<std::string> read_config_item(const std::string& name) {
  if (name == "id") return Config::get_id();
  if (name == "salt") return Config::get_salt();
  if (name == "hide_cm") {
    auto h = hooks();
    const bool accepted = h.is_sysinfo_accepted && h.is_sysinfo_accepted();
    if (!accepted && !marivolte::common::is_custom_app_name()) return std::nullopt;
    return cfg::password_security::hide_cm() ? "true" : "false";
  }
  if (name == "unlock-pin") return Config::get_unlock_pin();
  if (name == "fingerprint") {
    if (!Config::get_key_confirmed()) return std::nullopt;
    auto pair = Config::get_key_pair();
    return marivolte::common::key_fingerprint(kmr_common::Bytes(std::span<const uint8_t>(pair.public_key)));
  }
  if (name == "nothing-to-capture") {
    auto h = hooks();
    return h.nothing_to_capture && h.nothing_to_capture() ? "Y" : "N";
  }
  if (name == "voice-call-input") {
    auto h = hooks();
    return h.voice_call_input ? h.voice_call_input() : std::nullopt;
  }
  if (name == "rendezvous_server")
    return Config::get_rendezvous_server() + "," + join(Config::get_rendezvous_servers());
  if (name == "rendezvous_servers") return join(Config::get_rendezvous_servers());
  if (name == "temporary-password") return cfg::password_security::temporary_password();
  if (name == "permanent-password-set") return Config::is_permanent_password_set() ? "Y" : "N";
  if (name == "permanent-password-is-preset") return Config::is_permanent_password_preset() ? "Y" : "N";
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = Config::get_permanent_password_storage();
    return storage + "\n" + salt;
  }
  return std::nullopt;
}

void wipe_secret(std::string_view what, uint8_t* p, size_t n) {
  if (n == 0) return;
  sodium_memzero(p, n);
  if (auto h = hooks(); h.secret_wiped) h.secret_wiped(what, std::span<const uint8_t>(p, n));
}

// Password, PIN and temporary-password texts do not outlive the request.
struct WipeOnExit {
  std::string_view what;
  std::string& text;
  bool secret;
  ~WipeOnExit() {
    if (secret) wipe_secret(what, reinterpret_cast<uint8_t*>(text.data()), text.size());
  }
};

// `value` is the request's own text, wiped in place: a moved-from short
// string would keep its bytes behind.
asio::awaitable<void> change_config_item(const std::string& name, std::string& value, IpcConnection& c) {
  const WipeOnExit wipe{name, value,
                        name == "permanent-password" || name == "unlock-pin" || name == "temporary-password"};
  if (name == "id") {
    if (value.empty()) {
      KMR_LOG_WARN(logger, "Ignoring empty id write over IPC");
      co_return;
    }
    // A refused id leaves the key confirmation as it was.
    if (auto r = Config::set_id(value); !r.ok()) {
      const Data out_ = Data{data::SecurityConfigError{r.error()}};
      co_await reply(c, out_);
      co_return;
    }
    Config::set_key_confirmed(false);
  } else if (name == "salt") {
    auto job = [value]() -> Status {
      if (value != Config::get_permanent_password_storage().second) KMR_TRY(cfg::trusted_devices_readable());
      return cfg::set_salt_revoking_trusted_devices(value);
    };
    Status r = co_await run_blocking(job);
    if (!r.ok()) {
      {
      const Data out_ = Data{data::SecurityConfigError{r.error()}};
      co_await reply(c, out_);
    }
      co_return;
    }
  } else if (name == "unlock-pin") {
    (void)Config::set_unlock_pin(value);
  } else if (name == "voice-call-input") {
    if (auto h = hooks(); h.set_voice_call_input) h.set_voice_call_input(value);
  } else if (name == "temporary-password") {
    cfg::password_security::update_temporary_password();
  } else if (name == "permanent-password") {
    bool changed = false;
    if (cfg::is_disable_change_permanent_password()) {
      KMR_LOG_WARN(logger, "Changing permanent password is disabled");
    } else {
      const bool would_change = cfg::would_change_permanent_password(value);
      auto job = [&value, would_change, change = hooks().change_permanent_password]() -> Result<bool> {
        if (would_change) KMR_TRY(cfg::trusted_devices_readable());
        if (change) return change(value);
        return Config::set_permanent_password(value);
      };
      Result<bool> r = co_await run_blocking(job);
      if (r.ok()) changed = *r;
      else KMR_LOG_ERROR(logger, "Password change rejected: {}", r.error());
    }
    {
      const Data out_ = Data{data::Config{name, std::string(changed ? "Y" : "N")}};
      co_await reply(c, out_);
    }
    if (!changed) co_return;
  } else {
    co_return;
  }
  KMR_LOG_INFO(logger, "{} updated", name);
}

asio::awaitable<void> apply_options(std::map<std::string, std::string> map, IpcConnection& c) {
  auto guard = marivolte::common::OptionSnapshot::take();
  const bool udp = is_direct_udp_allowed();
  auto h = hooks();
  map.erase("reg_recovery");
  // Switched whether or not the map is accepted.
  if (auto it = map.find("privacy-mode-impl-key"); it != map.end() && h.switch_privacy_mode_impl)
    h.switch_privacy_mode_impl(it->second);
  auto job = [map, apply = h.apply_options]() -> Status {
    if (apply) return apply(map);
    Config::set_options_keeping(map, {"reg_recovery"});
    return ok_status();
  };
  Status r = co_await run_blocking(job);
  if (r.ok()) {
      const Data out_ = Data{data::Options{}};
      co_await reply(c, out_);
    }
  else {
      const Data out_ = Data{data::SecurityConfigError{r.error()}};
      co_await reply(c, out_);
    }
  if (h.test_ipv6_if_allowed) h.test_ipv6_if_allowed(udp);
  if (h.release_restart_guard) h.release_restart_guard(guard);
}

asio::awaitable<void> sync_config(data::SyncConfig req, IpcConnection& c) {
  // Root's copy is guarded by whose it is; a user's server syncs with itself.
  const auto uid = peer_uid(c);
  const bool root_copy = ::geteuid() == 0;
  const std::optional<uint32_t> user = root_copy && uid && *uid != 0 ? uid : std::nullopt;
  if (root_copy && !uid) {
    const Data refusal{data::SecurityConfigError{"Missing sync client UID"}};
    co_await reply(c, refusal);
    co_return;
  }
  if (!req.value) {
    auto job = [user]() -> Result<cfg::SyncPair> {
      auto held = copy_owner::lock();
      Config main = Config::get();
      if (user) KMR_TRY(copy_owner::may_share(*user, copy_owner::read(), main));
      KMR_TRY_ASSIGN(cfg::Config2 c2, cfg::Config2::get_with_file_grants());
      c2.options.erase("reg_recovery");
      return cfg::SyncPair{std::move(main), std::move(c2)};
    };
    Result<cfg::SyncPair> pair = co_await run_blocking(job);
    const Data out = pair.ok() ? Data{data::SyncConfig{Box<cfg::SyncPair>(std::move(*pair))}}
                               : Data{data::SecurityConfigError{pair.error()}};
    // Written once and sent as written. A pair that cannot be sent (a
    // trusted-device value without a JSON form) is refused here rather than
    // failing on the wire unanswered.
    auto text = try_serialize_ipc_data(out);
    if (!text.ok()) {
      const Data refusal{data::SecurityConfigError{text.error()}};
      co_await reply(c, refusal);
      co_return;
    }
    auto sent = co_await c.send_raw(kmr_common::Bytes::from_string(*text));
    if (carries_secret(out) && !text->empty()) sodium_memzero(text->data(), text->size());
    if (!sent.ok()) KMR_LOG_DEBUG(logger, "{}, vuzadozedid::ipc:{}:{}", sent.error(), __FILE__, __LINE__);
    co_return;
  }
  // A user's own server may sync, but never into an unusable device: what root
  // would quietly repair for itself is refused from a user.
  if (!uid || *uid != 0) {
    if (auto bad = check_pair_from_user(**req.value); !bad.ok()) {
      const Data refusal{data::SecurityConfigError{bad.error()}};
      co_await reply(c, refusal);
      co_return;
    }
  }
  auto guard = marivolte::common::OptionSnapshot::take();
  auto clean = sanitize_synced_pair(std::move(**req.value));
  auto job = [clean = std::move(clean), user, root_copy]() mutable -> Status {
    auto held = copy_owner::lock();
    if (user) KMR_TRY(copy_owner::may_share(*user, copy_owner::read(), Config::get()));
    // The owner first: a pair never stands under an owner it did not come from.
    if (root_copy) KMR_TRY(copy_owner::write(user.value_or(0)));
    return cfg::apply_synced_config_pair(std::move(clean.first), std::move(clean.second));
  };
  Status r = co_await run_blocking(job);
  {
    const Data out = r.ok() ? Data{data::SyncConfig{}} : Data{data::SecurityConfigError{r.error()}};
    co_await reply(c, out);
  }
  if (auto h = hooks(); h.release_restart_guard) h.release_restart_guard(guard);
}

[[noreturn]] void close_process() {
  KMR_LOG_INFO(logger, "Receive close message");
  auto h = hooks();
  if (h.release_held_keys_at_exit) h.release_held_keys_at_exit();
  if (h.turn_off_privacy_at_close) h.turn_off_privacy_at_close();
  if (marivolte::common::is_main()) (void)remove_main_socket_if_ours();
  // Last, so the lines of the steps above are in the file too.
  kmr_common::log::finish_before_exit();
  std::_Exit(255);
}

}  // namespace

bool remove_main_socket_if_ours() {
  // The main socket normally belongs to the background server; the pid file
  // names the listener.
  const std::string path = cfg::ConfigPaths::ipc_path("");
  auto pid = ipc_fs::read_pid_file(path + ".pid");
  if (!pid || *pid != static_cast<uint32_t>(::getpid())) return false;
  return ipc_fs::remove_stale_socket("").ok();
}

std::optional<Data> answer_dadodur_config(const data::DaDodurConfig& msg,
                                          const std::function<std::optional<std::string>()>& held,
                                          const std::function<void(const std::string&)>& adopt) {
  if (msg.value) {
    if (adopt) adopt(*msg.value);
    return std::nullopt;
  }
  return Data{data::DaDodurConfig{held ? held() : std::nullopt}};
}

std::string uuid_text(const Uuid& u) {
  boost::uuids::uuid b{};
  std::copy(u.begin(), u.end(), b.begin());
  return boost::uuids::to_string(b);
}

std::optional<Uuid> parse_uuid(std::string_view t) {
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string digits(t);
  if (t.size() == 36) {
    for (size_t at : {23, 18, 13, 8}) {
      if (t[at] != '-') return std::nullopt;
      digits.erase(at, 1);
    }
  } else if (t.size() != 32) {
    return std::nullopt;
  }
  // from_hex skips spaces, colons and newlines; any of them leaves fewer than 16 bytes.
  const kmr_common::Bytes b = kmr_common::Bytes::from_hex(digits);
  if (b.size() != sizeof(Uuid)) return std::nullopt;
  Uuid u;
  std::copy_n(b.data(), u.size(), u.begin());
  return u;
}

Uuid new_uuid_v4() {
  boost::uuids::uuid b{};
  try {
    b = boost::uuids::random_generator()();
  } catch (const std::exception&) {
    std::abort();  // no secure random source: nothing here can go on safely
  }
  Uuid u;
  std::copy(b.begin(), b.end(), u.begin());
  return u;
}

void set_server_hooks(ServerHooks h) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(h);
}

bool has_no_active_connections() {
  auto h = hooks();
  const bool none_alive = h.no_alive_connections ? h.no_alive_connections() : true;
  return none_alive && CONTROLLING_SESSION_COUNT().load() == 0;
}

static bool is_synced_id_well_formed(const std::string& id) {
  if (id.find_first_not_of("0123456789") == std::string::npos) return id.size() >= 6 && id.size() <= 16;
  return kmr_common::is_valid_id(id);
}

Status check_pair_from_user(const cfg::SyncPair& pair) {
  const Config& c = pair.first;
  if (!is_synced_id_well_formed(c.id)) return make_error("Synced config carries an empty or ill-formed id");
  // The writer leaves out only an empty id (refused above) and absent grants.
  for (const std::string& name : pair.defaulted) {
    if (name != "trusted_devices" && name != "trusted_devices_v2")
      return make_error("Synced config lacks a readable `" + name + "`");
  }
  if (!c.key_pair.empty() && !c.key_pair.is_valid()) return make_error("Synced config carries an invalid key pair");
  const bool unopenable_hash = cfg::permanent_password::storage_is_hashed(c.password) &&
                               !cfg::permanent_password::decode_hash_wrapped(c.password);
  if (Config probe = c; unopenable_hash || !Config::validate_permanent_password_storage(probe).ok())
    return make_error("Synced config carries an invalid permanent password storage");
  // Our hash was made with our salt: another salt beside it locks the password out.
  if (const auto [storage, salt] = Config::get_permanent_password_storage();
      !storage.empty() && c.password == storage && cfg::permanent_password::storage_is_hashed(storage) && c.salt != salt)
    return make_error("Synced config pairs the stored password hash with another salt");
  // Stored only as a text; anything else would fail after both records were replaced.
  if (const auto& grants = pair.second.trusted_devices_v2; grants && !grants->is_string())
    return make_error("Synced config carries trusted-device grants in an unreadable form");
  return ok_status();
}

cfg::SyncPair sanitize_synced_pair(cfg::SyncPair in) {
  const Config current = Config::get();
  Config& c = in.first;
  if (!c.key_pair.empty() && !c.key_pair.is_valid()) {
    KMR_LOG_WARN(logger, "Synced config carries an invalid key pair; keeping the current one");
    c.key_pair = current.key_pair;
  } else if (c.key_pair.empty()) {
    c.key_pair = current.key_pair;
  }
  // A hashed storage that does not open to a hash would lock the password out for good.
  const bool unopenable_hash = cfg::permanent_password::storage_is_hashed(c.password) &&
                               !cfg::permanent_password::decode_hash_wrapped(c.password);
  if (Config probe = c; unopenable_hash || !Config::validate_permanent_password_storage(probe).ok()) {
    KMR_LOG_WARN(logger, "Synced config carries an invalid permanent password storage; keeping the current one");
    c.password = current.password;
    c.salt = current.salt;
  }
  if (!c.id.empty() && !kmr_common::is_valid_id(c.id) && c.id.find_first_not_of("0123456789") != std::string::npos) {
    KMR_LOG_WARN(logger, "Synced config carries an invalid id; keeping the current one");
    c.id = current.id;
    c.enc_id = current.enc_id;
  }
  return in;
}

namespace {

// One request of the main channel, as its handler sees it.
struct MainRequest {
  ServerHooks hooks;
  IpcConnection& c;
};

asio::awaitable<void> on_main_request(MainRequest& m, data::SystemInfo*) {
  IpcConnection& c = m.c;
  std::string text = "log_path: " + Config::log_path().string() + ", config: " + Config::file().string() +
                     ", username: " + marivolte::common::get_active_username();
  const Data out_ = Data{data::SystemInfo{std::move(text)}};
  co_await reply(c, out_);
}

asio::awaitable<void> on_main_request(MainRequest& m, data::ClickTime*) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  const Data out_ = Data{data::ClickTime{h.last_click_time ? h.last_click_time() : 0}};
  co_await reply(c, out_);
}

asio::awaitable<void> on_main_request(MainRequest& m, data::MouseMoveTime*) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  const Data out_ = Data{data::MouseMoveTime{h.last_mouse_move_time ? h.last_mouse_move_time() : 0}};
  co_await reply(c, out_);
}

asio::awaitable<void> on_main_request(MainRequest&, data::Close*) {
  close_process();
  co_return;
}

asio::awaitable<void> on_main_request(MainRequest& m, data::OnlineStatus*) {
  IpcConnection& c = m.c;
  const Data out_ = Data{data::OnlineStatus{std::pair{Config::get_online_state(), Config::get_key_confirmed()}}};
  co_await reply(c, out_);
}

asio::awaitable<void> on_main_request(MainRequest& m, data::Config* item) {
  IpcConnection& c = m.c;
  if (!item->value) {
    const Data out_ = Data{data::Config{item->name, read_config_item(item->name)}};
    co_await reply(c, out_);
  }
  else co_await change_config_item(item->name, *item->value, c);
}

asio::awaitable<void> on_main_request(MainRequest& m, data::Options* opts) {
  IpcConnection& c = m.c;
  if (!opts->value) {
    auto all = Config::get_options();
    all.erase("reg_recovery");
    const Data out_ = Data{data::Options{std::move(all)}};
    co_await reply(c, out_);
  } else {
    co_await apply_options(std::move(*opts->value), c);
  }
}

asio::awaitable<void> on_main_request(MainRequest& m, data::NatType*) {
  IpcConnection& c = m.c;
  const Data out_ = Data{data::NatType{Config::get_nat_type()}};
  co_await reply(c, out_);
}

asio::awaitable<void> on_main_request(MainRequest& m, data::ConfirmedKey* key) {
  IpcConnection& c = m.c;
  if (!key->value) {
    data::ConfirmedKey out;
    if (Config::get_key_confirmed()) {
      auto pair = Config::get_key_pair();
      out.value = std::pair{kmr_common::Bytes(std::span<const uint8_t>(pair.secret_key)),
                            kmr_common::Bytes(std::span<const uint8_t>(pair.public_key))};
    }
    Data out_{std::move(out)};
    co_await reply(c, out_);
    // The copies of the key made for this reply are ours alone.
    if (auto& held = std::get<data::ConfirmedKey>(out_).value; held)
      wipe_secret("ConfirmedKey", const_cast<uint8_t*>(held->first.data()), held->first.size());
  }
}

asio::awaitable<void> on_main_request(MainRequest& m, data::Socks* socks) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  if (!socks->value) {
    const Data out_ = Data{data::Socks{Config::get_socks()}};
    co_await reply(c, out_);
  } else {
    const bool udp = is_direct_udp_allowed();
    (void)Config::set_socks(socks->value->proxy.empty() ? std::nullopt : socks->value);
    if (h.restart_rendezvous) h.restart_rendezvous();
    KMR_LOG_INFO(logger, "socks updated");
    if (h.test_ipv6_if_allowed) h.test_ipv6_if_allowed(udp);
  }
}

asio::awaitable<void> on_main_request(MainRequest& m, data::SyncConfig* sync) {
  IpcConnection& c = m.c;
  co_await sync_config(std::move(*sync), c);
}

asio::awaitable<void> on_main_request(MainRequest& m, data::TestRendezvousServer*) {
  const ServerHooks& h = m.hooks;
  if (h.test_rendezvous_server && !common::spawn_owned_thread(h.test_rendezvous_server)) {
    KMR_LOG_WARN(logger, "no thread for the rendezvous server test");
  }
  co_return;
}

asio::awaitable<void> on_main_request(MainRequest& m, data::Deployed*) {
  const ServerHooks& h = m.hooks;
  if (h.on_deployed) h.on_deployed();
  co_return;
}

asio::awaitable<void> on_main_request(MainRequest& m, data::CheckDadodur*) {
  const ServerHooks& h = m.hooks;
  if (h.check_dadodur) h.check_dadodur();
  co_return;
}

asio::awaitable<void> on_main_request(MainRequest& m, data::VideoConnCount* vc) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  if (!vc->value) {
    const Data out_ = Data{data::VideoConnCount{h.video_conn_count ? h.video_conn_count() : 0}};
    co_await reply(c, out_);
  }
}

asio::awaitable<void> on_main_request(MainRequest& m, data::DaDodurConfig* dc) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  auto answer = answer_dadodur_config(*dc, h.dadodur_config, h.set_dadodur_config);
  if (answer) co_await reply(c, *answer);
}

asio::awaitable<void> on_main_request(MainRequest&, data::ControllingSessionCount* n) {
  CONTROLLING_SESSION_COUNT().store(n->value);
  co_return;
}

asio::awaitable<void> on_main_request(MainRequest& m, data::SocksWs* sw) {
  IpcConnection& c = m.c;
  if (!sw->value) {
    data::SocksWsPayload p;
    p.socks = Config::get_socks();
    p.allow_websocket = Config::get_option("allow-websocket");
    const Data out_ = Data{data::SocksWs{Box<data::SocksWsPayload>(std::move(p))}};
    co_await reply(c, out_);
  }
}

asio::awaitable<void> on_main_request(MainRequest& m, data::HasNoActiveConns* hn) {
  IpcConnection& c = m.c;
  if (!hn->value) {
    const Data out_ = Data{data::HasNoActiveConns{has_no_active_connections()}};
    co_await reply(c, out_);
  }
}

asio::awaitable<void> on_main_request(MainRequest& m, data::SwitchSidesRequest* req) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  const Uuid uuid = new_uuid_v4();
  const std::string text = uuid_text(uuid);
  if (h.insert_switch_sides_uuid) h.insert_switch_sides_uuid(req->value, uuid);
  if (h.register_switch_grant) h.register_switch_grant(co_await asio::this_coro::executor, text);
  const Data out{data::SwitchSidesRequest{text}};
  co_await reply(c, out);
}

asio::awaitable<void> on_main_request(MainRequest& m, data::SwitchSidesUuid* ss) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  if (!ss->valid) {
    bool valid = false;
    if (auto uuid = parse_uuid(ss->uuid)) {
      const auto& probe = ss->op == SwitchSidesUuidOp::kConsume ? h.consume_switch_sides_uuid
                                                                : h.check_switch_sides_uuid;
      valid = probe && probe(ss->text, *uuid);
    }
    const Data out{data::SwitchSidesUuid{ss->uuid, ss->text, ss->op, valid}};
    co_await reply(c, out);
  }
}

asio::awaitable<void> on_main_request(MainRequest& m, data::WaylandScreencastRestoreToken* token) {
  IpcConnection& c = m.c;
  if (token->value == "clear") {
    cfg::LocalConfig::set_option(token->key, "");
    const Data out{data::WaylandScreencastRestoreToken{token->key, ""}};
    co_await reply(c, out);
  } else if (token->value == "get") {
    const Data out{data::WaylandScreencastRestoreToken{token->key, cfg::LocalConfig::get_option(token->key)}};
    co_await reply(c, out);
  }
}

asio::awaitable<void> on_main_request(MainRequest& m, data::TrustedDeviceManagement* tdm) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  auto job = [op = tdm->value, manage = h.manage_trusted_devices]() -> Result<TrustedDeviceManagementOutcome> {
    if (!manage) return make_error("Trusted devices are not available in this process");
    return manage(op);
  };
  Result<TrustedDeviceManagementOutcome> r = co_await run_blocking(job);
  data::TrustedDeviceResponse out;
  if (r.ok()) out.value = Newtype<"Ok", TrustedDeviceManagementOutcome>{std::move(*r)};
  else out.value = Newtype<"Err", std::string>{r.error()};
  const Data answer(std::move(out));
  co_await reply(c, answer);
}

asio::awaitable<void> on_main_request(MainRequest& m, data::ControlPermissionsRemoteModify*) {
  const ServerHooks& h = m.hooks;
  IpcConnection& c = m.c;
  const Data out_ = Data{data::ControlPermissionsRemoteModify{
      h.control_permissions_remote_modify ? h.control_permissions_remote_modify() : std::nullopt}};
  co_await reply(c, out_);
}

// Everything else is dropped without a reply.
template <class Other>
asio::awaitable<void> on_main_request(MainRequest&, Other*) {
  co_return;
}

}  // namespace

asio::awaitable<void> handle_main_request(Data data, IpcConnection& c) {
  MainRequest m{hooks(), c};
  auto to_handler = [&m](auto& request) { return on_main_request(m, &request); };
  auto op = std::visit(to_handler, data);
  co_await std::move(op);
}

}  // namespace marivolte::ipc
