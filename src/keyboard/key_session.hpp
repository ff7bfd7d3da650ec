// What the controlling side's key handling needs of a session and of the set
// of sessions: one interface that the session object implements, so the key
// translation, the shortcut matcher and the hook are tested without the UI.
//
// Threading: called from the hook thread and the bridge's worker threads;
// implementations make send_key_event and push_event non-blocking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/message.hpp"
#include "vorix/keys/input_key.hpp"

namespace marivolte::keyboard {

using SessionId = std::array<uint8_t, 16>;

class KeySession {
 public:
  virtual ~KeySession() = default;
  // The peer's platform name as the peer sent it ("Windows", "Mac OS", "Linux", "Android").
  virtual std::string peer_platform() const = 0;
  // "legacy", "map" or "translate".
  virtual std::string keyboard_mode() const = 0;
  virtual bool get_toggle_option(std::string_view name) const = 0;
  virtual int32_t conn_type() const = 0;  // 0 remote control
  virtual bool keyboard_permission() const = 0;
  virtual bool view_only() const = 0;
  virtual int64_t peer_version_number() const = 0;
  // To the peer, without waiting; swaps Control and Command itself when "allow_swap_key" is on.
  virtual void send_key_event(kmr::KeyEvent e) = 0;
};

class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual std::optional<SessionId> current_id() const = 0;
  virtual void set_current_id(const SessionId& id) = 0;
  virtual std::shared_ptr<KeySession> find(const SessionId& id) const = 0;
  // A session event for the UI window of the session ("shortcut_triggered" {"action": ...}).
  virtual void push_event(const SessionId& id, std::string_view name, std::string_view json_fields) = 0;

  std::shared_ptr<KeySession> current() const {
    auto id = current_id();
    return id ? find(*id) : nullptr;
  }
};

// The local keyboard's state: whether a key is down; for CapsLock whether Caps Lock is on.
class LocalKeyState {
 public:
  virtual ~LocalKeyState() = default;
  virtual bool key_down(const vorix::InputKey& key) = 0;
};

}  // namespace marivolte::keyboard
