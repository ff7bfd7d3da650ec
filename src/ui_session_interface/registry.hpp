// The sessions of this process, keyed by peer id and connection kind, and the
// UI's current session. The bridge owns one (session_registry()); tests make
// their own. Lookups hand out new references taken under the read lock,
// which is released before the caller works on them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui_session_interface/session.hpp"

namespace marivolte::ui_session_interface {

class SessionRegistry {
 public:
  // Replaces a session of the same peer and kind; returns the one replaced.
  std::shared_ptr<Session> insert(const std::shared_ptr<Session>& s);
  // Registers `s` unless its peer and kind are taken; returns the registered one.
  std::shared_ptr<Session> insert_if_free(const std::shared_ptr<Session>& s);
  std::shared_ptr<Session> find(const std::string& peer_id, kmr::ConnType type) const;
  size_t size() const;
  std::shared_ptr<Session> remove(const std::string& peer_id, kmr::ConnType type);
  std::shared_ptr<Session> find_session_by_id(const UiSessionId& id) const;
  std::vector<std::shared_ptr<Session>> all_sessions() const;
  void set_cur_session_id(const UiSessionId& id);
  // Stores `id` as current; when another id was current, `moved` runs first
  // with it, under the current id's lock (the keyboard layer's merge).
  void store_cur_session_id(const UiSessionId& id, const std::function<void(const UiSessionId& previous)>& moved);
  std::optional<UiSessionId> cur_session_id() const;
  std::shared_ptr<Session> find_current_session() const;
  // Some connected remote-control session wants the text / file clipboard;
  // none leaves a wish as it is.
  void set_clipboard_wishes(std::optional<bool> text, std::optional<bool> file);
  std::pair<bool, bool> clipboard_wishes() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, int>, std::shared_ptr<Session>> sessions_;
  std::optional<UiSessionId> current_;
  mutable std::mutex wishes_mu_;  // taken last, for one read or write
  bool text_wanted_ = false;
  bool file_wanted_ = false;
};

// The process's registry.
SessionRegistry& session_registry();

// The registry as the keyboard layer sees the sessions.
class RegistryKeySessions final : public keyboard::Sessions {
 public:
  explicit RegistryKeySessions(SessionRegistry& r) : r_(r) {}
  std::optional<keyboard::SessionId> current_id() const override { return r_.cur_session_id(); }
  void set_current_id(const keyboard::SessionId& id) override { r_.set_cur_session_id(id); }
  std::shared_ptr<keyboard::KeySession> find(const keyboard::SessionId& id) const override;
  // `json_fields`: a JSON object whose members become the event's fields.
  void push_event(const keyboard::SessionId& id, std::string_view name, std::string_view json_fields) override;

 private:
  SessionRegistry& r_;
};

// When the UI closes a remote-control window and
// "allow-close-other-connections-on-remote-desktop-window-close" is on, the
// peer's other sessions (files, forwards, camera, terminal) are closed too.
void close_other_connections(const std::shared_ptr<Session>& session, SessionRegistry& registry);

// Stores a local UI option; "use-texture-render" and "allow-d3d-render" also
// change every remote-control and camera session.
void main_set_local_option(std::string key, std::string value, SessionRegistry& registry);

}  // namespace marivolte::ui_session_interface
