// The session's keyboard shortcuts: the stored configuration of the local
// option "keyboard-shortcuts" (read, enable with the core's defaults, pass
// through), and the map from action ids to the handlers and refreshers that
// the session window and its toolbar register. The core (or, in view-only,
// the local dispatcher) names the action; onTriggered runs its handler.
//
// Lifecycle: one per session window, made with its FFI; registerSession-
// ShortcutActions runs while the remote page initialises; clear() when the
// session closes. Without an owner (a settings page) only the configuration
// functions work. Threading: GUI thread only; handlers run queued after
// onTriggered returns.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ui/models/input/shortcut_actions.hpp"

namespace veltrano::ui {

class CoreBridge;
class FFI;
class FfiModel;
class DesktopTabController;
class ToolbarState;
class InputModel;

struct ShortcutConfig {
  bool enabled = false;
  bool passThrough = false;
  QList<QJsonObject> bindings;
  static ShortcutConfig parse(const QString& text);
  // Without the bindings of catalogue actions this platform does not offer.
  ShortcutConfig forPlatform(const ShortcutPlatformCapabilities& caps) const;
};

// The core's default bindings that this platform offers, without the two
// actions that need a confirmation or are not offered.
QList<QJsonObject> filterDefaultBindingsForPlatform(const QString& defaultsJson);

inline constexpr char kKeyboardShortcutsOption[] = "keyboard-shortcuts";

class ShortcutModel final : public QObject {
  Q_OBJECT
 public:
  using Callback = std::function<void()>;
  // A session's shortcuts: its engine's core, owned by the session.
  explicit ShortcutModel(FfiModel& session);
  ShortcutModel(CoreBridge& core, FFI* owner);

  ShortcutConfig config(bool active = false);
  bool isEnabled() { return config().enabled; }
  bool isPassThrough() { return config().passThrough; }
  void setEnabled(bool value);
  void setPassThrough(bool value);

  void registerAction(const QString& action, Callback handler);
  void registerRefresher(const QStringList& actions, Callback refresher);
  void removeAction(const QString& action) { handlers_.erase(action); }
  bool hasHandler(const QString& action) const { return handlers_.count(action) != 0; }
  void clear();
  void onTriggered(const QString& action);

 private:
  bool ownerOpen() const;
  QJsonObject readOption();
  void writeOption(const QJsonObject& o);

  CoreBridge& core_;
  FFI* owner_;
  std::map<QString, Callback> handlers_;
  // A refresher's generation tells whether it was replaced while it ran.
  std::map<QString, std::pair<quint64, Callback>> refreshers_;
  quint64 generation_ = 0;
  QString parsedText_;
  bool parsed_ = false;
  ShortcutConfig config_, active_;
};

// What the session window offers the handlers beyond its models; an unset
// hook leaves its action unregistered.
struct SessionShortcutTargets {
  DesktopTabController* tabController = nullptr;
  ToolbarState* toolbarState = nullptr;
  InputModel* input = nullptr;
  std::function<void()> toggleRecording, toggleChat;
  // Opens a display (-1: all) with the cursor-update flag.
  std::function<void(int display, bool updateCursor)> openDisplay;
  // The audit dialog of a closing tab; `done(false)` when the user cancelled it.
  std::function<void(std::function<void(bool proceed)> done)> confirmClose;
  std::function<bool()> voiceCallActive;
};

void registerSessionShortcutActions(ShortcutModel& shortcuts, FfiModel& model, const SessionShortcutTargets& t);

}  // namespace veltrano::ui
