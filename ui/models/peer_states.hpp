// The per-peer reactive values that several parts of a session window show
// at once (privacy mode, block input, current display, keyboard, cursor,
// fingerprint, unread chat, connection type, tab count). They live in the
// engine's instance store under a text tag; the session page registers them
// when a peer's tab opens (initSharedStates) and removes them when it closes.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ui/common/result.hpp"
#include "ui/common/instance_store.hpp"

namespace veltrano::ui {

// A value whose readers are told of each change.
template <class T>
class Reactive {
 public:
  explicit Reactive(T v = T{}) : value_(std::move(v)) {}
  const T& value() const { return value_; }
  void set(T v) {
    if (v == value_) return;
    value_ = std::move(v);
    // A copy: a reader may stop listening while it is told.
    const auto now = listeners_;
    for (const auto& [id, l] : now) l(value_);
  }
  // The id stops the listening (unlisten).
  size_t listen(std::function<void(const T&)> l) {
    listeners_.emplace_back(++lastId_, std::move(l));
    return lastId_;
  }
  void unlisten(size_t id) {
    std::erase_if(listeners_, [id](const auto& e) { return e.first == id; });
  }

 private:
  T value_;
  size_t lastId_ = 0;
  std::vector<std::pair<size_t, std::function<void(const T&)>>> listeners_;
};

inline constexpr const char* kInvalidValueStr = "InvalidValueStr";

class ConnectionType {
 public:
  Reactive<QString> secure{kInvalidValueStr}, direct{kInvalidValueStr}, streamType{kInvalidValueStr};
  // Dialled by address: no server vouched for the peer's key.
  Reactive<bool> byAddress{false};
  void setSecure(bool v) { secure.set(v ? "secure" : "insecure"); }
  void setDirect(bool v) { direct.set(v ? "" : "_relay"); }
  void setStreamType(const QString& v) { streamType.set(v); }
  // Unknown again, as before the core first told.
  void clear() {
    secure.set(kInvalidValueStr);
    direct.set(kInvalidValueStr);
    streamType.set(kInvalidValueStr);
    byAddress.set(false);
  }
  bool isValid() const {
    return secure.value() != kInvalidValueStr && direct.value() != kInvalidValueStr &&
           streamType.value() != kInvalidValueStr;
  }
};

// One state class: Prefix names the tag, Fresh the value of a new entry, Reset
// whether init resets an existing entry to it.
template <class T, const char* Prefix, bool Reset>
struct PeerState {
  using Value = Reactive<T>;
  static QString tag(const QString& peerId) { return QString::fromLatin1(Prefix) + peerId; }
  static void init(UiEngine& e, const QString& peerId, T fresh) {
    if (auto* v = findInstance<Value>(e, tag(peerId))) {
      if (Reset) v->set(std::move(fresh));
      return;
    }
    putInstance(e, tag(peerId), std::make_shared<Value>(std::move(fresh)));
  }
  static Result<Value*> find(UiEngine& e, const QString& peerId) {
    if (auto* v = findInstance<Value>(e, tag(peerId))) return v;
    return make_error("no state " + tag(peerId).toStdString());
  }
  // Sets the value when registered; a missing state is ignored.
  static void trySet(UiEngine& e, const QString& peerId, T v) {
    if (auto* s = findInstance<Value>(e, tag(peerId))) s->set(std::move(v));
  }
  static void remove(UiEngine& e, const QString& peerId) { e.instanceStore.erase(tag(peerId)); }
};

namespace state_tags {
inline constexpr char privacy[] = "privacy_mode_", block[] = "block_input_", display[] = "current_display_",
                      keyboard[] = "keyboard_enabled_", cursor[] = "show_remote_cursor_",
                      cursorLock[] = "show_remote_cursor_lock_", moved[] = "remote_cursor_moved_",
                      fingerprint[] = "fingerprint_", zoomCursor[] = "peer_{zoom-cursor}_",
                      unread[] = "unread_chat_count_";
}  // namespace state_tags

using PrivacyModeState = PeerState<QString, state_tags::privacy, false>;
using BlockInputState = PeerState<bool, state_tags::block, true>;
using CurrentDisplayState = PeerState<int, state_tags::display, true>;
using KeyboardEnabledState = PeerState<bool, state_tags::keyboard, true>;
using ShowRemoteCursorState = PeerState<bool, state_tags::cursor, true>;
using ShowRemoteCursorLockState = PeerState<bool, state_tags::cursorLock, true>;
using RemoteCursorMovedState = PeerState<bool, state_tags::moved, true>;
using FingerprintState = PeerState<QString, state_tags::fingerprint, true>;
using PeerBoolOption = PeerState<bool, state_tags::zoomCursor, true>;
using UnreadChatCountState = PeerState<int, state_tags::unread, true>;

struct ConnectionTypeState {
  static QString tag(const QString& peerId) { return "connection_type_" + peerId; }
  static void init(UiEngine& e, const QString& peerId) {
    if (!findInstance<ConnectionType>(e, tag(peerId))) putInstance(e, tag(peerId), std::make_shared<ConnectionType>());
  }
  static ConnectionType* find(UiEngine& e, const QString& peerId) { return findInstance<ConnectionType>(e, tag(peerId)); }
  static void remove(UiEngine& e, const QString& peerId) { e.instanceStore.erase(tag(peerId)); }
};

struct RemoteCountState {
  static QString tag() { return QStringLiteral("remote_count_"); }
  static void init(UiEngine& e) {
    if (auto* v = findInstance<Reactive<int>>(e, tag())) {
      v->set(1);
      return;
    }
    putInstance(e, tag(), std::make_shared<Reactive<int>>(1));
  }
  static Reactive<int>* find(UiEngine& e) { return findInstance<Reactive<int>>(e, tag()); }
};

inline void initSharedStates(UiEngine& e, const QString& peerId) {
  PrivacyModeState::init(e, peerId, QString());
  BlockInputState::init(e, peerId, false);
  CurrentDisplayState::init(e, peerId, 0);
  KeyboardEnabledState::init(e, peerId, true);
  ShowRemoteCursorState::init(e, peerId, false);
  ShowRemoteCursorLockState::init(e, peerId, false);
  RemoteCursorMovedState::init(e, peerId, false);
  FingerprintState::init(e, peerId, QString());
  PeerBoolOption::init(e, peerId, false);
  UnreadChatCountState::init(e, peerId, 0);
}

inline void removeSharedStates(UiEngine& e, const QString& peerId) {
  PrivacyModeState::remove(e, peerId);
  BlockInputState::remove(e, peerId);
  CurrentDisplayState::remove(e, peerId);
  ShowRemoteCursorState::remove(e, peerId);
  ShowRemoteCursorLockState::remove(e, peerId);
  KeyboardEnabledState::remove(e, peerId);
  RemoteCursorMovedState::remove(e, peerId);
  FingerprintState::remove(e, peerId);
  PeerBoolOption::remove(e, peerId);
  UnreadChatCountState::remove(e, peerId);
}

}  // namespace veltrano::ui
