// The card of one incoming connection in the manager window: who connects
// and how, its state and connected time, its permissions and the buttons to
// accept, cancel, disconnect, answer a voice call, switch back or close.
// Every button runs through checkClickTime, so a click the remote peer
// injects into this machine cannot operate the card.
// Lifecycle: one per tab, owned by the tab bar's page area; it redraws on
// every change of its ServerModel. Threading: GUI thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "ui/common/ui_clock.hpp"
#include "ui/models/cm_client_actions.hpp"
#include "ui/models/server_model.hpp"

class QVBoxLayout;

namespace veltrano::ui {

class UiEngine;

class ConnectionCard : public QWidget {
  Q_OBJECT
 public:
  ConnectionCard(ServerModel& server, std::shared_ptr<Client> client, QWidget* parent = nullptr);
  ~ConnectionCard() override;
  qint64 connectedSeconds() const { return client_->connectedSeconds; }
  // Side-page toggles of the chat button (set by the window).
  std::function<void(const Client&)> toggleSidePage;

 private:
  void rebuild();
  QWidget* buildHeader();
  QWidget* buildPrivileges();
  QWidget* buildControls();
  void switchPermission(const QString& name, bool Client::* field);

  ServerModel& server_;
  std::shared_ptr<Client> client_;
  QVBoxLayout* layout_;
  PeriodicTimer clockTimer_;
};

}  // namespace veltrano::ui
