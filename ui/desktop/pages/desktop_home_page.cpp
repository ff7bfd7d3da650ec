#include "ui/desktop/pages/desktop_home_page.hpp"
#include "ui/desktop/widgets/update_progress.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/id_formatter.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/connection_page.hpp"
#include "ui/desktop/widgets/desktop_controls.hpp"
#include "ui/desktop/widgets/online_status.hpp"
#include "ui/desktop/widgets/peers/peer_parts.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/server_model.hpp"

namespace veltrano::ui {

namespace {

// Copies the field's text on a double click (when allowed) and shows "Copied".
class CopyOnDoubleClick final : public QObject {
 public:
  CopyOnDoubleClick(UiEngine& engine, QLineEdit* field, std::function<bool()> allowed)
      : QObject(field), engine_(engine), field_(field), allowed_(std::move(allowed)) {
    field->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::MouseButtonDblClick) return false;
    if (allowed_ && !allowed_()) return true;
    QGuiApplication::clipboard()->setText(field_->text());
    showToast(engine_, field_->window(), translate(engine_, QStringLiteral("Copied")));
    return true;
  }

 private:
  UiEngine& engine_;
  QLineEdit* field_;
  std::function<bool()> allowed_;
};

QWidget* board(QWidget* parent, QLabel* label, QWidget* trailing, QLineEdit* field) {
  auto* b = new QWidget(parent);
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(0, 8, 0, 8);
  auto* bar = new QFrame(b);
  bar->setFixedWidth(2);
  bar->setStyleSheet(QStringLiteral("background: #0071ff;"));
  row->addWidget(bar);
  auto* col = new QVBoxLayout;
  auto* head = new QHBoxLayout;
  head->addWidget(label, 1);
  if (trailing) head->addWidget(trailing);
  col->addLayout(head);
  field->setReadOnly(true);
  field->setFrame(false);
  QFont f = field->font();
  f.setPixelSize(22);
  field->setFont(f);
  col->addWidget(field);
  row->addLayout(col, 1);
  return b;
}

// Keeps the pane as wide as its content needs at the desktop's font and
// scale, never narrower than its base width: nothing cut, no sideways scroll.
class PaneFit final : public QObject {
 public:
  PaneFit(QScrollArea* area, QWidget* content, int base) : QObject(area), area_(area), content_(content), base_(base) {
    content->installEventFilter(this);
    fit();
  }
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::LayoutRequest:
      case QEvent::FontChange:
      case QEvent::StyleChange:
      case QEvent::Show: fit(); break;
      default: break;
    }
    return false;
  }

 private:
  void fit() {
    const int need = content_->minimumSizeHint().width() + area_->verticalScrollBar()->sizeHint().width();
    const int w = std::max(base_, need);
    if (area_->width() != w || area_->minimumWidth() != w) area_->setFixedWidth(w);
  }
  QScrollArea* area_;
  QWidget* content_;
  int base_;
};

// The one-time password's refresh sign: an open circle with an arrowhead.
QIcon refreshIcon(QColor color) {
  constexpr int kSide = 48;  // drawn large, shown at 24
  QPixmap pm(kSide, kSide);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 4, Qt::SolidLine, Qt::RoundCap));
  const QRectF ring(10, 10, kSide - 20, kSide - 20);
  p.drawArc(ring, 90 * 16, 300 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  const QPointF top(ring.center().x(), ring.top());
  p.drawPolygon(QPolygonF({top + QPointF(-1, -8), top + QPointF(9, 0), top + QPointF(-1, 8)}));
  return QIcon(pm);
}

}  // namespace

