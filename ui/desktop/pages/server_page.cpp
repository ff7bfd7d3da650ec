#include "ui/desktop/pages/server_page.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/foreign_text.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/widgets/chat_page.hpp"
#include "ui/desktop/widgets/connection_card.hpp"
#include "ui/desktop/widgets/tabbar/close_confirm_dialog.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui {

CmColumns cmColumns(int w) {
  int offset = w > kCmWidth ? kCmWidthWithSidePage - w : kCmWidth - w;
  if (offset < 0 || offset > 50) offset = 0;
  CmColumns c;
  c.card = kCmWidth - offset;
  if (w > kCmWidth) c.side = w - c.card;
  return c;
}

namespace {

// Longest file name a log entry shows.
constexpr qsizetype kMaxLogName = 1024;

QString actionLabel(CmFileAction a) {
  switch (a) {
    case CmFileAction::remoteToLocal: return QStringLiteral("Send");
    case CmFileAction::localToRemote: return QStringLiteral("Receive");
    case CmFileAction::remove: return QStringLiteral("Delete");
    case CmFileAction::createDir: return QStringLiteral("Create Folder");
    case CmFileAction::rename: return QStringLiteral("Rename");
    case CmFileAction::none: break;
  }
  return {};
}

QStringList logTexts(UiEngine& e, const CmFileLog& l) {
  QStringList out;
  const QString label = actionLabel(l.action);
  if (!label.isEmpty()) out << translate(e, label);
  // A peer's name: a break or a bidi override would hide the real path.
  out << foreignText(l.fileName, kMaxLogName, Breaks::marks, true);
  const bool progress = l.totalSize > 0 && l.state == CmJobState::inProgress;
  if (l.totalSize > 0) out << translate(e, "Total") + " " + readableFileSize(static_cast<double>(l.totalSize));
  if (progress) out << translate(e, "Speed") + " " + readableFileSize(l.speed) + "/s";
  if ((l.action == CmFileAction::remoteToLocal || l.action == CmFileAction::localToRemote) &&
      l.state != CmJobState::inProgress)
    out << translate(e, l.display());
  if (progress)
    out << QString::number(static_cast<int>(static_cast<double>(l.finishedSize) * 100.0 / static_cast<double>(l.totalSize))) + "%";
  return out;
}

const CmFileLog* logAt(const QModelIndex& i) {
  return static_cast<const CmFileLog*>(i.data(CmFileLogList::LogRole).value<const void*>());
}

// Paints a log entry as plain lines of text: peer file names are never markup.
class LogDelegate final : public QStyledItemDelegate {
 public:
  LogDelegate(UiEngine& e, QObject* parent) : QStyledItemDelegate(parent), engine_(e) {}
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    const CmFileLog* l = logAt(i);
    if (l == nullptr) return;
    p->save();
    p->setPen(o.palette.color(QPalette::Text));
    p->drawText(o.rect.adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere,
                logTexts(engine_, *l).join('\n'));
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    const CmFileLog* l = logAt(i);
    const int lines = l ? static_cast<int>(logTexts(engine_, *l).size()) : 1;
    return {o.rect.width(), lines * o.fontMetrics.height() + 8};
  }

 private:
  UiEngine& engine_;
};

}  // namespace

FileTransferLogPage::FileTransferLogPage(UiEngine& engine, CmFileModel& files, QWidget* parent)
    : QWidget(parent), engine_(engine), files_(files) {
  setObjectName("fileTransferLog");
  auto* col = new QVBoxLayout(this);
  empty_ = new QLabel(translate(engine, "No transfers in progress"), this);
  empty_->setObjectName("noTransfers");
  static_cast<QLabel*>(empty_)->setAlignment(Qt::AlignCenter);
  list_ = new QListView(this);
  list_->setObjectName("logList");
  list_->setUniformItemSizes(false);
  list_->setItemDelegate(new LogDelegate(engine, list_));
  col->addWidget(empty_);
  col->addWidget(list_);
  connect(&files_, &CmFileModel::currentChanged, this, [this] { refresh(); });
  refresh();
}

void FileTransferLogPage::refresh() {
  CmFileLogList* m = files_.current();
  if (list_->model() != m) {
    list_->setModel(m);
    if (m != nullptr) {
      connect(m, &QAbstractItemModel::rowsInserted, this, [this] { refresh(); });
      connect(m, &QAbstractItemModel::rowsRemoved, this, [this] { refresh(); });
    }
  }
  const bool none = m == nullptr || m->rowCount() == 0;
  empty_->setVisible(none);
  list_->setVisible(!none);
}

