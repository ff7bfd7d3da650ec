#include "ui/desktop/pages/terminal_tab_page.hpp"

#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>
#include <QPushButton>
#include <QVBoxLayout>
#include <QApplication>

#include <algorithm>

#include "ui/common/audit_dialogs.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/widgets/tabbar/close_confirm_dialog.hpp"
#include "ui/desktop/widgets/tabbar/connection_icon.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_calls.hpp"
#include "ui/models/settings_model.hpp"
#include "ui/models/terminal_model.hpp"
#include "ui/models/terminal_session.hpp"

namespace veltrano::ui {

namespace {
TerminalConnectionParams paramsOf(const QVariantMap& m) {
  TerminalConnectionParams p;
  p.id = m.value("id").toString();
  if (m.value("password").userType() == QMetaType::QString) p.password = m.value("password").toString();
  p.loginMethod = m.value("loginMethod").toString();
  p.isSharedPassword = m.value("isSharedPassword").toBool();
  p.forceRelay = m.value("forceRelay").toBool();
  if (m.value("connToken").userType() == QMetaType::QString) p.connToken = m.value("connToken").toString();
  return p;
}

QString peerOfKey(const QString& key) {
  const int i = key.lastIndexOf('_');
  return i >= 1 ? key.left(i) : QString();
}
}  // namespace

std::optional<std::pair<QString, qint64>> TerminalTabPage::parseTabKey(const QString& key) {
  const int i = key.lastIndexOf('_');
  if (i < 1) {
    qWarning().noquote() << "[TerminalTabPage] Invalid tabKey format: " + key;
    return std::nullopt;
  }
  bool ok = false;
  const qint64 id = key.mid(i + 1).toLongLong(&ok);
  if (!ok) {
    qWarning().noquote() << "[TerminalTabPage] Invalid terminalId in tabKey: " + key;
    return std::nullopt;
  }
  return std::make_pair(key.left(i), id);
}

TerminalTabPage::TerminalTabPage(UiEngine& engine, QVariantMap params, QWidget* host)
    : engine_(engine), params_(std::move(params)), host_(host),
      tabs_(std::make_unique<DesktopTabController>(engine, DesktopTabType::terminal)),
      connections_(std::make_unique<TerminalConnectionManager>(engine, host)) {
  putInstance(engine_, tabControllerKey(DesktopTabType::terminal), tabs_.get());
  tabs_->onSelected = [this](const QString& key) {
    if (QWidget* w = engine_.window()) w->setWindowTitle(getWindowNameWithId(engine_, key, std::nullopt));
  };
  tabs_->onRemoved = [this](int, const QString& key) {
    if (coordinator_.current() && coordinator_.current()->source.tabKey == key) closeNotice();
    auto it = pages_.find(key);
    if (it != pages_.end()) {
      delete it->second.data();
      pages_.erase(it);
    }
    if (tabs_->length() == 0) engine_.host().platformCall("close", {{"windowId", windowId()}});
  };
  tabs_->onCloseWindow = [this] {
    closeAllTabs();
    engine_.host().platformCall("close", {{"windowId", windowId()}});
  };
  qint64 id = params_.contains("terminalId") ? params_.value("terminalId").toLongLong() : nextTerminalId_++;
  if (id >= nextTerminalId_) nextTerminalId_ = id + 1;
  const TerminalConnectionParams p = paramsOf(params_);
  if (!p.id.isEmpty()) addTab(p, id);
  engine_.host().setMethodHandler(windowId(), [this](const QString& m, const QVariant& a, int from) {
    return handleMethod(m, a, from);
  });
}

TerminalTabPage::~TerminalTabPage() {
  engine_.host().setMethodHandler(windowId(), {});
  tabs_->onRemoved = {};
  tabs_->onSelected = {};
  coordinator_.clear();
  if (notice_) delete notice_.data();
  tabs_->clear();
  for (auto& [k, p] : pages_) delete p.data();
  pages_.clear();
  connections_.reset();
  engine_.instanceStore.erase(tabControllerKey(DesktopTabType::terminal));
}

TerminalPage* TerminalTabPage::page(const QString& key) const {
  auto it = pages_.find(key);
  return it == pages_.end() ? nullptr : it->second.data();
}

int TerminalTabPage::tabsOfPeer(const QString& peerId) const {
  return static_cast<int>(std::count_if(tabs_->tabs().begin(), tabs_->tabs().end(),
                                        [&](const TabInfo& t) { return peerOfKey(t.key) == peerId; }));
}

void TerminalTabPage::addTab(const TerminalConnectionParams& p, qint64 terminalId) {
  const QString key = p.id + "_" + QString::number(terminalId);
  if (tabs_->indexOf(key) >= 0) {
    tabs_->jumpToByKey(key);
    return;
  }
  const TerminalClipboardSource source{p.id, key, terminalId};
  std::function<void(const QString&)> blocked;
  if (canHandleTerminalClipboardWriteRequest(canConfigure(), clipboardOption()))
    blocked = [this, source](const QString& t) { onBlocked(source, t); };
  auto succeeded = [this, source](const QString&) {
    if (coordinator_.currentForSource(source)) closeNotice();
  };
  auto* page = new TerminalPage(engine_, *connections_, *tabs_, p, terminalId, key, blocked, succeeded);
  QString alias = peerOption(engine_, p.id, "alias");
  TabInfo tab;
  tab.key = key;
  tab.label = (alias.isEmpty() ? p.id : alias) + " #" + QString::number(terminalId);
  tab.closable = true;
  tab.onClose = [this, key] { closeTab(key); };
  tab.page = page;
  pages_[key] = page;
  tabs_->add(std::move(tab));
}

QVariant TerminalTabPage::handleMethod(const QString& method, const QVariant& arg, int fromWindowId) {
  qInfo().noquote() << "[Remote Terminal] call " + method + " from window " + QString::number(fromWindowId);
  if (method == "new_terminal") {
    const QVariantMap m = QJsonDocument::fromJson(arg.toString().toUtf8()).object().toVariantMap();
    windowOnTop(engine_, windowId());  // this window, which may be hidden since its last tab closed
    const TerminalConnectionParams p = paramsOf(m);
    if (p.id.isEmpty()) return {};
    qint64 id = m.contains("terminalId") ? m.value("terminalId").toLongLong() : nextTerminalId_++;
    if (id >= nextTerminalId_) nextTerminalId_ = id + 1;
    addTab(p, id);
  } else if (method == "restore_terminal_sessions") {
    restoreSessions(arg.toString());
  } else if (method == "onDestroy") {
    closeAllTabs();
  } else if (method == "rebuild") {
    engine_.reloadCurrentWindow();
  } else if (method == "active_session") {
    const int i = tabs_->selected();
    if (i >= 0 && i < tabs_->length() && peerOfKey(tabs_->tabs()[static_cast<size_t>(i)].key) == arg.toString()) {
      windowOnTop(engine_, windowId());
      return true;
    }
    return false;
  }
  return {};
}

void TerminalTabPage::addNewTerminalForCurrentPeer() {
  const int i = tabs_->selected();
  if (i < 0 || i >= tabs_->length()) return;
  if (auto k = parseTabKey(tabs_->tabs()[static_cast<size_t>(i)].key)) addNewTerminal(k->first);
}

void TerminalTabPage::addNewTerminal(const QString& peerId, std::optional<qint64> terminalId) {
  auto it = std::find_if(tabs_->tabs().begin(), tabs_->tabs().end(),
                         [&](const TabInfo& t) { return peerOfKey(t.key) == peerId; });
  if (it == tabs_->tabs().end()) return;
  TerminalPage* seed = page(it->key);
  if (!seed) return;
  qint64 id = terminalId ? *terminalId : nextTerminalId_++;
  if (id >= nextTerminalId_) nextTerminalId_ = id + 1;
  addTab(seed->params(), id);
}

void TerminalTabPage::restoreSessions(const QString& json) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    qWarning().noquote() << "Error parsing JSON arguments in _restoreSessions: " + err.errorString();
    return;
  }
  std::vector<qint64> ids;
  for (const QJsonValue& v : doc.object().value("persistent_sessions").toArray()) {
    if (v.isDouble() && v.toDouble() == static_cast<double>(static_cast<qint64>(v.toDouble())))
      ids.push_back(static_cast<qint64>(v.toDouble()));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > static_cast<size_t>(kMaxRestoredTabs)) {
    // A hostile peer could list millions; the lowest ids are restored.
    if (!std::exchange(restoreCapLogged_, true))
      qWarning().noquote() << "[TerminalTabPage] Restoring only the first " + QString::number(kMaxRestoredTabs) +
                                  " persistent terminals";
    ids.resize(kMaxRestoredTabs);
  }
  QString peer = doc.object().value("peer_id").toString();
  if (peer.isEmpty()) {
    const int i = tabs_->selected();
    if (i < 0 || i >= tabs_->length()) {
      qInfo().noquote() << "[TerminalTabPage] Skip restore: no selected tab";
      return;
    }
    auto k = parseTabKey(tabs_->tabs()[static_cast<size_t>(i)].key);
    if (!k) return;
    peer = k->first;
  }
  std::set<qint64> present;
  for (const TabInfo& t : tabs_->tabs()) {
    if (auto k = parseTabKey(t.key); k && k->first == peer) present.insert(k->second);
  }
  if (present.empty()) {
    qInfo().noquote() << "[TerminalTabPage] Skip restore: no seed tab for peer " + peer;
    return;
  }
  std::vector<qint64> todo;
  for (qint64 id : ids) {
    if (present.insert(id).second) todo.push_back(id);
  }
  // One tab now, the next 300 ms later.
  auto step = std::make_shared<std::function<void(size_t)>>();
  QPointer<TerminalTabPage> self(this);
  *step = [self, peer, todo, step](size_t i) {
    if (!self || i >= todo.size()) return;
    self->addNewTerminal(peer, todo[i]);
    if (i + 1 < todo.size()) self->engine_.clock->after(kRestoreGapMs, [step, i] { (*step)(i + 1); });
  };
  (*step)(0);
}

