#include "ui/desktop/pages/session_window.hpp"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QUuid>

#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/connection_tab_page.hpp"
#include "ui/desktop/pages/file_manager_tab_page.hpp"
#include "ui/desktop/pages/port_forward_tab_page.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/pages/remote_page_toolbar.hpp"
#include "ui/desktop/widgets/remote_input/relative_mouse_hint.hpp"
#include "ui/desktop/pages/toolbar_session_menus.hpp"
#include "ui/desktop/pages/terminal_tab_page.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"

namespace veltrano::ui {
namespace {

std::optional<QString> optText(const QVariantMap& p, const char* key) {
  const QVariant v = p.value(QLatin1String(key));
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString();
}

// A session tab's unread-chat badge, following the peer's count while both live.
QWidget* unreadChatBadge(UiEngine& engine, const QString& peerId) {
  auto it = engine.instanceStore.find(UnreadChatCountState::tag(peerId));
  if (it == engine.instanceStore.end()) return nullptr;
  using Count = UnreadChatCountState::Value;
  auto* count = static_cast<Count*>(it->second.get());
  QLabel* badge = unreadMessageCountBadge(count->value());
  const size_t token = count->listen([badge](const int& n) {
    badge->setText(QString::number(n));
    badge->setVisible(n > 0);
  });
  QObject::connect(badge, &QObject::destroyed, [alive = std::weak_ptr<void>(it->second), token] {
    if (auto s = alive.lock()) static_cast<Count*>(s.get())->unlisten(token);
  });
  return badge;
}

// The remote page's arguments from one session's start arguments.
RemotePage::Args remoteArgs(const QVariantMap& p) {
  RemotePage::Args a;
  a.id = p.value(QStringLiteral("id")).toString();
  a.password = optText(p, "password");
  a.loginMethod = p.value(QStringLiteral("loginMethod")).toString();
  a.isSharedPassword = p.value(QStringLiteral("isSharedPassword")).toBool();
  if (auto s = optText(p, "session_id")) a.sessionId = QUuid(*s);
  if (p.contains(QStringLiteral("tab_window_id"))) a.tabWindowId = p.value(QStringLiteral("tab_window_id")).toInt();
  if (p.contains(QStringLiteral("display"))) a.display = p.value(QStringLiteral("display")).toInt();
  if (p.contains(QStringLiteral("displays"))) {
    QList<int> ds;
    for (const QVariant& d : p.value(QStringLiteral("displays")).toList()) ds << d.toInt();
    a.displays = ds;
  }
  a.switchUuid = p.value(QStringLiteral("switch_uuid")).toString();
  a.forceRelay = p.value(QStringLiteral("forceRelay")).toBool();
  a.installInput = installRemotePageInput;
  a.installToolbar = [](RemotePage& page) {
    installRemoteToolbar(page, sessionToolbarMenus(page));
    registerToolbarShortcuts(page);
  };
  return a;
}

// The remote window and the camera-view window: a connection tab page over
// remote pages (of camera views for the latter).
class ConnectionWindowContent final : public SessionWindowContent {
 public:
  ConnectionWindowContent(UiEngine& engine, const QVariantMap& startArgs, ConnectionTabPage::Kind kind)
      : engine_(engine), kind_(kind) {
    // The first tab is made inside the tab page's constructor, before tabs_ is set.
    tabs_ = std::make_unique<ConnectionTabPage>(
        engine, startArgs, [this](const QVariantMap& p) { return makePage(p); }, kind);
  }
  QWidget* buildView(QWidget* parent) override {
    DesktopTabOptions o;
    auto* tail = new QWidget();
    auto* row = new QHBoxLayout(tail);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (kind_ == ConnectionTabPage::Kind::remoteDesktop) row->addWidget(new RelativeMouseModeHint(engine_, tabs_->tabs()));
    row->addWidget(makeAddButton(engine_));
    o.tail = tail;
    // The bar's own close control asks like the window manager's close does.
    o.onWindowCloseButton = [this](std::function<void(std::optional<bool>)> answer) {
      tabs_->handleWindowCloseButton([answer](bool yes) { answer(yes); });
    };
    o.selectedBorderColor = QColor(0x00, 0x71, 0xFF);
    o.labelGetter = [this](const QString& label) { return tablabelGetter(engine_, label); };
    o.tabMenuBuilder = [this](const QString& key) { return tabMenu(key); };
    o.labelLeading = [this](const QString& key) -> QWidget* { return tabs_->connectionIcon(key); };
    o.labelTrailing = [this](const QString& key) { return unreadChatBadge(engine_, key); };
    return new DesktopTab(engine_, tabs_->tabs(), o, parent);
  }
  void onCloseButton(std::function<void(bool)> done) override { tabs_->handleWindowCloseButton(std::move(done)); }
  // The tab's right-click menu; none before the page has its peer's info.
  QMenu* tabMenu(const QString& key) {
    SessionPage* p = tabs_->page(key);
    if (!p || !p->ffiModel().pi.isSet) return nullptr;
    auto* menu = new QMenu();
    for (ConnectionTabPage::MenuEntry& e : tabs_->tabMenu(key)) {
      if (!e.run) {
        menu->addSeparator();
        continue;
      }
      QAction* a = menu->addAction(translate(engine_, e.text));
      a->setObjectName(e.text);
      // Run after the menu has closed (and been deleted): "Close" and "Move tab
      // to new window" may take the tab bar away.
      QObject::connect(a, &QAction::triggered, menu, [run = std::move(e.run)] { QTimer::singleShot(0, qApp, run); });
    }
    return menu;
  }
  void detachPages() override {
    for (const TabInfo& t : tabs_->tabs().tabs()) {
      if (t.page) t.page->setParent(nullptr);
    }
  }

