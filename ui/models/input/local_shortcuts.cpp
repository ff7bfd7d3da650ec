#include "ui/models/input/local_shortcuts.hpp"

#include <QDebug>
#include <QStringList>
#include <exception>

#include "ui/common/instance_store.hpp"

namespace veltrano::ui {

LocalShortcutKeys& LocalShortcutKeys::of(UiEngine& engine) {
  static const QString kKey = QStringLiteral("LocalShortcutKeys");
  if (auto* k = findInstance<LocalShortcutKeys>(engine, kKey)) return *k;
  auto k = std::make_shared<LocalShortcutKeys>();
  putInstance(engine, kKey, k);
  return *k;
}

bool isDeferredShortcutAction(const QString& action) {
  static const QStringList kDeferred = {"close_tab",   "switch_tab_next", "switch_tab_prev",          "restart_remote",
                                        "switch_sides", "toggle_chat",     "send_clipboard_keystrokes"};
  return kDeferred.contains(action);
}

bool LocalUxShortcutDispatcher::tryDispatch(const KeyInput& e, const Match& match, bool viewOnly) {
  const quint32 k = e.usage;
  if (e.isUp()) {
    if (!shared_.firedKeys.remove(k)) return false;
    if (auto it = shared_.keyUpActions.find(k); it != shared_.keyUpActions.end()) {
      auto [d, action] = it->second;
      shared_.keyUpActions.erase(it);
      d->trigger(action);
    }
    return true;
  }
  if (shared_.firedKeys.contains(k)) return true;
  if (!e.isDown() || !match) return false;
  const auto action = match();
  if (!action) return false;
  shared_.firedKeys.insert(k);
  if (viewOnly) firedInViewOnly_ = true;
  if (isDeferredShortcutAction(*action)) {
    shared_.keyUpActions[k] = {this, *action};
  } else {
    shared_.keyUpActions.erase(k);
    trigger(*action);
  }
  return true;
}

void LocalUxShortcutDispatcher::trigger(const QString& action) {
  if (!trigger_ || action.isEmpty()) return;
  // A failing action must not break the key handling that dispatched it.
  try {
    trigger_(action);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Local shortcut failed for " + action + ": " + QString::fromUtf8(e.what());
  } catch (...) {
    qWarning().noquote() << "Local shortcut failed for " + action + ": unknown error";
  }
}

void LocalUxShortcutDispatcher::clear() {
  for (auto it = shared_.keyUpActions.begin(); it != shared_.keyUpActions.end();) {
    it = it->second.first == this ? shared_.keyUpActions.erase(it) : std::next(it);
  }
  toRestore_.clear();
  firedInViewOnly_ = false;
}

QList<quint32> LocalUxShortcutDispatcher::takeModifiersToRestore(const KeyInput& e, const QSet<quint32>& pressed) {
  toRestore_.intersect(pressed);
  if (e.isUp() || isModifierUsage(e.usage)) return {};
  QList<quint32> out = toRestore_.values();
  std::sort(out.begin(), out.end());
  toRestore_.clear();
  return out;
}

bool LocalUxShortcutDispatcher::resumeModifiersAfterViewOnly(quint32 key, const QSet<quint32>& pressed) {
  if (!firedInViewOnly_) return false;
  firedInViewOnly_ = false;
  for (quint32 p : pressed) {
    if (isModifierUsage(p) && p != key) toRestore_.insert(p);
  }
  return true;
}

}  // namespace veltrano::ui