void TerminalTabPage::closeTerminalSessionIfNeeded(const QString& key, std::optional<int> peerTabCount,
                                                   bool persistAll, std::function<void()> done) {
  if (closingAll_) persistAll = true;
  auto k = parseTabKey(key);
  TerminalSession* s = k ? connections_->getExistingConnection(k->first) : nullptr;
  if (!s) return done();
  const bool persistent = s->model().calls().toggleOptionSync("terminal-persistent");
  if (persistent) {
    if (persistAll) return done();
    if (peerTabCount.value_or(tabsOfPeer(k->first)) <= 1) return done();
  }
  if (TerminalModel* m = s->terminalModel(k->second)) return m->closeTerminal(std::move(done));
  done();
}

void TerminalTabPage::closeTab(const QString& key) {
  if (!closingTabs_.insert(key).second) return;
  const int count = tabsOfPeer(peerOfKey(key));
  QPointer<TerminalTabPage> self(this);
  auto proceed = [self, key, count](bool cancelled) {
    if (!self) return;
    if (cancelled) {
      self->closingTabs_.erase(key);
      return;
    }
    self->closeTerminalSessionIfNeeded(key, count, false, [self, key] {
      if (!self) return;
      self->tabs_->closeBy(key);
      self->closingTabs_.erase(key);
    });
  };
  auditCloseCancelled(key, proceed);
}