DesktopHomePage::DesktopHomePage(UiEngine& engine, HomeModels& models, QWidget* parent)
    : QWidget(parent), engine_(engine), models_(models), home_(engine), timer_(*engine.clock) {
  setObjectName(QStringLiteral("desktop-home-page"));
  putInstance(engine_, QString::fromLatin1(kStopServiceTag), svcStopped_);
  incomingOnly_ = home_.incomingOnly();
  outgoingOnly_ = home_.outgoingOnly();

  // The peer's pointer on the page blocks and covers it.
  auto* inner = new QWidget;
  inner->setObjectName(QStringLiteral("home-content"));
  auto* row = new QHBoxLayout(inner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* leftArea = leftArea_ = new QScrollArea(this);
  leftArea->setObjectName(QStringLiteral("home-left-pane"));
  leftArea->setFrameShape(QFrame::NoFrame);
  leftArea->setWidgetResizable(true);
  leftArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  leftArea->setFocusPolicy(Qt::NoFocus);  // its fields and buttons take the Tab stops
  leftArea->setFixedWidth(incomingOnly_ ? 280 : 200);
  auto* left = leftColumn_ = new QWidget;
  left->setObjectName(QStringLiteral("home-left-column"));
  auto* col = new QVBoxLayout(left);
  col->setContentsMargins(16, 16, 16, 16);
  if (!outgoingOnly_) col->addWidget(buildPresetPasswordWarning(engine_, left));
  if (isCustomClient(engine_)) {
    if (QLabel* powered = loadPowered(engine_, kWebsiteUrl, left)) col->addWidget(powered, 0, Qt::AlignCenter);
  }
  auto* logo = new QLabel(engine_.appName(), left);
  logo->setObjectName(QStringLiteral("home-logo"));
  logo->setTextFormat(Qt::PlainText);
  logo->setAlignment(Qt::AlignCenter);
  QFont lf = logo->font();
  lf.setPixelSize(20);
  lf.setBold(true);
  logo->setFont(lf);
  col->addWidget(logo);
  if (!outgoingOnly_) {
    auto* t = new QLabel(translate(engine_, QStringLiteral("Your Desktop")), left);
    t->setTextFormat(Qt::PlainText);
    QFont tf = t->font();
    tf.setBold(true);
    t->setFont(tf);
    col->addWidget(t);
  }
  auto* tip = new QLabel(translate(engine_, outgoingOnly_ ? QStringLiteral("outgoing_only_desk_tip") : QStringLiteral("desk_tip")), left);
  tip->setObjectName(QStringLiteral("home-tip"));
  tip->setTextFormat(Qt::PlainText);
  tip->setWordWrap(true);
  col->addWidget(tip);
  if (!outgoingOnly_) {
    auto* idLabel = new QLabel(QStringLiteral("ID"), left);
    auto* more = new QToolButton(left);
    more->setObjectName(QStringLiteral("home-settings-button"));
    more->setText(QStringLiteral("⋮"));
    more->setToolTip(translate(engine_, QStringLiteral("Settings")));
    more->setAccessibleName(more->toolTip());
    more->setAutoRaise(true);
    QObject::connect(more, &QToolButton::clicked, this, [this] { onAddSetting(engine_); });
    id_ = new QLineEdit(left);
    id_->setObjectName(QStringLiteral("own-id-field"));
    col->addWidget(board(left, idLabel, more, id_));
    new CopyOnDoubleClick(engine_, id_, {});
    auto* pwLabel = new QLabel(translate(engine_, QStringLiteral("One-time Password")), left);
    pwLabel->setTextFormat(Qt::PlainText);
    auto* icons = new QWidget(left);
    auto* iconRow = new QHBoxLayout(icons);
    iconRow->setContentsMargins(0, 0, 0, 0);
    refreshPassword_ = new AnimatedRotationWidget(
        refreshIcon(palette().color(QPalette::WindowText)),
        [this] { home_.refreshTemporaryPassword(); }, {}, icons);
    refreshPassword_->setObjectName(QStringLiteral("refresh-password"));
    refreshPassword_->setToolTip(translate(engine_, QStringLiteral("Refresh Password")));
    refreshPassword_->setAccessibleName(refreshPassword_->toolTip());
    refreshPassword_->setCursor(Qt::PointingHandCursor);
    iconRow->addWidget(refreshPassword_);
    if (!home_.settingsDisabled()) {
      editPassword_ = new QToolButton(icons);
      editPassword_->setObjectName(QStringLiteral("edit-password"));
      editPassword_->setText(QStringLiteral("✎"));
      editPassword_->setToolTip(translate(engine_, QStringLiteral("Change Password")));
      editPassword_->setAccessibleName(editPassword_->toolTip());
      editPassword_->setAutoRaise(true);
      QObject::connect(editPassword_, &QToolButton::clicked, this, [this] { switch2page(engine_, SettingsTabKey::safety); });
      iconRow->addWidget(editPassword_);
    }
    password_ = new QLineEdit(left);
    password_->setObjectName(QStringLiteral("temp-password-field"));
    col->addWidget(board(left, pwLabel, icons, password_));
    new CopyOnDoubleClick(engine_, password_, [this] { return !refreshPassword_->isHidden(); });
    server_ = std::make_unique<ServerModel>(engine_);
    QObject::connect(server_.get(), &ServerModel::changed, this, [this] { showPasswordBoard(); });
    showPasswordBoard();
  }
  cardArea_ = new QVBoxLayout;
  col->addLayout(cardArea_);
  if (incomingOnly_) {
    auto* line = new QFrame(left);
    line->setObjectName(QStringLiteral("home-status-divider"));
    line->setFrameShape(QFrame::HLine);
    col->addWidget(line);
    col->addWidget(new OnlineStatusWidget(engine_, [this] { resizeSoon(); }, left,
                                          [this] { switch2page(engine_, SettingsTabKey::network); }));
    // The edition's privacy statement, named and linked as in the About tab.
    auto* privacy = new QPushButton(translate(engine_, QStringLiteral("Privacy Statement")), left);
    privacy->setObjectName(QStringLiteral("home-privacy-link"));
    privacy->setFlat(true);
    privacy->setCursor(Qt::PointingHandCursor);
    QFont pf = privacy->font();
    pf.setUnderline(true);
    privacy->setFont(pf);
    QObject::connect(privacy, &QPushButton::clicked, this, [this] { launchUrl(engine_, QString::fromLatin1(kPrivacyStatementUrl)); });
    col->addWidget(privacy, 0, Qt::AlignLeft);
  }
  col->addStretch(1);
  if (outgoingOnly_) {
    // Without the ID board and its "more" button this is the way to the settings.
    auto* gear = new QToolButton(left);
    gear->setObjectName(QStringLiteral("home-settings-gear"));
    gear->setText(QStringLiteral("⚙"));
    gear->setToolTip(translate(engine_, QStringLiteral("Settings")));
    gear->setAccessibleName(gear->toolTip());
    gear->setAutoRaise(true);
    QObject::connect(gear, &QToolButton::clicked, this, [this] {
      const std::vector<SettingsTabKey>& keys = settingsTabKeys(engine_);
      if (!keys.empty()) switch2page(engine_, keys.front());
    });
    col->addWidget(gear, 0, Qt::AlignLeft);
  }
  row->addWidget(leftArea);
  if (!incomingOnly_) {
    auto* div = new QFrame(this);
    div->setFrameShape(QFrame::VLine);
    row->addWidget(div);
    right_ = new ConnectionPage(engine_, models_, this);
    row->addWidget(right_, 1);
    // Keys typed before any Tab or click go to the remote ID.
    setFocusPolicy(Qt::ClickFocus);
  }
  // The Tab stops follow the reading order from the remote ID: the left pane
  // joins the chain after the right one.
  leftArea->setWidget(left);
  new PaneFit(leftArea, left, incomingOnly_ ? 280 : 200);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  QWidget* frame = buildRemoteBlock(engine_, inner, true, canBeBlocked, this);
  outer->addWidget(frame);
  block_ = frame->findChild<RemoteBlock*>(QString(), Qt::FindDirectChildrenOnly);
  if (block_ == nullptr) qWarning() << "home page: the remote block frame has no block";
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive && block_ != nullptr) block_->shouldBeBlocked();
  });
  showCard();
  timer_.start(1000, [this] { tick(); });
  tick();
}

