#include "ui/desktop/pages/file_manager_tab_page.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include "ui/common/audit_dialogs.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/pages/file_manager_page.hpp"
#include "ui/desktop/widgets/tabbar/close_confirm_dialog.hpp"
#include "ui/desktop/widgets/tabbar/connection_icon.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui {

FileManagerTabPage::FileManagerTabPage(UiEngine& engine, QVariantMap params)
    : engine_(engine), params_(std::move(params)),
      tabs_(std::make_unique<DesktopTabController>(engine, DesktopTabType::fileTransfer)) {
  putInstance(engine_, tabControllerKey(DesktopTabType::fileTransfer), tabs_.get());
  tabs_->onSelected = [this](const QString& key) {
    if (QWidget* w = engine_.window()) w->setWindowTitle(getWindowNameWithId(engine_, key, std::nullopt));
  };
  tabs_->onRemoved = [this](int, const QString& key) { onRemoveId(key); };
  if (params_.value("id").userType() == QMetaType::QString) addTab(params_);
  engine_.host().setMethodHandler(windowId(), [this](const QString& m, const QVariant& a, int from) {
    return handleMethod(m, a, from);
  });
  // The window's frame is its start's, decided before it showed: the page moves no window a person sees.
}

FileManagerTabPage::~FileManagerTabPage() {
  engine_.host().setMethodHandler(windowId(), {});
  tabs_->onRemoved = {};
  tabs_->onSelected = {};
  tabs_->clear();
  for (auto& [k, p] : pages_) delete p.data();
  pages_.clear();
  engine_.instanceStore.erase(tabControllerKey(DesktopTabType::fileTransfer));
}

FileManagerPage* FileManagerTabPage::page(const QString& key) const {
  auto it = pages_.find(key);
  return it == pages_.end() ? nullptr : it->second.data();
}

void FileManagerTabPage::addTab(const QVariantMap& params) {
  const QString id = params.value("id").toString();
  if (id.isEmpty()) return;
  if (tabs_->indexOf(id) >= 0) {
    tabs_->jumpToByKey(id);
    return;
  }
  FileManagerParams p;
  p.id = id;
  if (params.value("password").userType() == QMetaType::QString) p.password = params.value("password").toString();
  p.isSharedPassword = params.value("isSharedPassword").toBool();
  p.loginMethod = params.value("loginMethod").toString();
  p.forceRelay = params.value("forceRelay").toBool();
  if (params.value("connToken").userType() == QMetaType::QString) p.connToken = params.value("connToken").toString();
  auto* page = new FileManagerPage(engine_, p, tabs_.get());
  TabInfo tab;
  tab.key = id;
  tab.label = id;
  tab.closable = true;
  tab.onClose = [this, id] { closeTab(id); };
  tab.page = page;
  pages_[id] = page;
  tabs_->add(std::move(tab));
}

QVariant FileManagerTabPage::handleMethod(const QString& method, const QVariant& arg, int fromWindowId) {
  qInfo().noquote() << "[FileTransfer] call " + method + " from window " + QString::number(fromWindowId) + " to " +
                           QString::number(windowId());
  if (method == "new_file_transfer") {
    const QJsonObject o = QJsonDocument::fromJson(arg.toString().toUtf8()).object();
    windowOnTop(engine_, windowId());  // this window, which may be hidden since its last tab closed
    addTab(o.toVariantMap());
  } else if (method == "onDestroy") {
    tabs_->clear();
    for (auto& [k, p] : pages_) delete p.data();
    pages_.clear();
  } else if (method == "rebuild") {
    engine_.reloadCurrentWindow();
  }
  return {};
}

QWidget* FileManagerTabPage::buildView(QWidget* parent) {
  DesktopTabOptions o;
  o.onWindowCloseButton = [this](std::function<void(std::optional<bool>)> answer) {
    handleWindowCloseButton([answer](bool yes) { answer(yes); });
  };
  o.tail = makeAddButton(engine_);
  o.labelGetter = [this](const QString& label) { return tablabelGetter(engine_, label); };
  o.labelLeading = [this](const QString& key) -> QWidget* { return makeConnectionIcon(engine_, key); };
  return new DesktopTab(engine_, *tabs_, std::move(o), parent);
}

void FileManagerTabPage::auditCloseCancelled(const QString& key, std::function<void(bool)> done) {
  desktopTryShowTabAuditDialogCloseCancelled(
      key, *tabs_,
      [this](const TabInfo& t) -> std::optional<AuditSession> {
        FileManagerPage* p = page(t.key);
        if (!p) return std::nullopt;
        return AuditSession{engine_, p->dialogs(), p->ffi().sessionIdBytes(), t.key, p->ffiModel().ownHttp};
      },
      std::move(done));
}

void FileManagerTabPage::closeTab(const QString& key) {
  auditCloseCancelled(key, [this, key](bool cancelled) {
    if (!cancelled) tabs_->closeBy(key);
  });
}

void FileManagerTabPage::removeAll() {
  while (tabs_->length() > 0) tabs_->remove(tabs_->length() - 1);
}

void FileManagerTabPage::dropPage(const QString& key) {
  auto it = pages_.find(key);
  if (it == pages_.end()) return;
  delete it->second.data();
  pages_.erase(it);
}

void FileManagerTabPage::onRemoveId(const QString& key) {
  dropPage(key);
  if (tabs_->length() == 0) engine_.host().platformCall("close", {{"windowId", windowId()}});
}

void FileManagerTabPage::handleWindowCloseButton(std::function<void(bool)> done) {
  closeTabbedWindow(
      engine_, *tabs_,
      [this](const QString& key, std::function<void(bool)> next) { auditCloseCancelled(key, std::move(next)); },
      [this] { removeAll(); }, std::move(done));
}

}  // namespace veltrano::ui
