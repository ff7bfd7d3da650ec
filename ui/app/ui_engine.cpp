#include "ui/common/ui_engine.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/common/connect.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/resize_edges.hpp"
#include "ui/common/url_links.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/common/wheel_guard.hpp"
#include "ui/models/account_models.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_event_dispatch.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/theme.hpp"
#include "ui/desktop/pages/desktop_home_page.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/server_page.hpp"
#include "ui/desktop/pages/session_window.hpp"
#include "ui/desktop/widgets/small_controls.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/common/multi_window_manager.hpp"

namespace veltrano::ui {
namespace {

// The main tab bar's way to the settings: a gear, drawn in the tab bar's icon colour.
ActionIcon* makeSettingsButton(UiEngine& engine) {
  constexpr int kSide = 24;  // drawn large, shown at 12
  const QColor color = MyTheme::current().tabbar.unselectedIconColor;
  QPixmap pm(kSide, kSide);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(kSide / 2.0, kSide / 2.0);
    p.setPen(QPen(color, 4, Qt::SolidLine, Qt::FlatCap));
    for (int i = 0; i < 8; ++i) {
      p.drawLine(QPointF(0, 7), QPointF(0, 11));
      p.rotate(45);
    }
    p.setPen(QPen(color, 3));
    p.drawEllipse(QPointF(0, 0), 6, 6);
  }
  UiEngine* e = &engine;
  auto* b = new ActionIcon(engine, QStringLiteral("Settings"), QIcon(pm), [e] { onAddSetting(*e); }, 12, 27);
  b->setObjectName(QStringLiteral("tabbar-settings"));
  b->setAccessibleName(b->toolTip());
  return b;
}

}  // namespace

UiEngine::UiEngine(std::shared_ptr<CoreBridge> core, HostWindow& host)
    : core_(std::move(core)),
      host_(host),
      platform_(std::make_unique<PlatformFFI>(*core_)),
      state_(std::make_unique<StateGlobal>(*core_)),
      manager_(std::make_unique<VeltranoMultiWindowManager>(*this)) {
  state_->setFullscreenHook([this](int id, bool on) {
    QWidget* w = host_.window(id < 0 ? 0 : id);
    if (w == nullptr) return;
    if (on) w->showFullScreen();
    else w->showNormal();
  });
  exitProcess = [](int code) { QCoreApplication::exit(code); };
  closeSession = [this](const std::optional<QString>& id) { closeSessionTab(*this, id); };
}

UiEngine::~UiEngine() {
  frameSave.cancel();
  // The pages read this engine: they go before it, even when the window
  // outlives it. A session window's pages leave its tab view first, so that
  // each is disposed by its own tab page, after the view.
  delete homePage_;
  account_.reset();
  if (sessionContent_) sessionContent_->detachPages();
  delete root_.data();
  sessionContent_.reset();
}

OverlayDialogManager& UiEngine::globalFFIDialogs() { return globalFFI_->dialogManager(*this); }

QWidget* UiEngine::window() { return host_.window(ownWindowId()); }

QString UiEngine::appName() {
  const QString n = core_->main_get_app_name_sync();
  return n.isEmpty() ? QStringLiteral("Veltrano") : n;
}

QString UiEngine::uriPrefix() {
  const QString p = core_->main_uri_prefix_sync();
  return p.isEmpty() ? QStringLiteral("veltrano://") : p;
}

void UiEngine::main(const QStringList& args) {
  qInfo().noquote() << "launch args:" << redactArgs(args).join(QLatin1Char(' '));
  bootArgs = args;
  if (!args.isEmpty() && args.first() == QLatin1String("multi_window")) {
    currentWindowId = args.value(1).toInt();
    state_->windowId = *currentWindowId;
    const QString text = args.value(2);
    startArgs = text.isEmpty() ? QVariantMap{} : QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
    currentWindowType = windowTypeFromIndex(startArgs.value(QStringLiteral("type"), -1).toInt());
    startArgs.insert(QStringLiteral("windowId"), *currentWindowId);
    static const std::map<WindowType, std::pair<DesktopType, const char*>> kinds = {
        {WindowType::RemoteDesktop, {DesktopType::remote, "remote"}},
        {WindowType::FileTransfer, {DesktopType::fileTransfer, "file transfer"}},
        {WindowType::ViewCamera, {DesktopType::viewCamera, "view camera"}},
        {WindowType::PortForward, {DesktopType::portForward, "port forward"}},
        {WindowType::Terminal, {DesktopType::terminal, "terminal"}}};
    auto it = kinds.find(*currentWindowType);
    if (it == kinds.end()) return;  // Main and Unknown start nothing
    currentDesktopType = it->second.first;
    runMultiWindow(QString::fromLatin1(it->second.second));
    return;
  }
  if (!args.isEmpty() && args.first() == QLatin1String("--cm")) {
    qInfo() << "--cm started";
    currentDesktopType = DesktopType::cm;
    runConnectionManagerScreen();
    return;
  }
  currentDesktopType = DesktopType::main;
  host_.setPreventClose(0, true);
  host_.addEventListener(0, [this](WindowEvent e) {
    if (e != WindowEvent::Close) return;
    if (runTabClose()) return;
    if (QWidget* w = window()) w->hide();  // before the tab bar is built: hide and leave the active set
    manager_->unregisterActiveWindow(0);
  });
  runMainApp();
}