QStringList FileTransferLogPage::rowTexts(int row) const {
  CmFileLogList* m = files_.current();
  if (m == nullptr || row < 0 || row >= m->rowCount()) return {};
  return logTexts(engine_, m->entries()[static_cast<size_t>(row)]);
}

DesktopServerPage::DesktopServerPage(UiEngine& engine, QWidget* parent)
    : QWidget(parent), engine_(engine), server_(std::make_unique<ServerModel>(engine)) {
  setObjectName("cmPage");
  files_ = std::make_unique<CmFileModel>(*server_);
  files_->sidePageOpen = [this] { return sideOpen_; };
  QPointer<UiEngine> ep(&engine);
  chat_ = std::make_unique<ChatModel>([ep](const MessageKey& key, const QString& text) {
    if (ep) CmClientActions(*ep).sendChat(key.connId, text);
  }, *engine.clock);
  chat_->clickCheck = [ep](int connId, std::function<void()> action) {
    if (ep) checkClickTime(*ep, connId, std::move(action));
  };
  chat_->clientConnected = [server = QPointer<ServerModel>(server_.get())](int connId) {
    auto c = server ? server->clientById(connId) : nullptr;
    return c != nullptr && !c->disconnected;
  };
  QPointer<ServerModel> server(server_.get());
  CmClientActions(engine).hideCm([server](bool hide) {
    if (server) server->hideCm = hide;
  });
  server_->window.close = [this] { closeWindow(); };
  server_->cardBuilder = [this](const std::shared_ptr<Client>& c) -> QWidget* {
    auto* card = new ConnectionCard(*server_, c);
    card->toggleSidePage = [this](const Client& of) {
      if (of.type() == ClientType::file) toggleCMFilePage();
      else toggleCMChatPage({of.peerId, of.id});
    };
    return card;
  };
  // A reconnecting peer's conversation goes on under its new connection.
  server_->onTabAdded = [this](const Client& c) { chat_->updateConnIdOfKey({c.peerId, c.id}); };
  DesktopTabController& tabs = server_->tabController();
  putInstance(engine, tabControllerKey(DesktopTabType::cm), &tabs);
  tabs.onRemoved = [this](int, const QString&) {
    if (server_->tabController().length() == 0) closeWindow();
  };
  tabs.onSelected = [this](const QString& key) { onSelected(key); };

  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  waiting_ = new QWidget(this);
  waiting_->setObjectName("cmWaiting");
  auto* wcol = new QVBoxLayout(waiting_);
  wcol->setContentsMargins(0, 0, 0, 0);
  auto* title = new QWidget(waiting_);
  title->setFixedHeight(28);
  auto* trow = new QHBoxLayout(title);
  trow->setContentsMargins(0, 0, 0, 0);
  trow->addWidget(loadIcon(30, title));
  trow->addStretch(1);
  trow->addSpacing(4);
  auto* close = new QToolButton(title);
  close->setObjectName("cmCloseButton");
  close->setText(QStringLiteral("×"));
  connect(close, &QToolButton::clicked, this, [this] { closeWindow(); });
  trow->addWidget(close);
  wcol->addWidget(title);
  auto* wait = new QLabel(translate(engine, "Waiting"), waiting_);
  wait->setObjectName("waitingText");
  wait->setAlignment(Qt::AlignCenter);
  wcol->addWidget(wait, 1);
  stack_->addWidget(waiting_);

  tabsArea_ = new QWidget(this);
  auto* row = new QHBoxLayout(tabsArea_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sideColumn_ = new QWidget(tabsArea_);
  sideColumn_->setObjectName("cmSidePage");
  new QVBoxLayout(sideColumn_);
  sideColumn_->layout()->setContentsMargins(0, 0, 0, 0);
  auto unlessAllowed = [](UiEngine& e) { return !allowRemoteCMModification(e); };
  row->addWidget(buildRemoteBlock(engine, sideColumn_, true, unlessAllowed, tabsArea_));
  DesktopTabOptions opts;
  opts.showMaximize = false;
  opts.maxLabelWidth = 100;
  opts.tooltip = [](const QString& key) { return key; };
  opts.labelTrailing = [this](const QString& key) -> QWidget* {
    auto c = server_->clientById(key.toInt());
    return unreadMessageCountBadge(c ? c->unreadChatMessageCount : 0);
  };
  opts.onWindowCloseButton = [this](std::function<void(std::optional<bool>)> answer) {
    const bool ask = server_->tabController().length() >= 2 &&
                     mainGetLocalBoolOptionSync(engine_, QStringLiteral("enable-confirm-closing-tabs"));
    if (!ask) {
      closeWindow();
      answer(true);
      return;
    }
    QPointer<DesktopServerPage> self(this);
    closeConfirmDialog(engine_, [self, answer](bool yes) {
      if (yes && self) self->closeWindow();
      answer(yes);
    });
  };
  auto* tab = new DesktopTab(engine, tabs, opts);
  tab_ = tab;
  // Keys typed by the peer reach the focused widget: unless the local user
  // allows it, nothing in the card column takes focus (see eventFilter).
  cardFocus_ = allowRemoteCMModification(engine);
  if (!cardFocus_) keepFocusOut(tab);
  cardColumn_ = buildRemoteBlock(engine, tab, false, unlessAllowed, tabsArea_);
  cardColumn_->setObjectName("cmCardColumn");
  row->addWidget(cardColumn_);
  stack_->addWidget(tabsArea_);

  connect(server_.get(), &ServerModel::changed, this, [this] {
    rebuild();
    tab_->rebuild();  // the unread badges
    if (auto* chat = qobject_cast<ChatPage*>(sideContent_)) chat->updateReadOnly();  // a client that left: read-only
  });
  // The side page follows the selected client.
  connect(chat_.get(), &ChatModel::changed, this, [this] {
    if (sideOpen_ && sideClientId_ != selectedClientId()) fillSidePage();
  });
  connect(&tabs, &DesktopTabController::changed, this, [this] { rebuild(); });
  qApp->installEventFilter(this);
  // The window manager's close (its close button or key, on a window in front
  // or minimised) ends the sessions as the page's own close does: the window
  // hidden alone would leave the peers in control.
  closeListener_ = engine.host().addEventListener(engine.ownWindowId(), [this](WindowEvent e) {
    if (e == WindowEvent::Close) closeWindow();
  });
  rebuild();
  server_->updateClientState();
}

DesktopServerPage::~DesktopServerPage() {
  engine_.host().removeEventListener(engine_.ownWindowId(), closeListener_);
  qApp->removeEventFilter(this);
  engine_.instanceStore.erase(tabControllerKey(DesktopTabType::cm));
}

void DesktopServerPage::listenTo(FfiModel& model) {
  model.hooks.server = [this](const QString& name, const QJsonObject& e) { onCmEvent(name, e); };
}

void DesktopServerPage::onCmEvent(const QString& name, const QJsonObject& e) {
  if (name == QLatin1String("cm_file_transfer_log")) files_->onFileTransferLog(e);
  else if (name == QLatin1String("chat_server_mode")) receiveChat(e);
  else server_->onEvent(name, e);
}

void DesktopServerPage::rebuild() {
  const bool any = !server_->clients().empty();
  stack_->setCurrentWidget(any ? tabsArea_ : waiting_);
  layoutColumns();
}

void DesktopServerPage::layoutColumns() {
  if (cardColumn_ == nullptr) return;
  const CmColumns c = cmColumns(width());
  const bool side = sideOpen_ && c.side > 0;
  cardColumn_->setFixedWidth(side ? c.card : std::max(width(), 1));
  sideColumn_->parentWidget()->setVisible(side);
  if (side) sideColumn_->parentWidget()->setFixedWidth(c.side);
}

void DesktopServerPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutColumns();
}

