#include "ui/models/terminal_session.hpp"

#include <QDebug>

#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/terminal_model.hpp"

namespace veltrano::ui {

TerminalSession::TerminalSession(UiEngine& engine, QWidget* dialogHost)
    : engine_(engine), session_(std::make_unique<SessionController>(engine, QUuid::createUuid(), dialogHost)) {
  model().hooks.file = [this](const QString& name, const QJsonObject& e) { onRow(name, e); };
}

TerminalSession::~TerminalSession() {
  if (!peer_.isEmpty()) ConnectionTypeState::remove(engine_, peer_);
  close();
  model().hooks.file = {};
}

void TerminalSession::start(const QString& peerId, FFI::Start s) {
  s.isTerminal = true;
  // The tabs' connection icon follows this connection's report.
  peer_ = peerId;
  ConnectionTypeState::remove(engine_, peerId);
  ConnectionTypeState::init(engine_, peerId);
  session_->start(peerId, s);
  closed_ = false;
}

void TerminalSession::close() {
  if (closed_) return;
  closed_ = true;
  auto models = std::move(models_);
  models_.clear();
  for (auto& [id, m] : models) {
    if (m) m->dispose();
  }
  dialogs().dismissAll();
  session_->close();
}

bool TerminalSession::closed() const { return closed_ || session_->ffi().closed(); }

bool TerminalSession::clipboardGranted() const { return session_->model().permissions().value("clipboard", true).toBool(); }

void TerminalSession::registerTerminalModel(qint64 id, TerminalModel* m) {
  qInfo().noquote() << "[FFI] Registering terminal model for terminal " + QString::number(id);
  models_[id] = m;
}

void TerminalSession::unregisterTerminalModel(qint64 id) {
  qInfo().noquote() << "[FFI] Unregistering terminal model for terminal " + QString::number(id);
  models_.erase(id);
}

TerminalModel* TerminalSession::terminalModel(qint64 id) const {
  auto it = models_.find(id);
  return it == models_.end() ? nullptr : it->second.data();
}

void TerminalSession::routeTerminalResponse(const QJsonObject& event) {
  if (TerminalModel* m = terminalModel(TerminalModel::getTerminalIdFromEvt(event))) m->handleTerminalResponse(event);
}

void TerminalSession::onRow(const QString& name, const QJsonObject& event) {
  if (name == QLatin1String("terminal_response")) {
    routeTerminalResponse(event);
  } else if (name == QLatin1String("peer_info")) {
    peerInfoArrived_ = true;
    // A copy: onReady may close a tab, which unregisters its model.
    const auto models = models_;
    for (const auto& [id, m] : models) {
      if (m) m->onReady();
    }
  }
}

}  // namespace veltrano::ui
