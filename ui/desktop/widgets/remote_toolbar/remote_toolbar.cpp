#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"

#include <QBoxLayout>
#include <QDebug>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QToolButton>
#include <QUuid>

#include "ui/common/audit_dialogs.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/common/widgets/audio_input.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/models/input/toolbar_menu_model.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/quality_monitor_model.hpp"
#include "ui/models/session_calls.hpp"

namespace veltrano::ui {
namespace {

constexpr const char* kDockingCacheTag = "toolbar_docking_cache";
// A device name in the voice menu: one line, at most this wide.
constexpr int kDeviceNameMaxWidth = 250;
constexpr int kStripCornerRadius = 5;
constexpr int kBodyCornerRadius = 4;

std::string std8(const QString& s) { return s.toStdString(); }

}  // namespace

ToolbarDockingCache& toolbarDockingCache(UiEngine& engine) {
  auto* c = findInstance<ToolbarDockingCache>(engine, kDockingCacheTag);
  if (c == nullptr) {
    auto made = std::make_shared<ToolbarDockingCache>();
    c = made.get();
    putInstance(engine, kDockingCacheTag, made);
  }
  return *c;
}

RemoteToolbar::RemoteToolbar(UiEngine& engine, RemoteToolbarArgs args, QWidget* overlay)
    : QWidget(overlay), engine_(engine), args_(std::move(args)), overlay_(overlay) {
  setObjectName("remote_toolbar");
  listenerKey_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  preview_ = new QFrame(this);
  preview_->setObjectName("remote_toolbar_preview");
  preview_->setAttribute(Qt::WA_TransparentForMouseEvents);
  const QColor primary = ToolbarTheme::active();
  preview_->setStyleSheet(QString("#remote_toolbar_preview { border-radius: 6px; background: rgba(%1,%2,%3,26);"
                                  " border: 1.5px solid rgba(%1,%2,%3,140); }")
                              .arg(primary.red())
                              .arg(primary.green())
                              .arg(primary.blue()));
  preview_->hide();
  if (overlay != nullptr) {
    overlay->installEventFilter(this);
    setGeometry(overlay->rect());
  }

  ToolbarDockingStore store;
  const SessionCalls calls = args_.model->calls();
  store.peerOption = [calls](const std::string& key, std::function<void(std::optional<std::string>)> done) {
    calls.getOption(QString::fromStdString(key), [done](const std::optional<QString>& v) {
      done(!v || !v.has_value() ? std::nullopt : std::optional<std::string>(std8(v.value_or(QString()))));
    });
  };
  store.setPeerOption = [calls](const std::string& key, const std::string& value) {
    calls.setPeerOption(QString::fromStdString(key), QString::fromStdString(value));
  };
  UiEngine* e = &engine_;
  store.localOption = [e](const std::string& key) {
    return std8(mainGetLocalOption(*e, QString::fromStdString(key)));
  };
  store.setLocalOption = [e](const std::string& key, const std::string& value) {
    mainSetLocalOption(*e, QString::fromStdString(key), QString::fromStdString(value));
  };
  FfiModel* model = args_.model;
  store.peerInfoReady = [model] { return model->pi.isSet; };
  store.afterFrame = [this](std::function<void()> fn) { QTimer::singleShot(0, this, std::move(fn)); };
  docking_ = std::make_unique<ToolbarDocking>(std::move(store), toolbarDockingCache(engine_), std8(sessionId()));
  docking_->onChanged = [this] { rebuild(); };

  connect(args_.state, &ToolbarState::changed, this, [this] { rebuild(); });
  connect(args_.model, &FfiModel::changed, this, [this] {
    rebuild();
    // The page redrew: the docking follows the options (and comes once the peer info did).
    QTimer::singleShot(0, this, [this] { docking_->sync(false); });
  });
  if (args_.recording != nullptr) connect(args_.recording, &RecordingModel::changed, this, [this] { rebuild(); });
  // The full-screen button shows the way back once the window is full screen.
  connect(&engine_.stateGlobal(), &StateGlobal::fullscreenChanged, this, [this] { rebuild(); });
  if (args_.dialogs != nullptr)
    connect(args_.dialogs, &OverlayDialogManager::mobileActionsVisibleChanged, this, [this] { rebuild(); });
  if (args_.setImageHoverListener) {
    std::weak_ptr<bool> alive = alive_;
    args_.setImageHoverListener(listenerKey_, [this, alive](bool enter) {
      if (alive.expired()) return;
      if (enter) triggerAutoHide();
      pointerOverImage_ = enter;
    });
  }
  if (auto privacy = PrivacyModeState::find(engine_, args_.peerId); privacy.ok()) {
    std::weak_ptr<bool> alive = alive_;
    privacy.value()->listen([this, alive](const QString&) {
      if (!alive.expired()) rebuild();
    });
  }
  // The switch buttons and the monitor menu show the current display.
  if (auto display = CurrentDisplayState::find(engine_, args_.peerId); display.ok()) {
    std::weak_ptr<bool> alive = alive_;
    display.value()->listen([this, alive](const int&) {
      if (!alive.expired()) rebuild();
    });
  }
  docking_->readDragBounds();
  docking_->initState();
  // After the first docking sync went out: the collapse and hide toggles.
  QTimer::singleShot(0, this, [this] { args_.state->init(sessionId()); });
  rebuild();
}

RemoteToolbar::~RemoteToolbar() {
  *alive_ = false;
  if (hideTimer_ != 0) engine_.clock->cancel(hideTimer_);
  docking_->dispose();
  if (args_.removeImageHoverListener) args_.removeImageHoverListener(listenerKey_);
}

QString RemoteToolbar::sessionId() const { return args_.model->sessionId(); }
QByteArray RemoteToolbar::sessionBytes() const { return args_.ffi->sessionIdBytes(); }

void RemoteToolbar::setVoiceCallState(VoiceCallState s) {
  voiceCall_ = s;
  rebuild();
}

void RemoteToolbar::triggerAutoHide() {
  if (hideTimer_ != 0) engine_.clock->cancel(hideTimer_);
  std::weak_ptr<bool> alive = alive_;
  hideTimer_ = engine_.clock->after(kToolbarAutoHideMs, [this, alive] {
    if (alive.expired()) return;
    hideTimer_ = 0;
    autoHideProc();
  });
}

bool RemoteToolbar::privacyForbidsDisplaySwitch() const {
  auto privacy = PrivacyModeState::find(engine_, args_.peerId);
  if (!privacy.ok()) return false;
  const QString impl = privacy.value()->value();
  return !impl.isEmpty() && !allowDisplaySwitchInPrivacyMode(engine_, args_.model->pi, impl);
}

void RemoteToolbar::autoHideProc() {
  if (args_.state->pin()) return;
  // Only the shown state: the stored "collapse_toolbar" stays as the user set it.
  if (!args_.state->collapse() && pointerOverImage_ && !docking_->dragging()) args_.state->setCollapse(true);
}

void RemoteToolbar::rebuild() {
  if (rebuilding_) return;
  const bool shown = args_.state->initialized() && docking_->ready() && !args_.state->hide();
  if (!shown) {
    if (root_ != nullptr) root_->hide();
    preview_->hide();
    hide();
    return;
  }
  show();
  raise();
  if (docking_->dragging() && root_ != nullptr) {  // the handle keeps the pointer: only the preview moves
    place();
    return;
  }
  rebuilding_ = true;
  if (root_ != nullptr) {
    root_->hide();
    root_->deleteLater();
  }
  const ToolbarEdge edge = docking_->edge();
  const bool horizontal = isHorizontalEdge(edge);
  root_ = new QFrame(this);
  root_->setObjectName("remote_toolbar_root");
  auto* outer = new QBoxLayout(horizontal ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, root_);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  body_ = nullptr;
  if (!args_.state->collapse()) {
    body_ = new QFrame(root_);
    body_->setObjectName("remote_toolbar_body");
    const QColor b = ToolbarTheme::borderColor();
    body_->setStyleSheet(QString("#remote_toolbar_body { border: 1px solid %1; border-radius: %3px; background: %2; }")
                             .arg(b.name(), palette().color(QPalette::Window).name())
                             .arg(kBodyCornerRadius));
    auto* row = new QBoxLayout(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, body_);
    row->setContentsMargins(horizontal ? 4 : 1, horizontal ? 1 : 4, horizontal ? 4 : 1, horizontal ? 1 : 4);
    row->setSpacing(0);
    buildBody(row);
  }
  buildStrip();
  // The strip lies on the side of the body that faces the middle of the window.
  const bool bodyFirst = edge == ToolbarEdge::top || edge == ToolbarEdge::left;
  if (body_ != nullptr && bodyFirst) outer->addWidget(body_, 0, Qt::AlignCenter);
  outer->addWidget(strip_, 0, Qt::AlignCenter);
  if (body_ != nullptr && !bodyFirst) outer->addWidget(body_, 0, Qt::AlignCenter);
  root_->show();
  rebuilding_ = false;
  if (!args_.state->collapse() && !docking_->dragging()) triggerAutoHide();
  place();
}

void RemoteToolbar::buildBody(QBoxLayout* row) {
  auto add = [row](QWidget* w) {
    if (w != nullptr) row->addWidget(w);
  };
  FfiModel& m = *args_.model;
  const bool multiDisplay = m.pi.displays.size() >= 2 && !privacyForbidsDisplaySwitch();
  add(pinButton());
  if (multiDisplay && mainGetLocalBoolOptionSync(engine_, "allow-monitor-switch-main-toolbar") &&
      args_.menus.mainMonitorSwitch)
    add(args_.menus.mainMonitorSwitch(body_));
  add(mobileActionButton());
  if (multiDisplay && args_.menus.monitorMenu) add(args_.menus.monitorMenu(body_, docking_->edge()));
  if (args_.menus.controlMenu) add(args_.menus.controlMenu(body_));
  auto buildin = [this](const char* key) { return isBuildinOptionOn(engine_, QString::fromLatin1(key)); };
  if (!buildin("hide-toolbar-display-settings") && args_.menus.displayMenu) add(args_.menus.displayMenu(body_));
  if (args_.ffi->connType() != ConnType::viewCamera && !buildin("hide-toolbar-keyboard-settings") &&
      args_.menus.keyboardMenu)
    add(args_.menus.keyboardMenu(body_));
  add(chatMenu());
  add(voiceCallMenu());
  add(recordButton());
  add(closeButton());
}

QWidget* RemoteToolbar::pinButton() {
  const bool pinned = args_.state->pin();
  IconButtonSpec s;
  s.asset = pinned ? "assets/pinned.svg" : "assets/unpinned.svg";
  s.glyph = QStringLiteral("\u25C9");
  s.tooltip = pinned ? "Unpin Toolbar" : "Pin Toolbar";
  s.color = pinned ? ToolbarTheme::active() : ToolbarTheme::inactive();
  s.hoverColor = pinned ? ToolbarTheme::activeHover() : ToolbarTheme::inactiveHover();
  ToolbarState* state = args_.state;
  s.onPressed = [state] { state->switchPin(); };
  return new IconMenuButton(engine_, s, body_);
}

QWidget* RemoteToolbar::mobileActionButton() {
  if (args_.model->pi.platform != QLatin1String("Android") || args_.dialogs == nullptr) return nullptr;
  const bool visible = args_.dialogs->mobileActionsVisible();
  IconButtonSpec s;
  s.asset = "assets/actions_mobile.svg";
  s.glyph = QStringLiteral("\u2630");
  s.tooltip = "Mobile Actions";
  s.color = visible ? ToolbarTheme::active() : ToolbarTheme::inactive();
  s.hoverColor = visible ? ToolbarTheme::activeHover() : ToolbarTheme::inactiveHover();
  OverlayDialogManager* d = args_.dialogs;
  s.onPressed = [d] { d->setMobileActionsOverlayVisible(!d->mobileActionsVisible()); };
  return new IconMenuButton(engine_, s, body_);
}

QWidget* RemoteToolbar::chatMenu() {
  std::weak_ptr<bool> alive = alive_;
  auto textChat = [this, alive](QWidget* button) {
    if (alive.expired() || !args_.toggleChat) return;
    std::optional<QPoint> at;
    if (button != nullptr && button->isVisible()) at = button->mapToGlobal(QPoint(0, 0)) + QPoint(0, 12);
    args_.toggleChat(at);
  };
  if (isBuildinOptionOn(engine_, "hide-toolbar-voice-call")) {
    IconButtonSpec s;
    s.asset = "assets/message_24dp_5F6368.svg";
    s.glyph = QStringLiteral("\u2709");
    s.tooltip = "Text chat";
    auto* b = new IconMenuButton(engine_, s, body_);
    QPointer<QWidget> bp(b);
    connect(b, &QToolButton::clicked, this, [textChat, bp] { textChat(bp); });
    return b;
  }
  const SessionCalls calls = args_.model->calls();
  auto dismiss = args_.refreshMousePos;
  UiEngine* e = &engine_;
  auto self = std::make_shared<QPointer<QWidget>>();  // the button, for the chat window's place
  auto entries = [e, textChat, self, calls, dismiss] {
    return std::vector<MenuEntry>{
        menuButton(translate(*e, "Text chat"), [textChat, self] { textChat(*self); }, dismiss),
        menuButton(translate(*e, "Voice call"), [calls] { calls.requestVoiceCall(); },
                   dismiss)};
  };
  auto* b = new IconSubmenuButton(engine_, "assets/chat.svg", QStringLiteral("\u2709"), "Chat", entries, overlay_, body_);
  b->setPointerTracker(args_.trackPointer);
  *self = b;
  return b;
}

QWidget* RemoteToolbar::voiceCallMenu() {
  const SessionCalls calls = args_.model->calls();
  if (voiceCall_ == VoiceCallState::waitingForResponse) {
    IconButtonSpec s;
    s.asset = "assets/call_wait.svg";
    s.glyph = QStringLiteral("\u2026");
    s.tooltip = "Waiting";
    s.color = ToolbarTheme::redAccent();
    s.hoverColor = ToolbarTheme::red();
    s.onPressed = [calls] { calls.closeVoiceCall(); };
    return new IconMenuButton(engine_, s, body_);
  }
  if (voiceCall_ != VoiceCallState::connected) return nullptr;
  // The devices come from the audio input choice; the menu shows what came last.
  auto devices = std::make_shared<AudioDevicesInfo>();
  audio_input::getDevicesInfo(engine_, false, true, [devices](AudioDevicesInfo info) { *devices = std::move(info); });
  UiEngine* e = &engine_;
  auto dismiss = args_.refreshMousePos;
  const QFontMetrics fm(font());
  auto entries = [e, devices, calls, dismiss, fm] {
    std::vector<MenuEntry> out;
    for (const QString& name : devices->devices) {
      QString shown = name;
      shown.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
      shown = fm.elidedText(shown, Qt::ElideRight, kDeviceNameMaxWidth);
      out.push_back(rdoMenuButton(shown, name == devices->current,
                                  [e, name] { audio_input::setDevice(*e, name, false, true); }, true, dismiss));
    }
    MenuEntry divider;
    divider.kind = MenuEntry::Kind::divider;
    out.push_back(divider);
    out.push_back(menuButton(translate(*e, "Stop voice call"),
                             [calls] { calls.closeVoiceCall(); }, dismiss));
    return out;
  };
  auto* b = new IconSubmenuButton(engine_, "assets/voice_call.svg", QStringLiteral("\u260E"), "Voice call", entries,
                                  overlay_, body_);
  b->setPointerTracker(args_.trackPointer);
  return b;
}

QWidget* RemoteToolbar::recordButton() {
  if (args_.recording == nullptr) return nullptr;
  if (mainGetLocalOption(engine_, "hide-recording-button") == "Y") return nullptr;
  const bool recording = args_.recording->recording();
  const QVariantMap& perms = args_.model->permissions();
  if (!recording && perms.contains("recording") && !perms.value("recording").toBool()) return nullptr;
  IconButtonSpec s;
  s.asset = "assets/rec.svg";
  s.glyph = QStringLiteral("\u25CF");
  s.tooltip = recording ? "Stop session recording" : "Start session recording";
  s.color = recording ? ToolbarTheme::redAccent() : ToolbarTheme::active();
  s.hoverColor = recording ? ToolbarTheme::red() : ToolbarTheme::activeHover();
  RecordingModel* rec = args_.recording;
  FfiModel* model = args_.model;
  const SessionCalls calls = args_.model->calls();
  const QByteArray sid = sessionBytes();
  UiEngine* e = &engine_;
  s.onPressed = [rec, model, calls, sid, e] {
    rec->toggle(
        model->pi.isSet,
        [e, model, sid] { sessionRefreshVideo(*e, sid, model->pi.currentDisplay, model->pi.displaysCount()); },
        [calls](bool start) { calls.recordScreen(start); });
  };
  return new IconMenuButton(engine_, s, body_);
}

QWidget* RemoteToolbar::closeButton() {
  IconButtonSpec s;
  s.asset = "assets/close.svg";
  s.glyph = QStringLiteral("\u2715");
  s.tooltip = "Close";
  s.color = ToolbarTheme::redAccent();
  s.hoverColor = ToolbarTheme::red();
  UiEngine* e = &engine_;
  OverlayDialogManager* dialogs = args_.dialogs;
  const QByteArray sid = sessionBytes();
  const QString peer = args_.peerId;
  OwnHttpRoute* own = args_.own;
  s.onPressed = [e, dialogs, sid, peer, own] {
    if (dialogs == nullptr) {
      closeConnection(*e, peer);
      return;
    }
    QPointer<UiEngine> ep(e);
    showConnEndAuditDialogCloseCanceled({*e, *dialogs, sid, peer, own}, [ep, peer](bool cancelled) {
      if (!cancelled && ep) closeConnection(*ep, peer);
    });
  };
  return new IconMenuButton(engine_, s, body_);
}

void RemoteToolbar::buildStrip() {
  const ToolbarEdge edge = docking_->edge();
  const bool horizontal = isHorizontalEdge(edge);
  const bool collapsed = args_.state->collapse();
  strip_ = new QFrame(root_);
  strip_->setObjectName("remote_toolbar_strip");
  const int r = kStripCornerRadius;
  // Rounded on the corners away from the docked edge.
  const QString radii = edge == ToolbarEdge::top      ? QString("border-bottom-left-radius: %1px; border-bottom-right-radius: %1px;")
                        : edge == ToolbarEdge::bottom ? QString("border-top-left-radius: %1px; border-top-right-radius: %1px;")
                        : edge == ToolbarEdge::right  ? QString("border-top-left-radius: %1px; border-bottom-left-radius: %1px;")
                                                      : QString("border-top-right-radius: %1px; border-bottom-right-radius: %1px;");
  strip_->setStyleSheet(QString("#remote_toolbar_strip { border: 1px solid %1; background: %2; %3 }"
                                " QToolButton { border: none; padding: 0; }"
                                " QToolButton:hover { background: rgba(44,140,255,38); }")
                            .arg(ToolbarTheme::borderColor().name(), palette().color(QPalette::Window).name(),
                                 radii.arg(r)));
  if (horizontal) {
    strip_->setFixedHeight(kToolbarStripThickness);
  } else {
    strip_->setFixedWidth(kToolbarStripThickness);
  }
  auto* lay = new QBoxLayout(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, strip_);
  lay->setContentsMargins(horizontal ? 6 : 0, horizontal ? 0 : 6, horizontal ? 6 : 0, horizontal ? 0 : 6);
  lay->setSpacing(4);
  handle_ = new QLabel(horizontal ? QStringLiteral("\u2237") : QStringLiteral("\u2236"), strip_);
  handle_->setObjectName("remote_toolbar_drag_handle");
  handle_->setFixedSize(kToolbarStripThickness, kToolbarStripThickness);
  handle_->setAlignment(Qt::AlignCenter);
  handle_->setCursor(Qt::SizeAllCursor);
  handle_->installEventFilter(this);
  lay->addWidget(handle_);
  if (collapsed && args_.menus.minimizedMonitorSwitch) {
    if (QWidget* w = args_.menus.minimizedMonitorSwitch(strip_)) lay->addWidget(w);
  }
  const bool full = args_.fullscreen && args_.fullscreen();
  auto* fs = new QToolButton(strip_);
  fs->setObjectName("remote_toolbar_fullscreen");
  fs->setText(full ? QStringLiteral("\u2199") : QStringLiteral("\u2197"));
  fs->setToolTip(translate(engine_, full ? "Exit Fullscreen" : "Fullscreen"));
  fs->setFixedSize(kToolbarStripThickness, kToolbarStripThickness);
  connect(fs, &QToolButton::clicked, this, [this] {
    if (args_.setFullscreen) args_.setFullscreen(!(args_.fullscreen && args_.fullscreen()));
  });
  lay->addWidget(fs);
  auto* cs = new QToolButton(strip_);
  cs->setObjectName("remote_toolbar_collapse");
  // The arrow points where the body goes.
  const bool up = (edge == ToolbarEdge::top) != collapsed;
  const bool towardRight = (edge == ToolbarEdge::right) != collapsed;
  cs->setText(horizontal ? (up ? QStringLiteral("\u25B4") : QStringLiteral("\u25BE"))
                         : (towardRight ? QStringLiteral("\u25B8") : QStringLiteral("\u25C2")));
  cs->setToolTip(translate(engine_, collapsed ? "Show Toolbar" : "Hide Toolbar"));
  cs->setFixedSize(kToolbarStripThickness, kToolbarStripThickness);
  connect(cs, &QToolButton::clicked, this, [this] { args_.state->switchCollapse(sessionId()); });
  lay->addWidget(cs);
}

void RemoteToolbar::place() {
  if (root_ == nullptr) return;
  const DockSize page = pageSize();
  QSize s = root_->sizeHint().boundedTo(size());
  const DockPoint a = alignmentForEdge(docking_->edge(), docking_->fraction());
  auto at = [&](DockPoint al, QSize sz) {
    return QPoint(static_cast<int>((page.w - sz.width()) * (al.x + 1) / 2),
                  static_cast<int>((page.h - sz.height()) * (al.y + 1) / 2));
  };
  root_->setGeometry(QRect(at(a, s), s));
  if (!docking_->dragging()) {
    const DockSize measured{double(s.width()), double(s.height())};
    if (docking_->measured() != measured) docking_->setMeasured(measured);
  }
  QRegion mask(root_->geometry());
  const auto pe = docking_->previewEdge();
  const auto pf = docking_->previewFraction();
  if (docking_->dragging() && pe && pf) {
    const DockSize t = toolbarSizeForEdge(*pe, docking_->measured());
    const QSize ts(static_cast<int>(t.w), static_cast<int>(t.h));
    preview_->setGeometry(QRect(at(alignmentForEdge(*pe, *pf), ts), ts));
    preview_->show();
    preview_->raise();
    mask += preview_->geometry();
  } else {
    preview_->hide();
  }
  setMask(mask);
}

void RemoteToolbar::resizeEvent(QResizeEvent*) { place(); }

QRegion RemoteToolbar::opaqueRegion() const {
  QRegion out;
  if (!isVisible() || root_ == nullptr || !root_->isVisible()) return out;
  const auto solid = [&](const QWidget* f, int radius) {
    if (f == nullptr || !f->isVisible()) return;
    const QRect r(f->mapTo(this, QPoint(0, 0)), f->size());
    out += r.adjusted(radius, 0, -radius, 0);
    out += r.adjusted(0, radius, 0, -radius);
  };
  solid(body_, kBodyCornerRadius);
  solid(strip_, kStripCornerRadius);
  return out;
}

bool RemoteToolbar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == overlay_ && event->type() == QEvent::Resize) {
    setGeometry(overlay_->rect());
    return false;
  }
  if (watched == handle_ && handle_ != nullptr) {
    auto* me = static_cast<QMouseEvent*>(event);
    auto here = [this, me] {
      const QPointF p = mapFromGlobal(me->globalPosition());
      return DockPoint{p.x(), p.y()};
    };
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        if (me->button() == Qt::LeftButton) docking_->pointerDown(here());
        return true;
      case QEvent::MouseMove:
        if ((me->buttons() & Qt::LeftButton) == 0) return false;
        if (!docking_->dragging()) docking_->dragStart(pageSize());
        docking_->dragUpdate(here(), pageSize());
        return true;
      case QEvent::MouseButtonRelease:
        if (me->button() == Qt::LeftButton && docking_->dragging()) {
          docking_->dragEnd();
          return true;
        }
        return false;
      default: break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace veltrano::ui