int DesktopServerPage::selectedClientId() const {
  const int sel = server_->tabController().selected();
  const auto& clients = server_->clients();
  return sel >= 0 && sel < static_cast<int>(clients.size()) ? clients[static_cast<size_t>(sel)]->id : -1;
}

void DesktopServerPage::receiveChat(const QJsonObject& e) {
  const QString text = e.value("text").toString();
  if (text.isEmpty()) return;
  bool ok = false;
  const int id = e.value("id").toString().toInt(&ok, 10);
  auto c = ok ? server_->clientById(id) : nullptr;
  if (!c) {
    qWarning() << "Failed to receive msg, client is null";
    return;
  }
  // Shown and brought to the front, out of its minimised state too.
  if (server_->window.show) server_->window.show();
  if (server_->window.onTop) server_->window.onTop();
  // A message for another client while the user types here only counts as unread.
  const bool typing = sideContent_ != nullptr && sideContent_->isAncestorOf(QApplication::focusWidget());
  const int at = server_->tabController().indexOf(QString::number(id));
  if (at == server_->tabController().selected() || !typing) {
    server_->tabController().jumpTo(at);
  } else {
    ++c->unreadChatMessageCount;
    emit server_->changed();
  }
  const MessageKey key{c->peerId, c->id};
  if (!sideOpen_) toggleCMChatPage(key);
  chat_->receive(key, c->name, text);
}

