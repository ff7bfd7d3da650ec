/*
 * Builds the pane where a remote ID is typed and a connection is started, with a floating list of
 * matching peers under the ID field. Typing, focus changes, loader changes, Escape and picking a
 * peer all lead to rebuildSuggestions(), which filters the loader's peers, hands the rows to the
 * row model, lets syncTiles() reuse or remake widgets, and then sizes and places the list. The
 * Connect button, Return and the menu entries all end in onConnect(), which reads the ID from the
 * field at that moment. Loader callbacks and the last-ID reply can arrive late, so they test a
 * weak pointer to alive_ before touching the page.
 */
#include "ui/desktop/pages/connection_page.hpp"

#include <algorithm>

#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/common/connect.hpp"
#include "ui/common/id_formatter.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/peer_tab_page.hpp"
#include "ui/desktop/widgets/online_status.hpp"
#include "ui/desktop/widgets/peers/peer_parts.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/home_models.hpp"
#include "ui/models/home_page_model.hpp"

namespace veltrano::ui {

// The special cases are hand-set heights; other counts take 50 pixels a row. One row gives 52, two
// give 100, three 146, four 193, and five give 250, which the clamp cuts to 200 so that the rest
// scrolls. Zero gives 0.
int suggestionListHeight(int count) {
  const int h = count == 1 ? 52 : count == 3 ? 146 : count == 4 ? 193 : 50 * count;
  return std::clamp(h, 0, 200);
}

// Matches by case-insensitive substring in the id, user name, host name or alias, so a peer is
// listed once even when several of these match.
PeerList suggestionsFor(const AllPeersLoader& loader, const QString& text) {
  if (text.isEmpty()) return {};
  // The placeholder stands in only until loading has finished. A finished loader with no peers
  // falls through and yields an empty list, so the spinner does not stay for good.
  if (loader.peers().isEmpty() && !loader.isPeersLoaded()) return {std::make_shared<Peer>(Peer::loading())};
  const QString bare = trimID(text);
  bool isInt = false;
  // Only the flag is used, not the number. Text too long for a 64-bit integer fails here too and
  // is then searched as typed.
  bare.toLongLong(&isInt);
  // A numeric entry is searched in its trimmed form, while other text keeps its spaces: "AB c"
  // becomes "ab c" and finds the alias "Lab C1".
  const QString q = (isInt ? bare : text).toLower();
  PeerList out;
  for (const PeerPtr& p : loader.peers()) {
    if (p->id.toLower().contains(q) || p->username.toLower().contains(q) || p->hostname.toLower().contains(q) ||
        p->alias.toLower().contains(q))
      out << p;
  }
  return out;
}

namespace {

bool hidden(UiEngine& e, const char* key) {
  return isBuildinOptionOn(e, QString::fromLatin1(key));
}

QFrame* divider(QWidget* parent) {
  auto* d = new QFrame(parent);
  d->setFrameShape(QFrame::HLine);
  d->setFrameShadow(QFrame::Plain);
  return d;
}

}  // namespace

// Both references are kept, and the loader is given pointers to the peer models, so the engine and
// the models must outlive the page.
ConnectionPage::ConnectionPage(UiEngine& engine, HomeModels& models, QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      models_(models),
      loader_(engine.platformFFI(), *engine.clock,
              {&models.recentPeersModel, &models.lanPeersModel, models.abModel, models.groupModel}) {
  setObjectName(QStringLiteral("connection-page"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("remote-id-box"));
  auto* boxCol = new QVBoxLayout(box);
  boxCol->setContentsMargins(22, 22, 22, 12);
  boxCol->addWidget(getConnectionPageTitle(engine_, box));
  field_ = new QLineEdit(box);
  field_->setObjectName(QStringLiteral("remote-id-field"));
  QFont f(QStringLiteral("WorkSans"));
  f.setPixelSize(22);
  field_->setFont(f);
  field_->setPlaceholderText(translate(engine_, QStringLiteral("Enter Remote ID")));
  installIdFormatter(*field_);
  field_->installEventFilter(this);
  boxCol->addWidget(field_);
  // The list floats over what lies below the box, as a drop-down does:
  // opening or closing it moves nothing else on the page.
  listArea_ = new QScrollArea(this);
  listArea_->setObjectName(QStringLiteral("suggestion-area"));
  listArea_->setWidgetResizable(true);
  listArea_->setFocusPolicy(Qt::NoFocus);  // a tap on a row keeps the field's focus
  list_ = new QWidget;
  list_->setObjectName(QStringLiteral("suggestion-list"));
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(0);
  listArea_->setWidget(list_);
  listArea_->setAutoFillBackground(true);
  listArea_->setFrameShape(QFrame::StyledPanel);
  listArea_->hide();
  rows_ = new PeerSuggestions(this);
  rows_->setObjectName(QStringLiteral("suggestion-rows"));
  // This only collects ids. The next syncTiles() remakes the tiles of those ids and then empties
  // the set, so a changed row is redrawn once however many signals it sent.
  QObject::connect(rows_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& top, const QModelIndex& bottom) {
    for (int r = top.row(); r <= bottom.row(); ++r) changedIds_.insert(rows_->peerAt(r)->id);
  });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  connect_ = new QPushButton(translate(engine_, QStringLiteral("Connect")), box);
  connect_->setObjectName(QStringLiteral("connect-button"));
  buttons->addWidget(connect_);
  menuButton_ = new QToolButton(box);
  menuButton_->setObjectName(QStringLiteral("connect-menu-button"));
  menuButton_->setText(QStringLiteral("⋯"));
  menuButton_->setToolTip(translate(engine_, QStringLiteral("More")));
  menuButton_->setAccessibleName(menuButton_->toolTip());
  menuButton_->setFixedSize(28, 28);
  buttons->addWidget(menuButton_);
  boxCol->addLayout(buttons);
  col->addWidget(box);
  col->addWidget(divider(this));
  tabs_ = new PeerTabPage(engine_, models_, this);
  col->addWidget(tabs_, 1);
  // In outgoing-only mode status_ stays null, so users of statusLine() must expect that.
  if (!HomePageModel(engine_).outgoingOnly()) {
    col->addWidget(divider(this));
    status_ = new OnlineStatusWidget(engine_, {}, this, [this] { switch2page(engine_, SettingsTabKey::network); });
    col->addWidget(status_);
  }

  QObject::connect(connect_, &QPushButton::clicked, this, [this] { onConnect(); });
  QObject::connect(field_, &QLineEdit::returnPressed, this, [this] { onConnect(); });
  QObject::connect(field_, &QLineEdit::textChanged, this, [this] { onTextChanged(); });
  QObject::connect(menuButton_, &QToolButton::pressed, this, [this] {
    // The lower left corner of the button, in window coordinates, because the popup is made with
    // window() as its parent.
    const QPointF at = menuButton_->mapTo(window(), QPoint(0, menuButton_->height()));
    openConnectMenu(at);
  });

  std::weak_ptr<bool> alive = alive_;
  // The change is applied first and the list rebuilt after it, since rebuildSuggestions() reads
  // the loader's peers afresh. Once the page is gone the change is not run at all.
  loader_.init([this, alive](std::function<void()> change) {
    if (alive.expired()) return;
    change();
    rebuildSuggestions();
  });
  putInstance(engine_, QString::fromLatin1(kIdFieldKey), static_cast<QLineEdit*>(field_));
  // After the first frame: the last remote ID when the box is still empty.
  QTimer::singleShot(0, this, [this, alive] {
    if (alive.expired() || !field_->text().isEmpty()) return;
    HomePageModel(engine_).lastRemoteId([this, alive](const Checked<QString>& v) {
      if (alive.expired() || !v.answered) return;
      const QString id = v.value;
      if (id != trimID(field_->text())) setId(*field_, id);
    });
  });
}

// alive_ goes first, so a callback that fires during or after the teardown finds its weak pointer
// expired and returns before using the page.
ConnectionPage::~ConnectionPage() {
  alive_.reset();
  loader_.clear();
  auto it = engine_.instanceStore.find(QString::fromLatin1(kIdFieldKey));
  // The entry is erased only while it still points to this page's field. If another page has since
  // registered its own field under the same key, that entry stays.
  if (it != engine_.instanceStore.end() && it->second.get() == static_cast<void*>(field_)) engine_.instanceStore.erase(it);
}

// Returning true swallows the event. The focus cases fall through to the base class, so the line
// edit still handles them itself.
bool ConnectionPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_) {
    // Escape closes an open suggestion list and nothing else; with the list
    // closed it goes on as before. The override keeps a window shortcut from
    // taking it first.
    const bool listOpen = !listArea_->isHidden();
    // The cast holds only for key events, so each use below tests the event type first and relies
    // on && to stop there.
    const auto isEscape = [event] { return static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape; };
    if (event->type() == QEvent::ShortcutOverride && listOpen && isEscape()) {
      // Accepting the override makes Qt deliver Escape as an ordinary key press, which the next
      // branch then handles.
      event->accept();
      return true;
    }
    if (event->type() == QEvent::KeyPress && listOpen && isEscape()) {
      // A flag is needed because the field keeps both focus and text. Without it the rebuild on
      // the next line would show the list again.
      suggestionsDismissed_ = true;
      rebuildSuggestions();
      return true;
    }
    if (event->type() == QEvent::FocusIn) {
      suggestionsDismissed_ = false;
      // Loading starts with the first focus, not with the page. Testing both flags keeps a second
      // focus during a running load from starting another.
      if (!loader_.isPeersLoaded() && !loader_.isPeersLoading()) loader_.getAllPeers();
      // After the click that gave the focus has placed the cursor; a key typed
      // since then stays in the field.
      QTimer::singleShot(0, field_, [f = QPointer<QLineEdit>(field_), before = field_->text()] {
        if (f && f->text() == before) f->selectAll();
      });
      rebuildSuggestions();
    } else if (event->type() == QEvent::FocusOut) {
      // Not inside the event that moved the focus: it may be a row's.
      QMetaObject::invokeMethod(this, [this] { rebuildSuggestions(); }, Qt::QueuedConnection);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ConnectionPage::onTextChanged() {
  suggestionsDismissed_ = false;
  suggestions_ = suggestionsFor(loader_, field_->text());
  // The loading placeholder has an empty id, so there is no peer to ask about and the online query
  // is left out.
  if (!suggestions_.isEmpty() && !suggestions_.first()->id.isEmpty()) loader_.queryOnlines(suggestions_);
  rebuildSuggestions();
}

// The matches are computed again on each call because the loader may have changed since the text
// did. suggestions_ stays filled while the list is hidden, so it tells what matches, not what is
// on screen.
void ConnectionPage::rebuildSuggestions() {
  if (!field_->text().isEmpty()) suggestions_ = suggestionsFor(loader_, field_->text());
  else suggestions_.clear();
  const bool show = field_->hasFocus() && !field_->text().isEmpty() && !suggestionsDismissed_;
  // Hiding works by showing no rows. syncTiles() must still run before the early return below, as
  // it deletes the tiles that are left over.
  rows_->show(show ? suggestions_ : PeerList{});
  syncTiles();
  if (rows_->rowCount() == 0) {
    listArea_->hide();
    return;
  }
  // The height is set before the placing, because placeSuggestions() passes the current height on
  // unchanged.
  listArea_->setFixedHeight(suggestionListHeight(rows_->rowCount()));
  placeSuggestions();
  listArea_->show();
  // The peer tabs are created later with the same parent and so stack above the list. Without
  // raising, it would open behind them.
  listArea_->raise();
}

// Moves the tiles still wanted from tiles_ to kept, in row order. With tiles A, B, C and rows B,
// D, the tile B is reused, D is made, and A and C remain in tiles_ to be deleted at the end.
void ConnectionPage::syncTiles() {
  while (QLayoutItem* item = listLayout_->takeAt(0)) delete item;  // not the tiles
  QHash<QString, QWidget*> kept;
  for (int r = 0; r < rows_->rowCount(); ++r) {
    const PeerPtr p = rows_->peerAt(r);
    QWidget* w = tiles_.take(p->id);
    auto* tile = qobject_cast<AutocompletePeerTile*>(w);
    // A tile is also remade when its tag colours no longer match the address book, which no row
    // change needs to report. The spinner is not a peer tile, so only the changed ids apply to it.
    if (w && (changedIds_.contains(p->id) || (tile && tile->tagColors() != peerTagColors(*p, models_.abModel)))) {
      delete w;
      w = nullptr;
    }
    if (!w && p->id.isEmpty()) {
      auto* spinner = new QLabel(QStringLiteral("…"), list_);
      spinner->setObjectName(QStringLiteral("suggestion-spinner"));
      w = spinner;
    } else if (!w) {
      // The callback holds the shared peer pointer, so the peer is still valid when the queued
      // call runs, even if the loader has dropped it.
      w = new AutocompletePeerTile(engine_, p, models_.abModel, [this, p] {
        // After the tap: the list may drop the tile.
        QMetaObject::invokeMethod(this, [this, p] { selectPeer(p); }, Qt::QueuedConnection);
      }, list_);
    }
    listLayout_->addWidget(w);
    kept.insert(p->id, w);
  }
  qDeleteAll(tiles_);
  tiles_ = std::move(kept);
  changedIds_.clear();
  // The stretch takes up spare height so the tiles stay at the top. It is a layout item like the
  // rest, so the next pass removes it along with them.
  if (!tiles_.isEmpty()) listLayout_->addStretch(1);
}

// The left edge and width follow the field, while the top is the lowest of the field's bottom and
// each button's bottom plus 2. With the field ending at 90 and the buttons at 130, the list starts
// at 132.
void ConnectionPage::placeSuggestions() {
  // Below the row of Connect and "⋯": over them, the list took their clicks.
  const QPoint at = field_->mapTo(this, QPoint(0, field_->height()));
  int top = at.y();
  for (const QWidget* b : {static_cast<QWidget*>(connect_), static_cast<QWidget*>(menuButton_)})
    top = std::max(top, b->mapTo(this, QPoint(0, b->height())).y() + 2);
  listArea_->setGeometry(at.x(), top, field_->width(), listArea_->height());
}

void ConnectionPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The list is in no layout, so nothing else moves it when the page changes size.
  if (!listArea_->isHidden()) placeSuggestions();
}

// The rebuild has to follow clearFocus(). The chosen id matches itself, so with the focus still
// there the list would stay open.
void ConnectionPage::selectPeer(const PeerPtr& peer) {
  setId(*field_, peer->id);
  field_->clearFocus();
  rebuildSuggestions();
}

// With the defaults no kind is set and the login method is empty, which is what the Connect button
// and Return use.
void ConnectionPage::onConnect(PeerConnectKind kind, const QString& loginMethod) {
  ConnectOptions o;
  o.isFileTransfer = kind.fileTransfer;
  o.isViewCamera = kind.viewCamera;
  o.isTerminal = kind.terminal;
  o.isTcpTunneling = kind.tcpTunneling;
  o.loginMethod = loginMethod;
  // The ui:: prefix is needed, since inside a QObject class a bare connect names QObject::connect.
  ui::connect(engine_, trimID(field_->text()), o);
}

void ConnectionPage::openConnectMenu(QPointF at) {
  const bool noCamera = hidden(engine_, "hide-view-camera-menu"), noTerminal = hidden(engine_, "hide-terminal-menu"),
             noTunnel = hidden(engine_, "hide-tcp-tunneling-menu");
  const QString terminal = translate(engine_, QStringLiteral("Terminal")) + QStringLiteral(" (beta)");
  // Builds the same choices for the main menu and the approval submenu, which differ in the login
  // method they carry. With nothing hidden the first has four entries and the second five, as
  // "Connect" is added only there.
  const auto entries = [&](const QString& method, bool withConnect) {
    std::vector<MenuEntry> out;
    const auto add = [&](const QString& text, PeerConnectKind k) {
      MenuEntry e;
      e.text = text;
      // The kind and the method are captured by value because the action runs after this function
      // has returned.
      e.action = [this, k, method] { onConnect(k, method); };
      out.push_back(std::move(e));
    };
    if (withConnect) add(translate(engine_, QStringLiteral("Connect")), {});
    add(translate(engine_, QStringLiteral("Transfer file")), {.fileTransfer = true});
    if (!noCamera) add(translate(engine_, QStringLiteral("View camera")), {.viewCamera = true});
    if (!noTerminal) add(terminal, {.terminal = true});
    if (!noTunnel) add(translate(engine_, QStringLiteral("TCP tunneling")), {.tcpTunneling = true});
    return out;
  };
  std::vector<MenuEntry> menu = entries(QString(), false);
  MenuEntry sep;
  sep.kind = MenuEntry::Kind::divider;
  sep.dismissOnClicked = false;
  menu.push_back(sep);
  MenuEntry sub;
  sub.kind = MenuEntry::Kind::subMenu;
  sub.text = translate(engine_, QStringLiteral("Request approval"));
  sub.dismissOnClicked = false;
  sub.entries = entries(QStringLiteral("request-approval"), true);
  menu.push_back(std::move(sub));
  if (menu_) menu_->dismissAll();
  menu_ = new PopupMenu(std::move(menu), window());
  menu_->setObjectName(QStringLiteral("connect-menu"));
  menu_->setClock(*engine_.clock);
  // Deleting on close also clears the guarded menu_ pointer, so connectMenu() is null once the
  // menu is gone.
  menu_->setAttribute(Qt::WA_DeleteOnClose);
  menuButton_->setText(QStringLiteral("⋰"));  // turned while the menu shows
  // Tied to the menu's destruction, so the sign turns back however the menu was closed. The
  // guarded pointer covers a window teardown in which the button goes first.
  QObject::connect(menu_, &QObject::destroyed, menuButton_, [b = QPointer<QToolButton>(menuButton_)] {
    if (b) b->setText(QStringLiteral("⋯"));
  });
  menu_->popupAt(at);
}

}  // namespace veltrano::ui