void TerminalTabPage::auditCloseCancelled(const QString& key, std::function<void(bool)> done) {
  desktopTryShowTabAuditDialogCloseCancelled(
      key, *tabs_,
      [this](const TabInfo& t) -> std::optional<AuditSession> {
        TerminalPage* p = page(t.key);
        if (!p) return std::nullopt;
        TerminalSession& session = p->session();
        return AuditSession{engine_, session.dialogs(), session.ffi().sessionIdBytes(), t.key, session.model().ownHttp};
      },
      std::move(done));
}

void TerminalTabPage::closeAllTabs() {
  closingAll_ = true;
  QStringList keys;
  for (const TabInfo& t : tabs_->tabs()) keys << t.key;
  coordinator_.clear();
  if (notice_) notice_->hide();
  // The remote terminals first (the models go with their pages).
  for (const QString& key : keys) {
    if (!closingTabs_.count(key)) closeTerminalSessionIfNeeded(key, std::nullopt, true, [] {});
  }
  tabs_->clear();
}

void TerminalTabPage::handleWindowCloseButton(std::function<void(bool)> done) {
  closeTabbedWindow(
      engine_, *tabs_,
      [this](const QString& key, std::function<void(bool)> next) { auditCloseCancelled(key, std::move(next)); },
      [this] { closeAllTabs(); }, std::move(done));
}