bool UiEngine::runTabClose() {
  // The window manager's close runs the tab bar's close sequence, as the
  // bar's own close button does: the frame is saved, full screen left.
  QWidget* w = window();
  DesktopTab* tab = w != nullptr ? w->findChild<DesktopTab*>() : nullptr;
  if (tab == nullptr) return false;
  tab->handleWindowEvent(QStringLiteral("close"));
  return true;
}

void UiEngine::initEnv(const QString& appType, std::function<void()> next) {
  platform_->init(appType, ownWindowId(), [this, next] {
    qInfo() << "_globalFFI init";
    globalFFI_ = std::make_unique<FFI>(*platform_);
    qInfo() << "_globalFFI init end";
    composeWindow(window());
    registerEventHandlers();
    if (next) next();
  });
}

void UiEngine::composeWindow(QWidget* host) {
  if (host == nullptr) qCritical() << "composeWindow: the instance has no window; its dialogs cannot show";
  guardWheelOnValueControls();
  auto dialogs = std::make_shared<OverlayDialogManager>(*this);
  dialogs->setOverlayHost(host);
  putInstance(*this, QString::fromLatin1(kGlobalDialogsKey), dialogs);
  if (globalFFI_) globalFFI_->useDialogManager(dialogs);
}

void UiEngine::registerEventHandlers() {
  if (currentDesktopType == DesktopType::main) return;  // the main window is the source of these changes
  platform_->registerEventHandler(QStringLiteral("theme"), QStringLiteral("theme"), [this](const QJsonObject& e) {
    if (!e.contains(QStringLiteral("dark"))) return;
    const QString d = e.value(QStringLiteral("dark")).toString();
    MyTheme::changeDarkMode(*this, d == QLatin1String("light")  ? ThemeMode::light
                                   : d == QLatin1String("dark") ? ThemeMode::dark
                                                                : ThemeMode::system);
  });
  platform_->registerEventHandler(QStringLiteral("language"), QStringLiteral("language"),
                                  [this](const QJsonObject&) { reloadAllWindows(); });
}

void UiEngine::reloadCurrentWindow() {
  if (root_ == nullptr) {
    qInfo() << "reloadCurrentWindow: no root yet";
    return;
  }
  root_->rebuild();
}

void UiEngine::reloadAllWindows() {
  reloadCurrentWindow();
  for (int id : host_.subWindowIds()) {
    if (id != ownWindowId()) host_.invokeMethod(id, QStringLiteral("rebuild"), {}, ownWindowId());
  }
}

void UiEngine::showContent(std::function<QWidget*()> build, const QString& title) {
  QWidget* w = window();
  if (w == nullptr) return;
  if (w->layout() == nullptr) {
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
  }
  MyTheme::applyCurrent(*this);
  root_ = new RefreshWrapper(*this, std::move(build), w);
  w->layout()->addWidget(root_);
  installResizeEdges(*this, w);
  w->setWindowTitle(title);
}