 private:
  std::unique_ptr<SessionPage> makePage(const QVariantMap& p) {
    RemotePage::Args a = remoteArgs(p);
    // The tab page's controller is in the store before its first page is made.
    a.tabController = findInstance<DesktopTabController>(engine_, tabControllerKey(DesktopTabType::remoteScreen));
    if (kind_ == ConnectionTabPage::Kind::viewCamera) {
      a.isViewCamera = true;
      a.switchUuid.clear();
      a.connToken = optText(p, "connToken");
      a.isSelectedTab = [this, id = a.id] {
        if (!tabs_) return true;
        const DesktopTabController& t = tabs_->tabs();
        const int i = t.selected();
        return i >= 0 && i < t.length() && t.tabs()[static_cast<size_t>(i)].key == id;
      };
    }
    return std::make_unique<RemotePage>(engine_, std::move(a));
  }

  UiEngine& engine_;
  const ConnectionTabPage::Kind kind_;
  std::unique_ptr<ConnectionTabPage> tabs_;
};

// A window whose content is one tab page of its kind (file transfer, port
// forward, terminal).
template <class TabPage>
class TabWindowContent final : public SessionWindowContent {
 public:
  explicit TabWindowContent(std::unique_ptr<TabPage> tabs) : tabs_(std::move(tabs)) {}
  QWidget* buildView(QWidget* parent) override { return tabs_->buildView(parent); }
  void onCloseButton(std::function<void(bool)> done) override { tabs_->handleWindowCloseButton(std::move(done)); }

 private:
  std::unique_ptr<TabPage> tabs_;
};

template <class TabPage, class... Args>
std::unique_ptr<SessionWindowContent> tabWindow(Args&&... args) {
  return std::make_unique<TabWindowContent<TabPage>>(std::make_unique<TabPage>(std::forward<Args>(args)...));
}

}  // namespace

std::unique_ptr<SessionWindowContent> makeSessionWindowContent(UiEngine& engine, const QString& kind,
                                                              const QVariantMap& startArgs) {
  if (kind == QLatin1String("remote"))
    return std::make_unique<ConnectionWindowContent>(engine, startArgs, ConnectionTabPage::Kind::remoteDesktop);
  if (kind == QLatin1String("view camera"))
    return std::make_unique<ConnectionWindowContent>(engine, startArgs, ConnectionTabPage::Kind::viewCamera);
  if (kind == QLatin1String("file transfer")) return tabWindow<FileManagerTabPage>(engine, startArgs);
  if (kind == QLatin1String("port forward")) return tabWindow<PortForwardTabPage>(engine, startArgs);
  if (kind == QLatin1String("terminal")) return tabWindow<TerminalTabPage>(engine, startArgs, engine.window());
  return nullptr;
}

}  // namespace veltrano::ui
