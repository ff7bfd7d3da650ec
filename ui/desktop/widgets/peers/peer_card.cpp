#include "ui/desktop/widgets/peers/peer_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/connect.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/peers/peer_parts.hpp"
#include "ui/models/ab_model.hpp"
#include "ui/models/home_models.hpp"
#include "ui/models/peer_store.hpp"

namespace veltrano::ui {

namespace {

bool buildinY(UiEngine& e, const char* key) { return isBuildinOptionOn(e, QString::fromLatin1(key)); }

}  // namespace

void connectInPeerTab(UiEngine& engine, HomeModels& models, const Peer& peer, PeerTabIndex tab, PeerConnectKind kind,
                      const QString& loginMethod) {
  ConnectOptions o;
  o.isFileTransfer = kind.fileTransfer;
  o.isViewCamera = kind.viewCamera;
  o.isTerminal = kind.terminal;
  o.isTcpTunneling = kind.tcpTunneling;
  o.isRDP = kind.rdp;
  o.loginMethod = loginMethod;
  if (tab == PeerTabIndex::ab && models.abModel) {
    if (!peer.alias.isEmpty() &&
        PeerStore(engine.platformFFI()).optionNow(peer.id, QStringLiteral("alias")).isEmpty()) {
      PeerStore(engine.platformFFI()).setAlias(peer.id, peer.alias);
    }
    if (!models.abModel->isPersonal()) {
      QString password = peer.password;
      if (password.isEmpty()) password = models.abModel->getdefaultSharedPassword().value_or(QString());
      if (!password.isEmpty()) {
        o.password = password;
        o.isSharedPassword = true;
      }
    }
  }
  ui::connect(engine, peer.id, o);
}

std::vector<MenuEntry> peerConnectionMenuEntries(UiEngine& engine, HomeModels& models, const PeerPtr& peer,
                                                 PeerTabIndex tab) {
  const bool noCamera = buildinY(engine, "hide-view-camera-menu"), noTerminal = buildinY(engine, "hide-terminal-menu"),
             noTunnel = buildinY(engine, "hide-tcp-tunneling-menu");
  const auto kinds = [&](const QString& method, bool idInConnect) {
    std::vector<MenuEntry> out;
    const auto add = [&](const QString& text, PeerConnectKind k, std::function<void()> before = {}) {
      MenuEntry e;
      e.text = text;
      e.action = [&engine, &models, peer, tab, k, method, before] {
        if (before) before();
        connectInPeerTab(engine, models, *peer, tab, k, method);
      };
      out.push_back(std::move(e));
    };
    QString connectText = translate(engine, QStringLiteral("Connect"));
    if (idInConnect && !peer->alias.isEmpty()) connectText += QLatin1Char(' ') + capPeerText(peer->id);
    add(connectText, {});
    add(translate(engine, QStringLiteral("Transfer file")), {.fileTransfer = true});
    if (!noCamera) add(translate(engine, QStringLiteral("View camera")), {.viewCamera = true});
    if (!noTerminal) {
      add(translate(engine, QStringLiteral("Terminal")) + QStringLiteral(" (beta)"), {.terminal = true});
      if (peer->platform == QLatin1String("Windows")) {
        add(translate(engine, QStringLiteral("Terminal (Run as administrator)")) + QStringLiteral(" (beta)"),
            {.terminal = true}, [&engine] { askTerminalAsAdministrator(engine); });
      }
    }
    if (!noTunnel && peer->platform != QLatin1String("Android"))
      add(translate(engine, QStringLiteral("TCP tunneling")), {.tcpTunneling = true});
    return out;
  };
  std::vector<MenuEntry> menu = kinds(QString(), true);
  MenuEntry div;
  div.kind = MenuEntry::Kind::divider;
  menu.push_back(div);
  MenuEntry sub;
  sub.kind = MenuEntry::Kind::subMenu;
  sub.text = translate(engine, QStringLiteral("Request approval"));
  sub.dismissOnClicked = false;
  sub.entries = kinds(QStringLiteral("request-approval"), false);
  menu.push_back(std::move(sub));
  return menu;
}

PeerCard::PeerCard(UiEngine& engine, HomeModels& models, PeerPtr peer, PeerTabIndex tab, PeerUiType look, QWidget* parent)
    : QWidget(parent), engine_(engine), models_(models), peer_(std::move(peer)), tab_(tab), look_(look) {
  setObjectName(QStringLiteral("peer-card"));
  setAttribute(Qt::WA_Hover);
  const bool hideUser = buildinY(engine_, "hide-username-on-card");
  const bool showNote = (tab_ == PeerTabIndex::ab || tab_ == PeerTabIndex::group) && !peer_->note.isEmpty();
  auto* title = new ElidedLabel(peerTitle(*peer_));
  title->setObjectName(QStringLiteral("card-title"));
  auto* second = new ElidedLabel(peerSecondLine(*peer_, hideUser));
  second->setObjectName(QStringLiteral("card-second-line"));
  second->setToolTip(plainToolTip(second->fullText()));
  ElidedLabel* note = nullptr;
  if (showNote) {
    note = new ElidedLabel(peer_->note);
    note->setObjectName(QStringLiteral("card-note"));
    note->setToolTip(plainToolTip(note->fullText()));
  }
  dot_ = new OnlineDot(engine_, peer_->online, 4);
  more_ = new QToolButton;
  more_->setObjectName(QStringLiteral("card-more"));
  more_->setText(QStringLiteral("⋮"));
  QObject::connect(more_, &QToolButton::clicked, this,
                   [this] { openMenu(more_->mapTo(window(), QPoint(0, more_->height()))); });
  const bool grid = look_ == PeerUiType::grid;
  if (grid) {
    setFixedSize(220, 140);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* block = new PlatformBlock(*peer_, 220, 60, this);
    block->setMinimumWidth(0);
    block->setMaximumWidth(QWIDGETSIZE_MAX);
    auto* blockCol = new QVBoxLayout(block);
    // Picture and lines centred on the block, the lines in white over its colour.
    const auto onBlock = [](QLabel* l, double opacity) {
      l->setAlignment(Qt::AlignHCenter);
      QPalette pal = l->palette();
      QColor white(Qt::white);
      white.setAlphaF(static_cast<float>(opacity));
      pal.setColor(QPalette::WindowText, white);
      l->setPalette(pal);
    };
    blockCol->addStretch(1);
    blockCol->addWidget(block->icon(), 0, Qt::AlignHCenter);
    onBlock(second, 0.7);
    blockCol->addWidget(second);
    if (note) {
      onBlock(note, 0.38);
      blockCol->addWidget(note);
    }
    blockCol->addStretch(1);
    col->addWidget(block, 1);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 4, 4, 4);
    bar->addWidget(dot_);
    bar->addWidget(title, 1);
    bar->addWidget(more_);
    col->addLayout(bar);
  } else {
    setFixedHeight(look_ == PeerUiType::list ? 45 : 42);
    if (look_ == PeerUiType::tile) setFixedWidth(220);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new PlatformBlock(*peer_, 42, 30, this));
    auto* lines = new QVBoxLayout;
    auto* first = new QHBoxLayout;
    first->addWidget(dot_);
    first->addWidget(title, 1);
    lines->addLayout(first);
    auto* secondRow = new QHBoxLayout;
    // Under the title, the host line and the note are dimmed.
    for (QLabel* l : {static_cast<QLabel*>(second), static_cast<QLabel*>(note)}) {
      if (l == nullptr) continue;
      QPalette pal = l->palette();
      QColor dim = pal.color(QPalette::WindowText);
      dim.setAlphaF(0.6f);
      pal.setColor(QPalette::WindowText, dim);
      l->setPalette(pal);
    }
    secondRow->addWidget(second, 1);
    if (note) {
      note->setContentsMargins(look_ == PeerUiType::list ? 32 : 4, 0, 0, 0);
      secondRow->addWidget(note, 1);
    }
    lines->addLayout(secondRow);
    row->addLayout(lines, 1);
    row->addWidget(more_);
  }
  tagColors_ = peerTagColors(*peer_, models_.abModel);
  if (!tagColors_.isEmpty()) tags_ = new TagDots(tagColors_, grid ? 4 : 3, this);
  setToolTip(plainToolTip(peerTagsTooltip(engine_, *peer_)));
}

