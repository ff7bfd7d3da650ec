#include "ui/models/desktop_tab_controller.hpp"

#include <QDebug>
#include <QUuid>
#include <algorithm>

#include "ui/common/core_bridge.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/models/ffi.hpp"

namespace veltrano::ui {

// The page switch follows a selection after this delay.
static constexpr int kPageSwitchDelayMs = 100;

DesktopTabController::DesktopTabController(UiEngine& engine, DesktopTabType type, QObject* parent)
    : QObject(parent), engine_(engine), type_(type) {}

DesktopTabController::~DesktopTabController() {
  for (auto id : pending_) engine_.clock->cancel(id);
}

int DesktopTabController::indexOf(const QString& key) const {
  for (size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].key == key) return static_cast<int>(i);
  return -1;
}

void DesktopTabController::add(TabInfo tab) {
  int index = indexOf(tab.key);
  if (index < 0) {
    tabs_.push_back(std::move(tab));
    index = length() - 1;
    emit changed();
  }
  jumpTo(index, false);
}

void DesktopTabController::remove(int index) {
  if (index < 0 || index >= length()) return;
  const QString key = tabs_[static_cast<size_t>(index)].key;
  // After the selected tab: the selection stays; the selected one or before
  // it: the selection moves one left (at least to the first).
  int next = selected_;
  if (index <= selected_) next = std::max(selected_ - 1, 0);
  tabs_.erase(tabs_.begin() + index);
  emit changed();
  jumpTo(next, true);
  if (onRemoved) onRemoved(index, key);
}

bool DesktopTabController::jumpTo(int index, bool callOnSelected) {
  if (index < 0) return false;
  selected_ = index;
  emit changed();
  const auto id = engine_.clock->after(kPageSwitchDelayMs, [this, index] {
    if (!pending_.empty()) pending_.erase(pending_.begin());
    emit pageSwitchRequested(index);
  });
  pending_.push_back(id);
  const bool allowed =
      callOnSelected || engine_.core().is_incoming_only() || engine_.core().is_outgoing_only();
  if (allowed && index < length() && onSelected) onSelected(tabs_[static_cast<size_t>(index)].key);
  return true;
}

bool DesktopTabController::jumpToByKeyAndDisplay(const QString& key, int display, bool isCamera) {
  for (size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i].key != key) continue;
    const auto shown = currentDisplayOf ? currentDisplayOf(tabs_[i].page, isCamera) : std::nullopt;
    if (shown && *shown == display) return jumpTo(static_cast<int>(i), true);
  }
  return false;
}

void DesktopTabController::closeBy(const std::optional<QString>& key) {
  if (!key) {
    if (selected_ < length()) remove(selected_);
    return;
  }
  remove(indexOf(*key));
}

void DesktopTabController::clear() {
  tabs_.clear();
  emit changed();
}

QString tabControllerKey(DesktopTabType type) {
  static const char* const names[] = {"main", "cm", "remoteScreen", "fileTransfer", "viewCamera", "portForward",
                                      "terminal", "install"};
  return QString::fromLatin1(kTabControllerKeyPrefix) + QString::fromLatin1(names[static_cast<int>(type)]);
}

DesktopTabController* anyTabController(UiEngine& engine) {
  for (auto& [key, object] : engine.instanceStore) {
    if (key.startsWith(QLatin1String(kTabControllerKeyPrefix))) return static_cast<DesktopTabController*>(object.get());
  }
  return nullptr;
}

void closeSessionTab(UiEngine& engine, const std::optional<QString>& id) {
  DesktopTabController* controller = anyTabController(engine);
  if (!controller) return;
  if (controller->tabType() == DesktopTabType::terminal && controller->onCloseWindow) {
    controller->onCloseWindow();
    return;
  }
  if (!id || controller->indexOf(*id) >= 0) {
    controller->closeBy(id);
    return;
  }
  // A session's dialogs know its session id; the tabs are keyed by peer id.
  const QUuid session(*id);
  for (const TabInfo& t : controller->tabs()) {
    const FFI* ffi = findInstance<FFI>(engine, t.key);
    if (!session.isNull() && ffi != nullptr && QUuid::fromRfc4122(ffi->sessionIdBytes()) == session) {
      controller->closeBy(t.key);
      return;
    }
  }
  qWarning().noquote() << "[closeSessionTab] No tab holds" << *id;
}

void desktopTryShowTabAuditDialogCloseCancelled(
    const QString& tabId, const DesktopTabController& tabs,
    const std::function<std::optional<AuditSession>(const TabInfo&)>& sessionOf, std::function<void(bool)> done) {
  const int i = tabs.indexOf(tabId);
  if (i < 0) {
    qWarning().noquote() << "Failed to show audit dialog: no tab " + tabId;
    done(false);
    return;
  }
  const std::optional<AuditSession> s = sessionOf ? sessionOf(tabs.tabs()[static_cast<size_t>(i)]) : std::nullopt;
  if (!s) {
    qWarning().noquote() << "Failed to show audit dialog: no session in tab " + tabId;
    done(false);
    return;
  }
  showConnEndAuditDialogCloseCanceled(*s, std::move(done));
}

}  // namespace veltrano::ui
