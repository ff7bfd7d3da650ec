#include "ui_cm_interface/connection_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/custom_client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/file_transfer_rules.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_cm_interface {
namespace {

namespace asio = boost::asio;
namespace data = ipc::data;

const kmr_common::log::Logger logger{"vuzadozedid::ui_cm_interface"};

// A closed queue means the connection's task has ended: worth a debug line only.
void queue_or_log(DataQueue& q, ipc::Data d, int line) {
  if (!queue_data(q, std::move(d)))
    KMR_LOG_DEBUG(logger, "channel closed, vuzadozedid::ui_cm_interface:{}:{}", __FILE__, line);
}

}  // namespace

CmEnv process_cm_env() {
  CmEnv e;
  e.builtin_setting = [](std::string_view k) { return common::get_builtin_setting(k); };
  e.set_local_option = [](const std::string& k, const std::string& v) {
    kmr_common::config::LocalConfig::set_option(k, v);
  };
  e.home = [] { return kmr_common::config::ConfigPaths::get_home().string(); };
  // The host replaces this with its queued UI quit; without a UI nothing else
  // is left to end the process in order.
  e.quit = [] { std::_Exit(0); };
  return e;
}

ConnectionManager::ConnectionManager(CmEnv env) : env_(std::move(env)) {}

ConnectionManager& ConnectionManager::process() {
  static ConnectionManager cm(process_cm_env());
  return cm;
}

void ConnectionManager::set_front_end(std::shared_ptr<CmFrontEnd> ui) { ui_ = std::move(ui); }

void ConnectionManager::set_quit_hook(std::function<void()> quit) {
  std::lock_guard lock(quit_mu_);
  env_.quit = std::move(quit);
}

void ConnectionManager::add_connection(const data::Login& l, DataSender tx) {
  Client c;
  c.id = l.id;
  c.authorized = l.authorized;
  c.is_file_transfer = l.is_file_transfer;
  c.is_view_camera = l.is_view_camera;
  c.is_terminal = l.is_terminal;
  c.port_forward = l.port_forward;
  c.name = l.name;
  c.avatar = l.avatar;
  c.peer_id = l.peer_id;
  c.keyboard = l.keyboard;
  c.clipboard = l.clipboard;
  c.audio = l.audio;
  c.file = l.file;
  c.restart = l.restart;
  c.recording = l.recording;
  c.block_input = l.block_input;
  c.privacy_mode = l.privacy_mode;
  c.from_switch = l.from_switch;
  c.tx = std::move(tx);
  state_.write([&](auto& m) {
    std::erase_if(m, [&](const auto& e) { return e.second.disconnected && e.second.peer_id == c.peer_id; });
    m.insert_or_assign(c.id, c);
  });
  cm_push_add_connection(front_end(), c);
}

void ConnectionManager::show_elevation(bool show) {
  push_cm_event(front_end(), session_events::show_elevation, {{"show", show ? "true" : "false"}});
}

void ConnectionManager::send_to(int32_t conn_id, ipc::Data d) {
  state_.read([&](const auto& m) {
    auto it = m.find(conn_id);
    if (it == m.end() || !it->second.tx) return;
    queue_or_log(*it->second.tx, std::move(d), __LINE__);
  });
}

void ConnectionManager::close(int32_t id) { send_to(id, ipc::Data{data::Close{}}); }

std::string ConnectionManager::get_clients_state() const {
  std::vector<Client> all = state_.read([](const auto& m) {
    std::vector<Client> v;
    for (const auto& [id, c] : m) v.push_back(c);
    return v;
  });
  return clients_json(all);
}

size_t ConnectionManager::get_clients_length() const {
  return state_.read([](const auto& m) { return m.size(); });
}