bool TerminalTabPage::handleKey(QKeyEvent* e) {
  if (e->type() != QEvent::KeyPress) return false;
  const Qt::KeyboardModifiers m = e->modifiers();
  const bool command = isCommandModifier(m), shift = m & Qt::ShiftModifier;
  if (command && !shift && e->key() == Qt::Key_T) {
    addNewTerminalForCurrentPeer();
    return true;
  }
  if (command && !shift && e->key() == Qt::Key_W) {
    if (tabs_->length() <= 1) return false;
    closeTab(tabs_->tabs()[static_cast<size_t>(tabs_->selected())].key);
    return true;
  }
  if ((m & Qt::AltModifier) && (e->key() == Qt::Key_Left || e->key() == Qt::Key_Right)) {
    const int to = tabs_->selected() + (e->key() == Qt::Key_Left ? -1 : 1);
    if (to >= 0 && to < tabs_->length()) tabs_->jumpTo(to);
    return true;
  }
  if (command && e->key() >= Qt::Key_1 && e->key() <= Qt::Key_9) {
    const int i = e->key() - Qt::Key_1;
    if (i >= tabs_->length()) return false;
    tabs_->jumpTo(i);
    return true;
  }
  return false;
}

QString TerminalTabPage::clipboardOption() {
  return mainGetLocalOption(engine_, "allow-terminal-clipboard-write");
}

bool TerminalTabPage::canConfigure() {
  return !SettingsModel(engine_).settingsDisabled() && !isOptionFixed(engine_, "allow-terminal-clipboard-write");
}

bool TerminalTabPage::canWrite(const TerminalClipboardSource& s) {
  if (!canHandleTerminalClipboardWriteRequest(canConfigure(), clipboardOption())) return false;
  TerminalSession* session = connections_->getExistingConnection(s.peerId);
  return session && !session->closed() && session->clipboardGranted() && tabs_->indexOf(s.tabKey) >= 0 &&
         session->terminalModel(s.terminalId);
}

void TerminalTabPage::onBlocked(const TerminalClipboardSource& s, const QString& text) {
  auto req = coordinator_.recordBlocked([this](const TerminalClipboardSource& x) { return canWrite(x); },
                                        clipboardOption(), s, text);
  if (req) showNotice();
  if (notice_ && coordinator_.current()) {
    const bool consent = coordinator_.current()->needsConsent;
    positive_->setText(translate(engine_, consent ? "Enable" : "Copy to clipboard"));
    negative_->setText(translate(engine_, consent ? "Decline" : "Dismiss"));
  }
}

void TerminalTabPage::showNotice() {
  if (!notice_) {
    notice_ = new QFrame(host_);
    notice_->setObjectName("terminalClipboardNotice");
    auto* row = new QHBoxLayout(notice_);
    auto* text = new QLabel(translate(engine_, "terminal-clipboard-write-tip"), notice_);
    text->setTextFormat(Qt::PlainText);
    row->addWidget(text, 1);
    negative_ = new QPushButton(notice_);
    negative_->setObjectName("negative");
    positive_ = new QPushButton(notice_);
    positive_->setObjectName("positive");
    row->addWidget(negative_);
    row->addWidget(positive_);
    connect(positive_, &QPushButton::clicked, this, [this] { noticeAction(true); });
    connect(negative_, &QPushButton::clicked, this, [this] { noticeAction(false); });
    connect(&coordinator_, &TerminalClipboardNoticeCoordinator::changed, notice_, [this] {
      const bool on = coordinator_.showing() && !coordinator_.actionInFlight() && coordinator_.current();
      positive_->setEnabled(on);
      negative_->setEnabled(on);
    });
  }
  notice_->show();
  notice_->raise();
}

void TerminalTabPage::closeNotice() {
  if (!coordinator_.beginClose()) return;
  if (notice_) notice_->hide();
  coordinator_.clear();
}

