#include "ui_session_interface/registry.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "kmr_common/config/local_config.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_session_interface {

std::shared_ptr<Session> SessionRegistry::insert(const std::shared_ptr<Session>& s) {
  auto key = std::make_pair(s->peer_id(), static_cast<int>(s->conn_type()));
  std::shared_ptr<Session> old;
  {
    std::unique_lock g(mu_);
    auto& slot = sessions_[key];
    old = std::exchange(slot, s);
  }
  return old;
}

std::shared_ptr<Session> SessionRegistry::insert_if_free(const std::shared_ptr<Session>& s) {
  auto key = std::make_pair(s->peer_id(), static_cast<int>(s->conn_type()));
  std::unique_lock g(mu_);
  auto [it, added] = sessions_.emplace(key, s);
  return it->second;
}

std::shared_ptr<Session> SessionRegistry::find(const std::string& peer_id, kmr::ConnType type) const {
  std::shared_lock g(mu_);
  auto it = sessions_.find({peer_id, static_cast<int>(type)});
  return it == sessions_.end() ? nullptr : it->second;
}

size_t SessionRegistry::size() const {
  std::shared_lock g(mu_);
  return sessions_.size();
}

std::shared_ptr<Session> SessionRegistry::remove(const std::string& peer_id, kmr::ConnType type) {
  std::unique_lock g(mu_);
  auto it = sessions_.find({peer_id, static_cast<int>(type)});
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

std::shared_ptr<Session> SessionRegistry::find_session_by_id(const UiSessionId& id) const {
  std::shared_lock g(mu_);
  for (const auto& [key, s] : sessions_) {
    if (s->has_ui(id)) return s;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Session>> SessionRegistry::all_sessions() const {
  std::shared_lock g(mu_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (const auto& [key, s] : sessions_) out.push_back(s);
  return out;
}

void SessionRegistry::set_cur_session_id(const UiSessionId& id) {
  std::unique_lock g(mu_);
  current_ = id;
}

void SessionRegistry::store_cur_session_id(const UiSessionId& id,
                                           const std::function<void(const UiSessionId&)>& moved) {
  std::unique_lock g(mu_);
  if (current_ && *current_ != id && moved) moved(*current_);
  current_ = id;
}

std::optional<UiSessionId> SessionRegistry::cur_session_id() const {
  std::shared_lock g(mu_);
  return current_;
}

std::shared_ptr<Session> SessionRegistry::find_current_session() const {
  auto id = cur_session_id();
  return id ? find_session_by_id(*id) : nullptr;
}

void SessionRegistry::set_clipboard_wishes(std::optional<bool> text, std::optional<bool> file) {
  std::lock_guard g(wishes_mu_);
  if (text) text_wanted_ = *text;
  if (file) file_wanted_ = *file;
}

std::pair<bool, bool> SessionRegistry::clipboard_wishes() const {
  std::lock_guard g(wishes_mu_);
  return {text_wanted_, file_wanted_};
}

SessionRegistry& session_registry() {
  static SessionRegistry r;
  return r;
}

std::shared_ptr<keyboard::KeySession> RegistryKeySessions::find(const keyboard::SessionId& id) const {
  return key_session_of(r_.find_session_by_id(id));
}

void RegistryKeySessions::push_event(const keyboard::SessionId& id, std::string_view name,
                                     std::string_view json_fields) {
  auto s = r_.find_session_by_id(id);
  if (!s) return;
  EventFields fields;
  auto j = nlohmann::json::parse(json_fields, nullptr, false);
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) fields.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  s->ui().push_event(name, fields, id);
}

void close_other_connections(const std::shared_ptr<Session>& session, SessionRegistry& registry) {
  if (!session) return;
  if (!kmr_common::config::LocalConfig::get_bool_option(
          "allow-close-other-connections-on-remote-desktop-window-close")) {
    return;
  }
  if (!session->is_default()) return;
  const std::string id = session->peer_id();
  std::vector<std::shared_ptr<Session>> others;
  for (auto& s : registry.all_sessions()) {
    if (s.get() != session.get() && s->peer_id() == id && !s->is_default()) others.push_back(std::move(s));
  }
  for (const auto& s : others) {
    s->send(client::SessionCommand::Close{});
    s->ui().push_event(session_events::close_connection, {});
  }
}

}  // namespace marivolte::ui_session_interface
