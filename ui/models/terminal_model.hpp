// The UI side of one remote terminal (one per terminal tab): it owns the
// emulator, is the only place where terminal traffic crosses the bridge,
// holds typed input until the peer opened the terminal (at most
// kMaxHeldInput characters) and output until the view has a size (about
// kMaxHeldOutput bytes), and reports every resize of the view to the peer.
// Lifecycle: made and disposed by its TerminalPage; registered in the shared
// TerminalSession between. Threading: GUI thread only.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "ui/models/veltrano_terminal.hpp"

namespace veltrano::ui {

class TerminalSession;
class UiEngine;

class TerminalModel : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kMaxHeldOutput = 8192;
  static constexpr qsizetype kMaxHeldInput = 8192;
  static constexpr int kOpenTimeoutMs = 5000;
  static constexpr int kCloseTimeoutMs = 3000;

  TerminalModel(TerminalSession& session, qint64 terminalId);
  ~TerminalModel() override;

  const QString peerId;
  const qint64 terminalId;
  VeltranoTerminal& terminal() { return *terminal_; }
  TerminalSession& session() { return session_; }
  bool opened() const { return opened_; }
  bool viewReady() const { return viewReady_; }
  qsizetype bufferedOutputChars() const { return bufferedOutputChars_; }

  void openTerminal(bool force = false);
  void onReady();
  // done runs when the close has been answered (or timed out); at once when not open.
  void closeTerminal(std::function<void()> done = {});
  void pasteText(const QString& text);
  void handleTerminalResponse(const QJsonObject& event);
  static qint64 getTerminalIdFromEvt(const QJsonObject& event);
  static bool getSuccessFromEvt(const QJsonObject& event);
  static qint64 getExitCodeFromEvt(const QJsonObject& event);
  void dispose();

  std::function<void(int cols, int rows, int cellWidth, int cellHeight)> onResize;
  std::function<void()> onTerminalClosed;
  std::function<void(const QString&)> onClipboardWriteBlocked, onClipboardWriteSucceeded;
  // A touch front end's latched on-screen Ctrl and Alt keys: is one latched,
  // and the latch was used by a typed character. Unset on desktop.
  std::function<bool()> ctrlModifierActive, altModifierActive;
  std::function<void()> onCtrlModifierUsed, onAltModifierUsed;
  // The clipboard writer of OSC 52 (tests put a failing one here).
  std::function<bool(const QString&)> clipboardWriter = writeTerminalClipboardPlatform;

 signals:
  void changed();

 private:
  void handleInput(const QString& text);
  void sendInputPayload(const QString& text);
  void handleOpened(const QJsonObject& e);
  void handleData(const QJsonObject& e);
  void handleClosed(const QJsonObject& e);
  void handleError(const QJsonObject& e);
  void processBufferedInput(QStringList pending);
  void writeToTerminal(const QByteArray& bytes, bool suppress);
  void writeChunk(const QByteArray& bytes, bool suppress);
  void handleResize(int cols, int rows, int w, int h);
  void scheduleMarkViewReady();
  void markViewReady();
  void flushOutputBuffer();
  void display(const QString& text) { terminal_->writeText(text); }
  // An asynchronous bridge call with a time limit (0: none): `send` makes the
  // call with the completion it is given; exactly one of ok or fail runs,
  // fail with the error text.
  void withLimit(int limitMs, const QString& timeoutText, std::function<void()> ok,
                 std::function<void(const QString&)> fail, const std::function<void(std::function<void()>)>& send);
  QByteArray sid() const;
  int id() const { return static_cast<int>(terminalId); }

  TerminalSession& session_;
  UiEngine& engine_;
  std::unique_ptr<VeltranoTerminal> terminal_;
  bool opened_ = false, disposed_ = false;
  QStringList inputBuffer_;
  qsizetype heldInputChars_ = 0;
  bool inputDropLogged_ = false;
  std::vector<QByteArray> outputChunks_;
  std::vector<bool> outputChunkSuppress_;
  qsizetype bufferedOutputChars_ = 0;
  bool viewReady_ = false, markViewReadyScheduled_ = false, muteEmulatorOutput_ = false, replayPending_ = false;
};

}  // namespace veltrano::ui
