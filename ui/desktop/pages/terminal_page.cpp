#include "ui/desktop/pages/terminal_page.hpp"

#include <QDebug>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/desktop/widgets/terminal/terminal_view.hpp"
#include "ui/models/terminal_model.hpp"
#include "ui/models/terminal_session.hpp"

namespace veltrano::ui {

TerminalConnectionManager::~TerminalConnectionManager() {
  for (auto& [peer, s] : connections_) s->close();
}

TerminalSession& TerminalConnectionManager::getConnection(const TerminalConnectionParams& p) {
  auto it = connections_.find(p.id);
  if (it == connections_.end() || it->second->closed()) {
    qInfo().noquote() << "[TerminalConnectionManager] Creating new terminal connection for peer " + p.id;
    auto s = std::make_unique<TerminalSession>(engine_, dialogHost_.data());
    FFI::Start st;
    st.password = p.password.value_or(QString());
    st.isSharedPassword = p.isSharedPassword;
    st.forceRelay = p.forceRelay;
    st.connToken = p.connToken;
    st.loginMethod = p.loginMethod;
    s->start(p.id, st);
    auto& ref = connections_[p.id];
    ref = std::move(s);
    refCount_[p.id] = 1;
    putInstance(engine_, "terminal_" + p.id, ref.get());
    qInfo().noquote() << "[TerminalConnectionManager] New connection created. Total connections: " +
                             QString::number(connections_.size());
    return *ref;
  }
  const int count = ++refCount_[p.id];
  qInfo().noquote() << "[TerminalConnectionManager] Reusing existing connection for peer " + p.id +
                           ". Reference count: " + QString::number(count);
  return *it->second;
}

void TerminalConnectionManager::releaseConnection(const QString& peerId) {
  const int count = getTerminalCount(peerId);
  qInfo().noquote() << "[TerminalConnectionManager] Releasing connection for peer " + peerId +
                           ". Current ref count: " + QString::number(count);
  if (count > 1) {
    refCount_[peerId] = count - 1;
    qInfo().noquote() << "[TerminalConnectionManager] Connection still in use. New ref count: " +
                             QString::number(count - 1);
    return;
  }
  auto it = connections_.find(peerId);
  if (it == connections_.end()) return;
  qInfo().noquote() << "[TerminalConnectionManager] Closing connection for peer " + peerId + " (last reference)";
  auto s = std::move(it->second);
  connections_.erase(it);
  refCount_.erase(peerId);
  engine_.instanceStore.erase("terminal_" + peerId);
  s->close();
}

int TerminalConnectionManager::getTerminalCount(const QString& peerId) const {
  auto it = refCount_.find(peerId);
  return it == refCount_.end() ? 0 : it->second;
}

bool TerminalConnectionManager::hasConnection(const QString& peerId) const {
  auto it = connections_.find(peerId);
  return it != connections_.end() && !it->second->closed();
}

TerminalSession* TerminalConnectionManager::getExistingConnection(const QString& peerId) const {
  auto it = connections_.find(peerId);
  return it == connections_.end() ? nullptr : it->second.get();
}

QMargins terminalPadding(double h, std::optional<double> ch) {
  const QMargins def(5, 2, 5, 2);
  if (!std::isfinite(h) || h <= 0 || !ch || !std::isfinite(*ch) || *ch <= 0) return def;
  const double rows = std::floor(h / *ch);
  const double rest = h - rows * *ch;
  if (rows <= 0 || !std::isfinite(rest) || rest < 0) return def;
  // Whole rows fill the height; the rest splits above and below (a half
  // pixel goes below).
  const int top = static_cast<int>(std::floor(rest / 2));
  return {5, top, 5, static_cast<int>(std::ceil(rest / 2))};
}

TerminalPage::TerminalPage(UiEngine& engine, TerminalConnectionManager& connections, DesktopTabController& tabs,
                           TerminalConnectionParams params, qint64 terminalId, QString tabKey,
                           std::function<void(const QString&)> onBlocked,
                           std::function<void(const QString&)> onSucceeded, QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      connections_(connections),
      tabs_(&tabs),
      params_(std::move(params)),
      terminalId_(terminalId),
      tabKey_(std::move(tabKey)) {
  setObjectName("terminalPage");
  session_ = &connections_.getConnection(params_);
  model_ = std::make_unique<TerminalModel>(*session_, terminalId_);
  model_->onClipboardWriteBlocked = std::move(onBlocked);
  model_->onClipboardWriteSucceeded = std::move(onSucceeded);
  qInfo().noquote() << "[TerminalPage] Terminal model created for terminal " + QString::number(terminalId_);
  QPointer<TerminalPage> self(this);
  model_->onResize = [self](int cols, int rows, int, int h) {
    if (!self) return;
    self->cellHeight_ = h;
    if (!self->focusEnabled_ && cols > 0 && rows > 0) {
      self->focusEnabled_ = true;
      self->requestFocusIfSelected();
    }
  };
  session_->registerTerminalModel(terminalId_, model_.get());
  model_->onTerminalClosed = [self] {
    if (self && self->tabs_) self->tabs_->closeBy(self->tabKey_);
  };
  view_ = new TerminalView(model_->terminal(), *engine_.clock, this);
  view_->setFocusPolicy(Qt::NoFocus);  // until the terminal has a size
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(view_);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0x1E, 0x1E, 0x1E));
  setPalette(pal);
  connect(&tabs, &DesktopTabController::changed, this, [this] { requestFocusIfSelected(); });
  // A password or "Connecting..." dialog had the keys: the shell takes them back.
  connect(&session_->dialogs(), &OverlayDialogManager::allClosed, this, [this] { requestFocusIfSelected(); });
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    if (self->tabs_ && self->tabs_->onSelected) self->tabs_->onSelected(self->params_.id);
    if (self->connections_.hasConnection(self->params_.id) && self->connections_.getTerminalCount(self->params_.id) > 1) {
      self->model_->openTerminal();
    } else if (!self->session_->peerInfoArrived() && self->session_->dialogs().tags().isEmpty()) {
      // The peer's information may come before this first frame (a slow
      // first layout): the dialog that waits for it would then stay, and
      // an error already shown would be covered.
      UiEngine& e = self->engine_;
      self->session_->dialogs().showLoading(translate(e, "Connecting..."), [&e] { closeConnection(e); });
    }
  });
}

TerminalPage::~TerminalPage() {
  session_->unregisterTerminalModel(terminalId_);
  model_->dispose();
  delete view_;
  view_ = nullptr;
  model_.reset();
  connections_.releaseConnection(params_.id);
}

void TerminalPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  view_->setPadding(terminalPadding(height(), cellHeight_ ? cellHeight_ : std::optional<double>(view_->cellHeight())));
}

void TerminalPage::requestFocusIfSelected() {
  if (!focusEnabled_ || !tabs_) return;
  QPointer<TerminalPage> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self || !self->focusEnabled_ || !self->tabs_) return;
    if (!self->session_->dialogs().tags().isEmpty()) return;  // a dialog has the keys
    const int i = self->tabs_->selected();
    if (i < 0 || i >= self->tabs_->length() || self->tabs_->tabs()[static_cast<size_t>(i)].key != self->tabKey_) return;
    self->view_->setFocusPolicy(Qt::StrongFocus);
    if (!self->view_->hasFocus()) self->view_->setFocus(Qt::OtherFocusReason);
  });
}

}  // namespace veltrano::ui
