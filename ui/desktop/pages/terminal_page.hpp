// The terminal window's pieces: the connection manager that lets the tabs of
// one peer share one session (the last tab's release closes it), and the
// page of one tab: its TerminalModel shown in a TerminalView, sized with
// whole rows centred vertically, focused only once it has a size.
// Lifecycle: one manager per window; a page per tab. Threading: GUI thread only.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

#include "ui/models/ffi.hpp"
#include "ui/models/terminal_session.hpp"

namespace veltrano::ui {

class DesktopTabController;
class TerminalModel;
class TerminalSession;
class TerminalView;
class UiEngine;

struct TerminalConnectionParams {
  QString id;
  std::optional<QString> password;
  QString loginMethod;
  bool isSharedPassword = false, forceRelay = false;
  std::optional<QString> connToken;
};

class TerminalConnectionManager {
 public:
  TerminalConnectionManager(UiEngine& engine, QWidget* dialogHost) : engine_(engine), dialogHost_(dialogHost) {}
  ~TerminalConnectionManager();
  TerminalSession& getConnection(const TerminalConnectionParams& p);
  void releaseConnection(const QString& peerId);
  int getTerminalCount(const QString& peerId) const;
  bool hasConnection(const QString& peerId) const;
  TerminalSession* getExistingConnection(const QString& peerId) const;

 private:
  UiEngine& engine_;
  QPointer<QWidget> dialogHost_;
  std::map<QString, std::unique_ptr<TerminalSession>> connections_;
  std::map<QString, int> refCount_;
};

// Top and bottom padding that centre whole rows of cellHeight in height.
QMargins terminalPadding(double height, std::optional<double> cellHeight);

class TerminalPage : public QWidget {
  Q_OBJECT
 public:
  TerminalPage(UiEngine& engine, TerminalConnectionManager& connections, DesktopTabController& tabs,
               TerminalConnectionParams params, qint64 terminalId, QString tabKey,
               std::function<void(const QString&)> onClipboardWriteBlocked,
               std::function<void(const QString&)> onClipboardWriteSucceeded, QWidget* parent = nullptr);
  ~TerminalPage() override;
  TerminalSession& session() { return *session_; }
  TerminalModel& model() { return *model_; }
  TerminalView& view() { return *view_; }
  const TerminalConnectionParams& params() const { return params_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void requestFocusIfSelected();
  UiEngine& engine_;
  TerminalConnectionManager& connections_;
  QPointer<DesktopTabController> tabs_;
  TerminalConnectionParams params_;
  qint64 terminalId_;
  QString tabKey_;
  TerminalSession* session_;
  std::unique_ptr<TerminalModel> model_;
  TerminalView* view_;
  std::optional<double> cellHeight_;
  bool focusEnabled_ = false;
};

}  // namespace veltrano::ui