void UiEngine::runMainApp() {
  initEnv(QStringLiteral("main"), [this] {
    checkUpdate();
    core_->main_check_connect_status();
    manager_->registerActiveWindowListener([this] { onActiveWindowChanged(); });
    mainWindowHooks.moveTabToNewWindow = [this](int windowId, const QString& peerId, const QString& sessionId,
                                                WindowType type) {
      manager_->moveTabToNewWindow(windowId, peerId, sessionId, type);
    };
    mainWindowHooks.otherRemoteWindowCoords = [this](int windowId) {
      return manager_->getOtherRemoteWindowCoords(windowId);
    };
    host_.setMethodHandler(0, [this](const QString& method, const QVariant& arg, int from) -> QVariant {
      return mainWindowMethodHandler(*this, mainWindowHooks, method, arg, from);
    });
    auto controller = std::make_shared<DesktopTabController>(*this, DesktopTabType::main);
    instanceStore[tabControllerKey(DesktopTabType::main)] = controller;
    TabInfo home;
    home.key = home.label = QStringLiteral("Home");
    home.closable = false;
    account_ = std::make_unique<AccountModels>(*this, *platform_, globalFFI_->home());
    home.page = homePage_ = new DesktopHomePage(*this, globalFFI_->home());
    controller->add(home);
    // Links handed over by another process of the application arrive on the
    // main window's stream; a link of the own scheme opens what it names.
    auto* linkModel = new FfiModel(*this, *globalFFI_, globalFFI_->dialogManager(*this));
    linkModel->setParent(homePage_);
    linkModel->hooks.handleUriLink = [this](const QString& url) { return handleUriLink(*this, {}, url); };
    // A password the core remembered for a peer goes to the personal book too.
    linkModel->hooks.addressBook = [this](const QString&, const QJsonObject& e) {
      if (account_) account_->ab().changePersonalHashPassword(e.value("id").toString(), e.value("hash").toString(), {});
    };
    updateEventListener(*linkModel, QString());
    QWidget* w = window();
    if (w == nullptr) return;
    // Built with each tab bar: a rebuild deletes the old bar and its tail.
    const bool settingsShown = !core_->is_incoming_only() && !core_->is_disable_settings();
    showContent(
        [this, controller, w, settingsShown] {
          DesktopTabOptions o;
          if (settingsShown) o.tail = makeSettingsButton(*this);
          return new DesktopTab(*this, *controller, std::move(o), w);
        },
        getWindowName(*this));
    if (core_->main_get_buildin_option(QStringLiteral("main-window-always-on-top")) == QLatin1String("Y")) {
      w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    // Without a stored frame the main window opens at its default size, centred.
    w->setGeometry(centredOnScreen(w, QSize(1280, 720)));
    restoreWindowPosition(*this, WindowType::Main);
    // An incoming-only build's window fits its Home pane and takes no resize
    // there; the other tabs get room and may be resized.
    if (core_->is_incoming_only()) {
      controller->onSelected = [this, w](const QString& key) {
        sizeIncomingOnlyWindow(w, key == QLatin1String("Home"), stateGlobal().incomingOnlyHomeSize);
      };
      sizeIncomingOnlyWindow(w, true, stateGlobal().incomingOnlyHomeSize);
    }
    placeAwayFromPointer(w);
    const QString link = bootArgs.isEmpty() ? QString() : bootArgs.first();
    qInfo().noquote() << "initialLink:" << redactText(link.startsWith(uriPrefix()) ? link : QString());
    startLinkHandled = !bootArgs.isEmpty() && handleUriLink(*this, bootArgs);
    // A bare link only brings the home window up: it stays shown.
    if (startLinkHandled && !w->isVisible()) {
      w->hide();
    } else {
      w->show();
      w->activateWindow();
      manager_->registerActiveWindow(0);
    }
    w->setWindowOpacity(1.0);
    emit started();
  });
}

void UiEngine::closeSessionWindow() {
  if (runTabClose()) return;
  auto hide = [this, id = ownWindowId()] {
    if (QWidget* w = window()) w->hide();
    manager_->call(WindowType::Main, QStringLiteral("hide"), QVariantMap{{"id", id}});
  };
  if (!sessionContent_) return hide();
  sessionContent_->onCloseButton([hide](bool yes) {
    if (yes) hide();
  });
}

void UiEngine::runMultiWindow(const QString& kind) {
  // The window is shown as it is made, before its page: a close then would
  // only hide it, and the page's start would show it again with its session.
  const int id = ownWindowId();
  host_.setPreventClose(id, true);
  host_.addEventListener(id, [this](WindowEvent e) {
    if (e != WindowEvent::Close) return;
    if (!sessionReady_) {
      closeWhenReady_ = true;
      return;
    }
    closeSessionWindow();
  });
  // Its frame before the manager first shows it: a window that moved once
  // shown would leave a person's click, or drag, where it was.
  if (QWidget* w = window(); w != nullptr && !startArgs.contains(QStringLiteral("screen_rect"))) {
    w->setGeometry(centredOnScreen(w, QSize(1280, 720) + QSize(20, 20) * id));
  }
  if (currentWindowType) placeSessionWindow(*this, id, *currentWindowType, startArgs);
  initEnv(kind, [this, kind, id] {
    // The session pages come with their own modules and take over this handler.
    host_.setMethodHandler(id, [this](const QString& method, const QVariant& arg, int) -> QVariant {
      if (method == QLatin1String("rebuild")) reloadCurrentWindow();
      else if (method == QLatin1String("set_fullscreen")) state_->setFullscreen(arg.toString() == QLatin1String("true"));
      return {};
    });
    // The tab page of its kind takes the window's method handler over.
    sessionContent_ = makeSessionWindowContent(*this, kind, startArgs);
    if (sessionContent_) {
      showContent([this]() -> QWidget* { return sessionView_ = sessionContent_->buildView(window()); },
                  getWindowName(*this));
    } else {
      qCritical().noquote() << "No page for the window kind" << kind;
    }
    sessionReady_ = true;
    if (closeWhenReady_) {
      closeSessionWindow();
    } else if (QWidget* w = window()) {
      w->show();
    }
    emit started();
  });
}

void UiEngine::runConnectionManagerScreen() {
  initEnv(QStringLiteral("cm"), [this] {
    // The page's close listener runs the window's close: it ends the sessions.
    host_.setPreventClose(ownWindowId(), true);
    showContent([this]() -> QWidget* {
      auto* page = new DesktopServerPage(*this);
      auto* model = new FfiModel(*this, *globalFFI_, globalFFI_->dialogManager(*this));
      model->setParent(page);
      page->listenTo(*model);
      updateEventListener(*model, QString());
      return page;
    }, QString());
    QPointer<UiEngine> self(this);
    core_->cm_get_config(QStringLiteral("hide_cm"), [self](const QString& v) {
      if (!self) return;
      if (v == QLatin1String("true")) {
        self->hideCmWindow(true);
      } else {
        self->showCmWindow(true);
      }
      emit self->started();
    });
  });
}

// 300 x 490 at the top-right corner of the screen.
static void placeCm(QWidget* w) {
  const QRect avail = w->screen() ? w->screen()->availableGeometry() : QRect(0, 0, 1920, 1080);
  w->setFixedSize(300, 490);
  w->setGeometry(QRect(QPoint(avail.right() - 300 + 1, avail.top()), QSize(300, 490)));
}

void UiEngine::showCmWindow(bool isStartup) {
  QWidget* w = window();
  if (w == nullptr) return;
  if (isStartup) {
    w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    core_->main_hide_dock();
    w->show();
    w->activateWindow();
    w->setWindowOpacity(1.0);
    placeCm(w);
    cmStarted_ = true;
    return;
  }
  if (!cmStarted_ || w->windowOpacity() == 1.0) return;
  w->setWindowOpacity(1.0);
  placeCm(w);
  w->showNormal();
  w->raise();
  w->activateWindow();
}

void UiEngine::hideCmWindow(bool isStartup) {
  QWidget* w = window();
  if (w == nullptr) return;
  if (!isStartup && (!cmStarted_ || w->windowOpacity() == 0.0)) return;
  w->setWindowOpacity(0.0);
  core_->main_hide_dock();
  if (isStartup) placeCm(w);
  w->showMinimized();
  w->hide();
  if (isStartup) cmStarted_ = true;
}

void UiEngine::checkUpdate() {
  platform_->registerEventHandler(QStringLiteral("check_software_update_finish"),
                                  QStringLiteral("check_software_update_finish"), [this](const QJsonObject& e) {
                                    const auto url = e.value(QStringLiteral("url"));
                                    if (url.isString()) state_->updateUrl = url.toString();
                                  });
  updateTimer_.setSingleShot(false);
  updateTimer_.setInterval(kFirstUpdateCheckMs);
  QObject::connect(&updateTimer_, &QTimer::timeout, this, [this] {
    updateTimer_.setInterval(kUpdateCheckIntervalMs);
    core_->main_get_software_update_url();
  });
  updateTimer_.start();
}

void UiEngine::onActiveWindowChanged() {
  QStringList ids;
  for (int id : manager_->activeWindows()) ids << QString::number(id);
  qInfo().noquote() << "[MultiWindowHandler] active window changed:" << ids.join(QLatin1Char(','));
  if (!manager_->activeWindows().isEmpty()) return;
  manager_->closeAllSubWindows();
  qInfo() << "Start closing Veltrano...";
  host_.setPreventClose(0, false);
  if (QWidget* w = window()) w->close();
  terminateTimer_.setInterval(kTerminateIntervalMs);
  QObject::connect(&terminateTimer_, &QTimer::timeout, this,
                   [this] { host_.platformCall(QStringLiteral("terminate"), {}); });
  host_.platformCall(QStringLiteral("terminate"), {});
  terminateTimer_.start();
}

}  // namespace veltrano::ui