DesktopHomePage::~DesktopHomePage() {
  alive_.reset();
  if (resizeTimer_ != 0) engine_.clock->cancel(resizeTimer_);
  auto it = engine_.instanceStore.find(QString::fromLatin1(kStopServiceTag));
  if (it != engine_.instanceStore.end() && it->second == std::static_pointer_cast<void>(svcStopped_))
    engine_.instanceStore.erase(it);
}

void DesktopHomePage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!shownOnce_ && incomingOnly_) {
    // After the first frame, when the column has its laid-out size.
    QMetaObject::invokeMethod(this, [this] { updateWindowSize(); }, Qt::QueuedConnection);
  }
  shownOnce_ = true;
  // Each time Home is shown (at the start, back from Settings) typed digits
  // go to the remote ID, unless the keys are already here or in a dialog.
  if (!right_) return;
  QWidget* f = window()->focusWidget();
  for (QWidget* w = f; w != nullptr; w = w->parentWidget())
    if (w->objectName() == QLatin1String("overlayEntry")) return;
  if (f == nullptr || !isAncestorOf(f) || !f->isVisible()) setFocus(Qt::OtherFocusReason);
}

bool DesktopHomePage::focusNextPrevChild(bool next) {
  if (right_ && next && hasFocus()) {
    right_->idField()->setFocus(Qt::TabFocusReason);
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

void DesktopHomePage::keyPressEvent(QKeyEvent* e) {
  const bool plain = !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (right_ && plain && !e->text().isEmpty() && e->text().at(0).isPrint()) {
    QLineEdit* field = right_->idField();
    if (!field->hasFocus()) {
      field->setFocus(Qt::OtherFocusReason);
      field->selectAll();  // the first key replaces the last remote ID put there at start
    }
    QKeyEvent copy(e->type(), e->key(), e->modifiers(), e->text(), e->isAutoRepeat(), static_cast<ushort>(e->count()));
    QCoreApplication::sendEvent(field, &copy);
    return;
  }
  QWidget::keyPressEvent(e);
}

std::optional<HelpCard> DesktopHomePage::chooseCard() {
  const QString updateUrl = engine_.stateGlobal().updateUrl;
  if (!updateUrl.isEmpty() && !updateCardClosed_) {
    const bool canUpdate = home_.installed() && !incomingOnly_;
    HelpCard c;
    c.title = QStringLiteral("Status");
    c.content = translate(engine_, QStringLiteral("new-version-of-{") + engine_.appName() + QStringLiteral("}-tip")) +
                QStringLiteral(" (") + capPeerText(home_.newVersion()) +
                QStringLiteral(").");
    c.closeButton = true;
    if (canUpdate) {
      c.buttonText = QStringLiteral("Update");
      c.help = QStringLiteral("Changelog");
      c.link = updateUrl;
      c.onPressed = [this, updateUrl] { handleUpdate(engine_, updateUrl); };
    } else {
      c.buttonText = QStringLiteral("Download");
      c.onPressed = [this, updateUrl] { launchUrl(engine_, updateUrl); };
    }
    return c;
  }
  if (!systemError_.isEmpty()) return HelpCard{{}, systemError_, {}, {}, false, {}, {}};
  const QString doc = translate(engine_, QStringLiteral("doc_mac_permission"));
  if (!outgoingOnly_ && home_.permissionMissing(HomePermission::screenRecording)) {
    return HelpCard{QStringLiteral("Permissions"), QStringLiteral("config_screen"), QStringLiteral("Configure"),
                    [this] {
                      home_.askPermission(HomePermission::screenRecording);
                      screenRecordingPending_ = true;
                    },
                    false, QStringLiteral("Help"), doc};
  }
  if (!outgoingOnly_ && home_.permissionMissing(HomePermission::processTrust)) {
    return HelpCard{QStringLiteral("Permissions"), QStringLiteral("config_acc"), QStringLiteral("Configure"),
                    [this] {
                      home_.askPermission(HomePermission::processTrust);
                      processTrustPending_ = true;
                    },
                    false, QStringLiteral("Help"), doc};
  }
  if (home_.permissionMissing(HomePermission::inputMonitoring)) {
    return HelpCard{QStringLiteral("Permissions"), QStringLiteral("config_input"), QStringLiteral("Configure"),
                    [this] {
                      home_.askPermission(HomePermission::inputMonitoring);
                      inputMonitoringPending_ = true;
                    },
                    false, QStringLiteral("Help"), doc};
  }
  if (!outgoingOnly_ && !svcStopped_->value() && home_.installed() &&
      home_.permissionMissing(HomePermission::daemon)) {
    return HelpCard{{}, QStringLiteral("install_daemon_tip"), QStringLiteral("Install"),
                    [this] {
                      const QString error = home_.askPermission(HomePermission::daemon);
                      if (!error.isEmpty()) showCoreError(engine_, error);
                    },
                    false, {}, {}};
  }
  return std::nullopt;
}

void DesktopHomePage::showCard() {
  std::optional<HelpCard> c = chooseCard();
  if (cardShown_ && c == shownCard_) return;
  cardShown_ = true;
  shownCard_ = c;
  delete card_;
  card_ = nullptr;
  if (c) {
    card_ = buildInstallCard(*c);
    if (card_) cardArea_->addWidget(card_);
  } else if (incomingOnly_) {
    QString text = home_.buildinOption(QStringLiteral("quit-button-text")).trimmed();
    if (text.isEmpty()) text = translate(engine_, QStringLiteral("Quit"));
    auto* quit = new QPushButton(capPeerText(text));
    quit->setObjectName(QStringLiteral("home-quit-button"));
    QObject::connect(quit, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    card_ = quit;
    cardArea_->addWidget(quit, 0, Qt::AlignRight);
  }
  resizeSoon();
}

void DesktopHomePage::resizeSoon() {
  if (!incomingOnly_) return;
  if (resizeTimer_ != 0) engine_.clock->cancel(resizeTimer_);
  resizeTimer_ = engine_.clock->after(300, [this] {
    resizeTimer_ = 0;
    updateWindowSize();
  });
}

void DesktopHomePage::updateWindowSize() {
  if (!incomingOnly_ || leftColumn_ == nullptr || !isVisible() || window() != engine_.window()) return;
  auto* tabs = findInstance<DesktopTabController>(engine_, tabControllerKey(DesktopTabType::main));
  if (tabs == nullptr || tabs->selected() != 0) return;  // only while Home is the tab shown
  // The column's own height at the pane's width, not the height the scroll
  // area stretches it to.
  const int width = leftArea_->width();
  const int height = leftColumn_->hasHeightForWidth() ? leftColumn_->heightForWidth(width) : leftColumn_->sizeHint().height();
  const QSize measured(width, height);
  StateGlobal& state = engine_.stateGlobal();
  if (measured.isEmpty() || measured == state.incomingOnlyHomeSize) return;
  state.incomingOnlyHomeSize = measured;
  sizeIncomingOnlyWindow(window(), true, measured);
}

QWidget* DesktopHomePage::buildInstallCard(const HelpCard& c) {
  if (isBuildinOptionOn(engine_, QStringLiteral("hide-help-cards")) &&
      c.content != QLatin1String("install_daemon_tip"))
    return nullptr;
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("help-card"));
  card->setProperty("contentKey", c.content);
  card->setStyleSheet(QStringLiteral(
      "QFrame#help-card { border-radius: 8px; background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
      "stop:0 #b820ee, stop:1 #f4706a); } QFrame#help-card QLabel { color: white; }"));
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(12, 12, 12, 12);
  if (c.closeButton) {
    auto* close = new QToolButton(card);
    close->setObjectName(QStringLiteral("help-card-close"));
    close->setText(QStringLiteral("✕"));
    close->setAutoRaise(true);
    QObject::connect(close, &QToolButton::clicked, this, [this] {
      updateCardClosed_ = true;
      QMetaObject::invokeMethod(this, [this] { showCard(); }, Qt::QueuedConnection);
    });
    col->addWidget(close, 0, Qt::AlignRight);
  }
  const auto label = [&](const QString& name, const QString& text) {
    auto* l = new QLabel(text, card);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    col->addWidget(l);
    return l;
  };
  if (!c.title.isEmpty()) {
    QLabel* t = label(QStringLiteral("help-card-title"), translate(engine_, c.title));
    t->setAlignment(Qt::AlignCenter);
    QFont f = t->font();
    f.setBold(true);
    t->setFont(f);
  }
  // A system error is the core's text; the rest are translation keys.
  if (!c.content.isEmpty()) label(QStringLiteral("help-card-content"), capPeerText(c.content == systemError_ ? c.content : translate(engine_, c.content)));
  if (!c.buttonText.isEmpty()) {
    auto* b = new QPushButton(translate(engine_, c.buttonText), card);
    b->setObjectName(QStringLiteral("help-card-button"));
    b->setFixedWidth(150);
    if (c.onPressed) QObject::connect(b, &QPushButton::clicked, this, c.onPressed);
    col->addWidget(b, 0, Qt::AlignCenter);
  }
  if (!c.help.isEmpty()) {
    auto* h = new QPushButton(translate(engine_, c.help), card);
    h->setObjectName(QStringLiteral("help-card-help"));
    h->setFlat(true);
    QFont f = h->font();
    f.setUnderline(true);
    h->setFont(f);
    QObject::connect(h, &QPushButton::clicked, this, [this, link = c.link] { launchUrl(engine_, link); });
    col->addWidget(h, 0, Qt::AlignCenter);
  }
  return card;
}

void DesktopHomePage::showPasswordBoard() {
  const bool showOneTime =
      server_->approveMode() != QLatin1String("click") && server_->verificationMethod() != QLatin1String("use-permanent-password");
  refreshPassword_->setVisible(showOneTime);
  const QString shown = capPeerText(server_->serverPassword());
  if (password_->text() != shown) password_->setText(shown);
}

void DesktopHomePage::tick() {
  std::weak_ptr<bool> alive = alive_;
  if (id_) {
    home_.myId([this, alive](const Checked<QString>& r) {
      if (alive.expired() || !r.answered || r.value.isEmpty()) return;
      if (idOf(*id_) != r.value) setId(*id_, capPeerText(r.value));
    });
  }
  home_.systemError([this, alive](const Checked<QString>& r) {
    if (alive.expired() || !r.answered) return;
    if (r.value != systemError_) {
      systemError_ = r.value;
      showCard();
    }
  });
  svcStopped_->set(mainGetBoolOptionSync(engine_, QStringLiteral("stop-service")));
  if (screenRecordingPending_ && home_.permissionGranted(HomePermission::screenRecording)) screenRecordingPending_ = false;
  if (processTrustPending_ && home_.permissionGranted(HomePermission::processTrust)) processTrustPending_ = false;
  if (inputMonitoringPending_ && home_.permissionGranted(HomePermission::inputMonitoring)) inputMonitoringPending_ = false;
  showCard();
  updateWindowSize();
}

}  // namespace veltrano::ui
