// The dialogs of one window or session: OverlayDialogManager shows each dialog
// as an overlay child (a translucent mask with the dialog centred on it) of
// its host widget, the window's content or a session page, never as a
// QDialog; it keys open dialogs by a text tag, hands each result to the
// caller's callback exactly once, closes by tag or all at once and shows the
// busy dialog. CustomAlertDialog is the standard frame with its keys,
// dialogButton the standard button, closeConnection ends the session of a dialog.
// Lifecycle: one manager per window/session model, living as long as it;
// a dialog lives from show until closed, dismissed or its host goes away.
// Threading: GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QIcon>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui/common/result.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

using DialogResult = std::optional<QVariant>;

inline constexpr int kDialogMaxWidth = 500;


// One open dialog; the builder receives it to close or rebuild the dialog.
class Dialog {
 public:
  void close(DialogResult result = std::nullopt);
  void rebuild();
  const QString& tag() const { return tag_; }

 private:
  friend class OverlayDialogManager;
  void complete(DialogResult result);
  class OverlayDialogManager* manager_ = nullptr;
  QString tag_;
  std::function<QWidget*(Dialog&)> builder_;
  std::function<void(DialogResult)> done_;
  QPointer<QWidget> entry_;  // the overlay entry (mask and view)
  bool completed_ = false;
};

struct ShowOptions {
  QString tag;  // empty: the running number
  bool clickMaskDismiss = false;
  std::function<void(DialogResult)> onDone;
};

inline ShowOptions withTag(QString tag) {
  ShowOptions o;
  o.tag = std::move(tag);
  return o;
}

class OverlayDialogManager : public QObject {
  Q_OBJECT
 public:
  using Builder = std::function<QWidget*(Dialog&)>;
  explicit OverlayDialogManager(UiEngine& engine, QObject* parent = nullptr) : QObject(parent), engine_(engine) {}
  ~OverlayDialogManager() override;

  UiEngine& engine() { return engine_; }
  // The widget the dialogs cover: the window's content or a session page.
  void setOverlayHost(QWidget* host) { host_ = host; }
  QWidget* overlayHost() const { return host_; }

  // The dialog's tag, or an error when no host is set (nothing registered then).
  Result<QString> show(Builder builder, ShowOptions options = {});
  void dismissAll();
  // Counts dismissAll calls: a dialog built after an answer it waited for is
  // stale when a newer one replaced everything meanwhile.
  int generation() const { return generation_; }
  void dismissByTag(const QString& tag);
  bool existing(const QString& tag) const;
  QStringList tags() const;
  // The dialog view shown under a tag (for the screens and tests that look at it).
  QWidget* view(const QString& tag) const;
  // The busy dialog; cancel dismisses every dialog, then runs onCancel.
  QString showLoading(const QString& text, std::function<void()> onCancel = {});

  void setMobileActionsOverlayVisible(bool visible, bool store = true);
  void loadMobileActionsOverlayVisible();
  bool mobileActionsVisible() const { return mobileActionsVisible_; }

 signals:
  void mobileActionsVisibleChanged(bool visible);
  // The last dialog went: the page below may take the keys back.
  void allClosed();

 private:
  friend class Dialog;
  void forget(const Dialog* dialog);
  UiEngine& engine_;
  QPointer<QWidget> host_;
  std::vector<std::pair<QString, std::shared_ptr<Dialog>>> dialogs_;  // insertion order
  int running_ = 0;
  int generation_ = 0;
  bool mobileActionsVisible_ = true;
};

struct CustomAlertDialogSpec {
  QWidget* title = nullptr;  // optional
  QWidget* content = nullptr;
  std::vector<QWidget*> actions;
  int maxWidth = kDialogMaxWidth;
  std::function<void()> onSubmit;  // Enter
  std::function<void()> onCancel;  // Escape
};

class CustomAlertDialog : public QFrame {
  Q_OBJECT
 public:
  explicit CustomAlertDialog(CustomAlertDialogSpec spec, QWidget* parent = nullptr);
  // After a click: the keys go back to the element inside that had them,
  // unless the click gave them to another field or button.
  void keepKeys();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool handleKey(QWidget* at, QEvent* event);
  void focusNext();
  bool takesOwnEnter(const QWidget* w) const;
  static bool pressesOnEnter(const QAbstractButton* b);
  std::function<void()> onSubmit_, onCancel_;
  QPointer<QWidget> keysAt_;
};

struct DialogButtonOptions {
  QIcon icon;
  bool isOutline = false;
  // A filled green button, or an outlined one with green text and border,
  // for an action the dialog recommends.
  bool green = false;
};
// The label is the translated text; a null onPressed gives a disabled button.
// Gives `w` the keys once its dialog is in the window: asked while the view is
// still being built, the focus is lost when the view moves into the window.
void focusWhenShown(QWidget* w);

QPushButton* dialogButton(UiEngine& engine, const QString& text, std::function<void()> onPressed,
                          const DialogButtonOptions& options = {});
// A dialog of Cancel (outlined) and OK: OK runs `ok`, and so does Enter unless
// the content takes Enter itself; Cancel and Escape run `cancel`.
CustomAlertDialogSpec cancelOkSpec(UiEngine& engine, QWidget* title, QWidget* content, std::function<void()> ok,
                                   std::function<void()> cancel, bool enterSubmits = true);

// The window's dialog manager from the instance store (registered by
// UiEngine::composeWindow); null, with an error logged, when it has none.
OverlayDialogManager* globalDialogs(UiEngine& engine);

// Closes the session of a dialog (the tab with the key id, else the selected
// tab) through the engine's closeSession.
void closeConnection(UiEngine& engine, const std::optional<QString>& id = std::nullopt);

}  // namespace veltrano::ui
