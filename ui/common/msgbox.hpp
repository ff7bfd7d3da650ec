// Message boxes: msgBox shows a session's message (connection and login
// errors, prompts, notices) whose type words decide icon, colour and buttons;
// msgboxContent, translateText and createDialogContent are the content the
// session dialogs share; msgBoxCommon is a titled dialog of given content and
// buttons; CountDownButton counts seconds on its label. Texts of the core and
// the peer are shown as plain text; only our own link spans are live.
// Threading: GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "ui/common/dialog_manager.hpp"

namespace veltrano::ui {

// Longest title and text shown; the rest of a longer text from the peer is cut.
inline constexpr int kMaxMsgTitleChars = 256;
inline constexpr int kMaxMsgTextChars = 4096;
// The type the core gives every message box a peer sent: shown under our
// own heading "Message from the remote device", its texts as written (not
// translated), with OK alone, which closes only the box.
inline constexpr const char* kPeerMessageType = "peer-message";

struct MsgBoxOptions {
  std::function<void()> onSubmit;
  // (dialog manager, session id, force relay)
  std::function<void(OverlayDialogManager&, const QString&, bool)> reconnect;
  std::optional<int> reconnectTimeout;  // seconds
  std::optional<int> submitTimeout;     // seconds
  // The text is the peer's own words (its close reason, a login error it
  // wrote): shown under our title and our line that says so, never a link.
  bool peerText = false;
};

// Shows the box under the tag id-type-title-text-link, after dismissing every
// other dialog of the manager.
void msgBox(UiEngine& engine, const QString& sessionId, const QString& type, const QString& title,
            const QString& text, const QString& link, OverlayDialogManager& dialogs, MsgBoxOptions options = {});
QString msgBoxTag(const QString& sessionId, const QString& type, const QString& title, const QString& text,
                  const QString& link);

// A label that shows outside text as it is (never as rich text), named when
// a name is given.
QLabel* plainTextLabel(const QString& text, const QString& name = {}, QWidget* parent = nullptr);
// A tooltip that shows the text as written: Qt guesses rich text in tooltips.
// Its line breaks stay; it is cut at kMaxToolTipLength and passes the
// filter of foreign texts.
inline constexpr qsizetype kMaxToolTipLength = 4096;
// Characters without a space after which a tooltip line may break.
inline constexpr qsizetype kToolTipRun = 60;
QString plainToolTip(const QString& text);

// "cancel", "hourglass", "check", "shield", "info" or empty.
QString msgboxIconName(const QString& type);
QColor msgboxColor(const QString& type);
QWidget* msgboxContent(UiEngine& engine, const QString& type, const QString& title, const QString& text,
                       bool peerText = false);
// The line above a text the peer wrote.
inline constexpr const char* kPeerWordsHeading = "The remote device wrote:";
QString translateText(UiEngine& engine, const QString& text);
// Selectable text at 15 points whose http:// and https:// links are live.
QLabel* createDialogContent(UiEngine& engine, const QString& text);
// The address a link opens: its trailing . , ; ! ? removed; empty unless http(s).
QString linkTarget(const QString& link);
// `onSubmit`: what Enter does; none: nothing.
void msgBoxCommon(UiEngine& engine, OverlayDialogManager& dialogs, const QString& title, QWidget* content,
                  std::vector<QWidget*> buttons, std::function<void()> onSubmit = {});

// "label (Ns)", one tick a second from its first show; with pressOnTimeout it
// presses itself on the tick after 0.
class CountDownButton : public QPushButton {
  Q_OBJECT
 public:
  CountDownButton(UiEngine& engine, const QString& label, int seconds, bool pressOnTimeout,
                  std::function<void()> onPressed, QWidget* parent = nullptr);
  int remaining() const { return remaining_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void refresh();
  UiEngine& engine_;
  QString label_;
  int remaining_;
  bool pressOnTimeout_;
  std::function<void()> onPressed_;
  PeriodicTimer timer_;
};

// The settings page's "Test" button: pressed, it runs onPressed, then shows
// "5 s" down to 0 and is disabled until the tick that finds 0.
class TimedTestButton : public QPushButton {
  Q_OBJECT
 public:
  TimedTestButton(UiEngine& engine, std::function<void()> onPressed, QWidget* parent = nullptr);

 private:
  UiEngine& engine_;
  int remaining_ = 0;
  PeriodicTimer timer_;
};

}  // namespace veltrano::ui