void PeerCard::rebind(PeerPtr peer) {
  peer_ = std::move(peer);
  dot_->setOnline(peer_->online);
}

void PeerCard::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (tags_) {
    tags_->move(width() - tags_->width() - 8, 6);
    tags_->raise();
  }
}

void PeerCard::openMenu(QPointF at) {
  std::weak_ptr<bool> alive = alive_;
  buildPeerMenu(engine_, models_, peer_, tab_, [this, alive, at](std::vector<MenuEntry> entries) {
    if (alive.expired()) return;
    if (menu_) menu_->dismissAll();
    menu_ = new PopupMenu(std::move(entries), window());
    menu_->setObjectName(QStringLiteral("peer-card-menu"));
    menu_->setClock(*engine_.clock);
    menu_->popupAt(at);
  });
}

void PeerCard::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || models_.peerTabModel.isMultiSelectionMode()) return;
  connectInPeerTab(engine_, models_, *peer_, tab_);
}

void PeerCard::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) models_.peerTabModel.select(peer_);
}

void PeerCard::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QWidget::enterEvent(e);
}

void PeerCard::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(e);
}

void PeerCard::paintEvent(QPaintEvent*) {
  if (!hovered_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(palette().color(QPalette::Highlight), 2));
  const int r = look_ == PeerUiType::grid ? 16 : 5;
  p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), r, r);
}

}  // namespace veltrano::ui