bool DesktopServerPage::toggleCMChatPage(const MessageKey& key) {
  if (!(chat_->currentKey() == key)) {
    auto c = server_->clientById(key.connId);
    chat_->changeCurrentKey(key, c ? c->name : QString());
  }
  return toggleCMSidePage();
}

bool DesktopServerPage::toggleCMSidePage() {
  // A toggle started while one runs (from a signal of the first) changes nothing.
  if (sideToggling_) return false;
  sideToggling_ = true;
  const bool opening = !sideOpen_;
  setSidePageOpen(opening);
  if (opening) {
    QPointer<DesktopServerPage> self(this);
    engine_.clock->after(100, [self] {
      if (!self || self->sideContent_ == nullptr) return;
      if (auto* input = self->sideContent_->findChild<QLineEdit*>("chatInput"); input && input->isVisible())
        input->setFocus();
    });
  }
  sideToggling_ = false;
  return true;
}

void DesktopServerPage::setSidePageOpen(bool open) {
  const bool opening = open && !sideOpen_;
  sideOpen_ = open;
  fillSidePage();
  if (opening) {
    // Opening reads the selected client's chat.
    if (auto c = server_->clientById(sideClientId_); c && c->unreadChatMessageCount > 0) {
      c->unreadChatMessageCount = 0;
      emit server_->changed();
    }
  }
  if (QWidget* w = window(); w != nullptr && w->isWindow() && w != this) {
    w->show();
    w->setFixedSize(open ? kCmWidthWithSidePage : kCmWidth, kCmHeight);
    if (QScreen* screen = w->screen()) {
      const QRect area = screen->availableGeometry();  // the window sits at the screen's top-right
      w->move(area.right() + 1 - w->frameGeometry().width(), area.top());
    }
  }
  layoutColumns();
}

void DesktopServerPage::fillSidePage() {
  sideClientId_ = -1;
  if (sideContent_ != nullptr) {
    sideContent_->deleteLater();
    sideContent_ = nullptr;
  }
  if (sideOpen_) {
    const int sel = server_->tabController().selected();
    const auto& clients = server_->clients();
    if (sel >= 0 && sel < static_cast<int>(clients.size())) {
      sideClientId_ = clients[static_cast<size_t>(sel)]->id;
      if (clients[static_cast<size_t>(sel)]->type() == ClientType::file)
        sideContent_ = new FileTransferLogPage(engine_, *files_, sideColumn_);
      else
        sideContent_ = new ChatPage(engine_, *chat_, sideColumn_);
      sideColumn_->layout()->addWidget(sideContent_);
    }
  }
}

void DesktopServerPage::onSelected(const QString& key) {
  bool ok = false;
  const int id = key.toInt(&ok, 10);
  if (!ok) return;
  auto c = server_->clientById(id);
  if (!c) return;
  const MessageKey mk{c->peerId, c->id};
  chat_->changeCurrentKey(mk, c->name);
  if (c->unreadChatMessageCount > 0) {
    QPointer<DesktopServerPage> self(this);
    std::weak_ptr<Client> weak = c;
    engine_.clock->after(0, [self, weak] {
      auto cl = weak.lock();
      if (!self || !cl) return;
      cl->unreadChatMessageCount = 0;
      if (!self->sideOpen_) self->setSidePageOpen(true);
      emit self->server_->changed();
    });
  }
  if (QWidget* w = window(); w != nullptr && w != this)
    w->setWindowTitle(getWindowNameWithId(engine_, c->peerId, std::nullopt));
  files_->updateCurrentClientId(id);
}

void DesktopServerPage::closeWindow() {
  if (closing_) return;
  closing_ = true;
  server_->closeAll(true);
  engine_.host().platformCall(QStringLiteral("terminate"), {});
}

void DesktopServerPage::keepFocusOut(QWidget* w) {
  w->setFocusPolicy(Qt::NoFocus);
  for (QWidget* c : w->findChildren<QWidget*>()) c->setFocusPolicy(Qt::NoFocus);
}

bool DesktopServerPage::eventFilter(QObject* watched, QEvent* event) {
  // A widget sets its own focus policy in its constructor, after it joined
  // its parent: it is taken out at its polish; a built widget moved into the
  // column at once.
  if (!cardFocus_ && tab_ != nullptr && (event->type() == QEvent::Polish || event->type() == QEvent::ChildAdded)) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w != nullptr && (w == tab_ || tab_->isAncestorOf(w))) {
      if (event->type() == QEvent::Polish) w->setFocusPolicy(Qt::NoFocus);
      else if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) keepFocusOut(child);
    }
  }
  if ((event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress) &&
      server_->cmHiddenTimerActive()) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w != nullptr && (w == this || isAncestorOf(w))) server_->cancelCmHiddenTimer();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace veltrano::ui
