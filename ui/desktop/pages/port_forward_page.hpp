// The view of one port-forward session (one tab of the port-forward window).
// A tunnel session shows the peer's saved forwards with an add row; an RDP
// session shows one "New RDP" button. The core does the forwarding: Add and
// Remove only ask it to change the peer's saved list and its running
// listeners, and the table is reloaded from the saved list afterwards.
// Lifecycle: made per tab; the session starts in the constructor and ends in
// the destructor. Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "ui/models/session_controller.hpp"

class QFrame;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;
class OverlayDialogManager;
class DesktopTabController;

struct PortForwardParams {
  QString id;
  std::optional<QString> password;
  QString loginMethod;
  bool isRDP = false;
  bool forceRelay = false;
  bool isSharedPassword = false;
  std::optional<QString> connToken;
};

struct PortForward {
  int localPort = 0;
  QString remoteHost;
  int remotePort = 0;
  friend bool operator==(const PortForward&, const PortForward&) = default;
};

// The "port_forwards" of a peer's settings record (JSON text); none when the
// record is no object or an entry is not [integer, text, integer] (why in `error`).
std::optional<std::vector<PortForward>> parsePortForwards(const QString& peerRecord, QString* error = nullptr);

// The whole-text rule of the two port inputs: 0 to 65535 without leading zeros.
QString portPattern();

class PortForwardPage : public QWidget {
  Q_OBJECT
 public:
  PortForwardPage(UiEngine& engine, PortForwardParams params, DesktopTabController* tabs = nullptr,
                  QWidget* parent = nullptr);
  ~PortForwardPage() override;

  SessionController& session() { return session_; }
  FFI& ffi() { return session_.ffi(); }
  FfiModel& ffiModel() { return session_.model(); }
  OverlayDialogManager& dialogs() { return session_.dialogs(); }
  const PortForwardParams& params() const { return params_; }
  const std::vector<PortForward>& forwards() const { return forwards_; }
  void refreshTunnelConfig();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void buildTunnel(QVBoxLayout* box);
  QWidget* buildTunnelAddRow();
  QWidget* buildTunnelDataRow(int index);
  void buildRdp(QVBoxLayout* box);
  QWidget* buildPrompt();
  void rebuildRows();
  void add();
  void remove(int localPort);

  UiEngine& engine_;
  PortForwardParams params_;
  SessionController session_;
  std::vector<PortForward> forwards_;
  QWidget* prompt_ = nullptr;
  QLineEdit* localPort_ = nullptr;
  QLineEdit* remoteHost_ = nullptr;
  QLineEdit* remotePort_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace veltrano::ui