void TerminalTabPage::noticeAction(bool positive) {
  auto req = coordinator_.claimCurrentAction();
  if (!req) return;
  if (positive) {
    const TerminalClipboardSource src = req->source;
    std::function<void()> after;
    if (req->needsConsent)
      after = [this] { mainSetLocalOption(engine_, "allow-terminal-clipboard-write", "Y"); };
    const bool written = completeTerminalClipboardWrite([this, src] { return canWrite(src); }, req->text, after);
    coordinator_.releaseAction();
    if (written) closeNotice();
    return;
  }
  if (req->needsConsent) mainSetLocalOption(engine_, "allow-terminal-clipboard-write", "N");
  coordinator_.releaseAction();
  closeNotice();
}

bool TerminalTabPage::eventFilter(QObject* o, QEvent* e) {
  // The window's keys come before the focused terminal's.
  if (e->type() != QEvent::KeyPress || !root_) return false;
  auto* w = qobject_cast<QWidget*>(o);
  if (!w || (w != root_ && !root_->isAncestorOf(w))) return false;
  return handleKey(static_cast<QKeyEvent*>(e));
}

namespace {
constexpr int kMenuEntryHeight = 20;  // the window's menu style
}  // namespace

QMenu* TerminalTabPage::tabMenu(const QString& key) {
  auto* menu = new QMenu(root_);
  menu->setStyleSheet("QMenu::separator { height: 3px; }");
  const auto k = parseTabKey(key);
  if (!k) return menu;
  const QString peer = k->first;
  QPointer<TerminalTabPage> self(this);
  // Widget entries: using one leaves the menu open.
  auto* add = new QPushButton(translate(engine_, "New tab"), menu);
  add->setObjectName("newTab");
  add->setFlat(true);
  add->setFixedHeight(kMenuEntryHeight);
  connect(add, &QPushButton::clicked, this, [self, peer] {
    if (!self) return;
    self->addNewTerminal(peer);
    self->closeNotice();
    if (self->root_) closeToasts(self->root_->window());
  });
  auto* addEntry = new QWidgetAction(menu);
  addEntry->setDefaultWidget(add);
  menu->addAction(addEntry);
  menu->addSeparator();
  auto* keep = new QCheckBox(translate(engine_, "Keep terminal sessions on disconnect"), menu);
  keep->setObjectName("keepSessions");
  keep->setFixedHeight(kMenuEntryHeight);
  TerminalSession* s = connections_->getExistingConnection(peer);
  keep->setEnabled(s != nullptr);
  if (s) {
    const SessionCalls calls = s->model().calls();
    keep->setChecked(calls.toggleOptionSync("terminal-persistent"));
    connect(keep, &QCheckBox::toggled, this, [calls](bool) { calls.toggleOption("terminal-persistent"); });
  }
  auto* keepEntry = new QWidgetAction(menu);
  keepEntry->setDefaultWidget(keep);
  menu->addAction(keepEntry);
  return menu;
}

QWidget* TerminalTabPage::buildView(QWidget* parent) {
  auto* root = new QWidget(parent);
  root_ = root;
  qApp->installEventFilter(this);
  auto* col = new QVBoxLayout(root);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  DesktopTabOptions o;
  o.onWindowCloseButton = [this](std::function<void(std::optional<bool>)> answer) {
    handleWindowCloseButton([answer](bool yes) { answer(yes); });
  };
  // The tab bar's add glyph, adding a tab of the selected tab's peer.
  std::unique_ptr<ActionIcon> glyph(makeAddButton(engine_));
  QPointer<TerminalTabPage> self(this);
  auto* add = new ActionIcon(engine_, "New tab", glyph->icon(), [self] {
    if (self) self->addNewTerminalForCurrentPeer();
  }, 12, 27, false);
  add->setObjectName("addButton");
  o.tail = add;
  o.labelGetter = [this](const QString& label) { return tablabelGetter(engine_, label); };
  o.labelLeading = [this](const QString& key) -> QWidget* { return makeConnectionIcon(engine_, peerOfKey(key)); };
  o.tabMenuBuilder = [this](const QString& key) { return tabMenu(key); };
  if (!host_) host_ = root;
  showNotice();
  notice_->setParent(root);
  notice_->hide();
  col->addWidget(notice_);
  col->addWidget(new DesktopTab(engine_, *tabs_, std::move(o), root), 1);
  return root;
}

}  // namespace veltrano::ui
