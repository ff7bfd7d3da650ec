// The view-only path of keyboard shortcuts: in view-only no key reaches the
// core, so the session window matches the bindings itself. A fired key's
// repeats and release are swallowed; some actions run at the release. The
// two repairs around view-only keep the peer's modifier state right: keys
// held while a shortcut left view-only are pressed on the peer again before
// the next ordinary key.
//
// One dispatcher per InputModel; the fired keys and deferred actions are
// shared by all sessions of a window (LocalShortcutKeys in its instance
// store). Threading: GUI thread only.
#pragma once

#include <QSet>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <map>
#include <optional>

#include "ui/models/input/input_types.hpp"

namespace veltrano::ui {

class LocalUxShortcutDispatcher;
class UiEngine;

struct LocalShortcutKeys {
  QSet<quint32> firedKeys;
  std::map<quint32, std::pair<LocalUxShortcutDispatcher*, QString>> keyUpActions;
  // The window's shared instance.
  static LocalShortcutKeys& of(UiEngine& engine);
};

// Run at the release of their key, not at the press.
bool isDeferredShortcutAction(const QString& action);

class LocalUxShortcutDispatcher {
 public:
  using Match = std::function<std::optional<QString>()>;
  LocalUxShortcutDispatcher(LocalShortcutKeys& shared, std::function<void(const QString&)> trigger)
      : shared_(shared), trigger_(std::move(trigger)) {}
  ~LocalUxShortcutDispatcher() { clear(); }
  LocalUxShortcutDispatcher(const LocalUxShortcutDispatcher&) = delete;
  LocalUxShortcutDispatcher& operator=(const LocalUxShortcutDispatcher&) = delete;

  // True when the event is consumed.
  bool tryDispatch(const KeyInput& e, const Match& match = {}, bool viewOnly = false);
  void clear();
  // The held modifiers the peer has not seen pressed, taken at the next ordinary key press.
  QList<quint32> takeModifiersToRestore(const KeyInput& e, const QSet<quint32>& pressed);
  bool resumeModifiersAfterViewOnly(quint32 key, const QSet<quint32>& pressed);

 private:
  void trigger(const QString& action);
  LocalShortcutKeys& shared_;
  std::function<void(const QString&)> trigger_;
  QSet<quint32> toRestore_;
  bool firedInViewOnly_ = false;
};

}  // namespace veltrano::ui