std::optional<Client> ConnectionManager::client(int32_t id) const {
  return state_.read([&](const auto& m) -> std::optional<Client> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void ConnectionManager::terminate_app() {
  KMR_LOG_INFO(logger, "quit cm");
  state_.write([](auto& m) { m.clear(); });
  std::function<void()> quit;
  {
    std::lock_guard lock(quit_mu_);
    quit = env_.quit;
  }
  if (quit) quit();
}

std::optional<std::string> ConnectionManager::check_file_count_limit(uint64_t count) {
  std::call_once(limit_once_, [this] {
    std::string v = env_.builtin_setting ? env_.builtin_setting(protocol::kMaxFilesOption) : std::string();
    const auto first = v.find_first_not_of(" \t\r\n\f\v");
    const auto last = v.find_last_not_of(" \t\r\n\f\v");
    v = first == std::string::npos ? std::string() : v.substr(first, last - first + 1);
    if (!v.empty() && v.front() == '+') v.erase(0, 1);
    // Unset keeps the default; the rule itself refuses to lift the limit for a typo.
    file_limit_ = v.empty() ? protocol::kDefaultMaxFiles : protocol::max_files_limit(v);
  });
  auto over = protocol::check_file_count(count, file_limit_);
  if (over.ok()) return std::nullopt;
  KMR_LOG_WARN(logger, "{}", over.error());
  return over.error();
}

void ConnectionManager::cm_login_res(int32_t conn_id, bool res) {
  if (!res) {
    close(conn_id);
    return;
  }
  state_.write([&](auto& m) {
    auto it = m.find(conn_id);
    if (it == m.end()) return;
    it->second.authorized = true;
    if (it->second.tx) queue_or_log(*it->second.tx, ipc::Data{data::Authorize{}}, __LINE__);
  });
}

void ConnectionManager::cm_switch_permission(int32_t conn_id, const std::string& name, bool enabled) {
  const std::string key = "enable-perm-change-in-accept-window";
  const std::string v = env_.builtin_setting ? env_.builtin_setting(key) : std::string();
  if (!kmr_common::config::option2bool(key, v)) {
    KMR_LOG_INFO(logger, "blocked cm switch_permission by policy, conn_id={}, permission={}, enabled={}", conn_id,
                 name, enabled);
    return;
  }
  // The window redraws from this table, so it follows what was sent: the connection takes every
  // switch it is sent. A later privacy-mode state from the connection overwrites its flag.
  static const std::pair<const char*, bool Client::*> kFlags[] = {
      {"keyboard", &Client::keyboard},       {"clipboard", &Client::clipboard},
      {"audio", &Client::audio},             {"file", &Client::file},
      {"restart", &Client::restart},         {"recording", &Client::recording},
      {"block_input", &Client::block_input}, {"privacy_mode", &Client::privacy_mode},
  };
  state_.write([&](auto& m) {
    auto it = m.find(conn_id);
    if (it == m.end() || !it->second.tx) return;
    if (!queue_data(*it->second.tx, ipc::Data{data::SwitchPermission{name, enabled}})) {
      KMR_LOG_DEBUG(logger, "channel closed, vuzadozedid::ui_cm_interface:{}:{}", __FILE__, __LINE__);
      return;
    }
    for (const auto& [flag, field] : kFlags)
      if (name == flag) it->second.*field = enabled;
  });
}

void ConnectionManager::cm_send_chat(int32_t conn_id, const std::string& msg) {
  send_to(conn_id, ipc::Data{data::ChatMessage{msg}});
}

void ConnectionManager::cm_handle_incoming_voice_call(int32_t id, bool accept) {
  send_to(id, ipc::Data{data::VoiceCallResponse{accept}});
}

void ConnectionManager::cm_close_voice_call(int32_t id) { send_to(id, ipc::Data{data::CloseVoiceCall{std::string()}}); }

void ConnectionManager::cm_check_click_time(int32_t conn_id) { send_to(conn_id, ipc::Data{data::ClickTime{0}}); }

void ConnectionManager::cm_switch_back(int32_t conn_id) { send_to(conn_id, ipc::Data{data::SwitchSidesBack{}}); }

void ConnectionManager::cm_remove_disconnected_connection(int32_t conn_id) {
  state_.write([&](auto& m) { m.erase(conn_id); });
}

void ConnectionManager::send_raw(const kmr::Message& msg, DataQueue& tx) {
  auto bytes = msg.write_to_bytes();
  if (!bytes.ok()) {
    KMR_LOG_DEBUG(logger, "{}, vuzadozedid::ui_cm_interface:{}:{}", bytes.error(), __FILE__, __LINE__);
    return;
  }
  queue_or_log(tx, ipc::Data{data::RawMessage{std::move(bytes).value()}}, __LINE__);
}

// ---- The IPC thread ----

CmIpcThread::CmIpcThread(ConnectionManager& cm) {
  asio::co_spawn(
      io_,
      [this, &cm]() -> asio::awaitable<void> {
        co_await cm.start_ipc_server(pool_, [this](ipc::Listener&) {
          std::lock_guard lock(mu_);
          listening_ = true;
          cv_.notify_all();
        });
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
      },
      asio::detached);
  try {
    thread_ = std::thread([this] { io_.run(); });
  } catch (const std::system_error&) {
    // Without its thread the manager can serve no connection at all.
    KMR_LOG_ERROR(logger, "failed to spawn thread");
    std::abort();
  }
}

CmIpcThread::~CmIpcThread() { stop(); }

bool CmIpcThread::wait_listening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return listening_ || ended_; });
  return listening_ && !ended_;
}

void CmIpcThread::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void cm_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ConnectionManager& cm = ConnectionManager::process();
    // Made after the manager, so destroyed (stopped and joined) before it.
    static CmIpcThread thread(cm);
  });
}

void terminate_app() { ConnectionManager::process().terminate_app(); }

}  // namespace marivolte::ui_cm_interface
