// What terminal programs' clipboard writes (OSC 52) share: the write
// permission and its stored decision ("allow-terminal-clipboard-write": empty
// undecided, "Y", "N"), the platform writer, the guarded completion of a held
// write, and the state of the one consent notice of a terminal window.
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace veltrano::ui {

enum class TerminalClipboardWritePermission { unconfigured, allowed, denied };
QString toText(TerminalClipboardWritePermission p);

TerminalClipboardWritePermission terminalClipboardWritePermission(const QString& option, bool canAsk,
                                                                  bool clipboardGranted);
bool canHandleTerminalClipboardWriteRequest(bool canConfigure, const QString& option);
// Sets the system clipboard as plain text; false (logged) when it did not take.
bool writeTerminalClipboardPlatform(const QString& text);
// The held write: false when canWrite says no or the clipboard fails; the
// after-write step (storing the decision) runs only after a write.
bool completeTerminalClipboardWrite(const std::function<bool()>& canWrite, const QString& text,
                                    const std::function<void()>& afterWrite = {},
                                    const std::function<bool(const QString&)>& writer = writeTerminalClipboardPlatform);

// The tab whose program wrote.
struct TerminalClipboardSource {
  QString peerId, tabKey;
  qint64 terminalId = 0;
  bool operator==(const TerminalClipboardSource&) const = default;
};

struct TerminalClipboardNoticeRequest {
  TerminalClipboardSource source;
  QString text;
  bool needsConsent = false;
};

class TerminalClipboardNoticeCoordinator : public QObject {
  Q_OBJECT
 public:
  // A request when a notice should be shown now; none when refused or when
  // the notice on screen now acts on this newer write.
  std::optional<TerminalClipboardNoticeRequest> recordBlocked(
      const std::function<bool(const TerminalClipboardSource&)>& canWrite, const QString& option,
      const TerminalClipboardSource& source, const QString& text);
  std::optional<TerminalClipboardNoticeRequest> currentForSource(const TerminalClipboardSource& s) const;
  std::optional<TerminalClipboardNoticeRequest> claimCurrentAction();
  void releaseAction();
  bool beginClose();
  void clear();
  const std::optional<TerminalClipboardNoticeRequest>& current() const { return current_; }
  bool showing() const { return showing_; }
  bool actionInFlight() const { return actionInFlight_; }

 signals:
  void changed();

 private:
  std::optional<TerminalClipboardNoticeRequest> current_;
  bool showing_ = false;
  bool actionInFlight_ = false;
};

}  // namespace veltrano::ui
