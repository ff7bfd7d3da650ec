#include "ui/common/dialog_manager.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QShowEvent>
#include <QTextEdit>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

// The mask and the dialog view over the whole host; follows the host's size.
class OverlayEntry final : public QWidget {
 public:
  OverlayEntry(QWidget* host, bool clickMaskDismiss, std::function<void()> dismiss)
      : QWidget(host), clickMaskDismiss_(clickMaskDismiss), dismiss_(std::move(dismiss)) {
    setObjectName("overlayEntry");
    setAttribute(Qt::WA_NoSystemBackground);
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    row_ = new QHBoxLayout();
    row_->addStretch(1);
    row_->addStretch(1);
    outer->addLayout(row_);
    outer->addStretch(1);
    host->installEventFilter(this);
    setGeometry(host->rect());
    if (QWidget* w = host->window()) before_ = w->focusWidget();
    show();
    raise();
  }
  // A closing dialog that holds the keys hands them back to the widget that
  // had them before it, as a window's modal dialog does; else Qt passes them
  // to the next widget in the chain (the tab strip), and typing goes nowhere.
  void handBackFocus() {
    QWidget* w = window();
    QWidget* f = w ? w->focusWidget() : nullptr;
    if (f && f != this && !isAncestorOf(f)) return;  // the keys went elsewhere meanwhile
    if (!before_ || isAncestorOf(before_) || !before_->isVisible() || !before_->isEnabled() ||
        before_->focusPolicy() == Qt::NoFocus)
      return;
    before_->setFocus(Qt::OtherFocusReason);
  }
  void setView(QWidget* view) {
    if (view_) view_->deleteLater();
    view_ = view;
    if (view) row_->insertWidget(1, view);
  }
  QWidget* view() const { return view_; }
  // The dialog lives as long as its view can still call it.
  void keep(std::shared_ptr<Dialog> dialog) { keep_ = std::move(dialog); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), MyTheme::current().maskColor); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A release inside the view never reaches here; only the mask dismisses.
    if (clickMaskDismiss_ && e->button() == Qt::LeftButton && dismiss_) dismiss_();
  }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();  // the page below takes no clicks
    if (auto* d = qobject_cast<CustomAlertDialog*>(view_.data())) d->keepKeys();
  }

 private:
  bool clickMaskDismiss_;
  std::function<void()> dismiss_;
  QHBoxLayout* row_ = nullptr;
  QPointer<QWidget> view_;
  std::shared_ptr<Dialog> keep_;
  QPointer<QWidget> before_;
};

void Dialog::complete(DialogResult result) {
  if (!completed_) {
    completed_ = true;
    if (done_) {
      auto done = std::move(done_);
      done(std::move(result));
    }
  }
  if (entry_) {
    static_cast<OverlayEntry*>(entry_.data())->handBackFocus();
    entry_->hide();
    entry_->deleteLater();  // may be inside one of its own key or click handlers
  }
}

void Dialog::close(DialogResult result) {
  if (manager_) manager_->forget(this);
  complete(std::move(result));
}

void Dialog::rebuild() {
  auto* entry = static_cast<OverlayEntry*>(entry_.data());
  if (entry && builder_) entry->setView(builder_(*this));
}

OverlayDialogManager::~OverlayDialogManager() {
  for (auto& d : dialogs_) d.second->manager_ = nullptr;
}

void OverlayDialogManager::forget(const Dialog* dialog) {
  // Only while the tag still names this dialog.
  for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
    if (it->second.get() == dialog) {
      it->second->manager_ = nullptr;
      dialogs_.erase(it);
      if (dialogs_.empty()) emit allClosed();
      return;
    }
  }
}

Result<QString> OverlayDialogManager::show(Builder builder, ShowOptions options) {
  if (!host_) {
    // A dialog that cannot show is a composition fault: never silent.
    qCritical() << "[OverlayDialogManager] Failed to show dialog, _overlayState is null, call [setOverlayState] first";
    return make_error(
        "[OverlayDialogManager] Failed to show dialog, _overlayState is null, call [setOverlayState] first");
  }
  QString tag = options.tag;
  if (tag.isEmpty()) tag = QString::number(running_++);
  dismissByTag(tag);  // an older dialog under the tag goes first
  auto dialog = std::make_shared<Dialog>();
  dialog->manager_ = this;
  dialog->tag_ = tag;
  dialog->builder_ = std::move(builder);
  dialog->done_ = std::move(options.onDone);
  std::weak_ptr<Dialog> weak = dialog;
  auto* entry = new OverlayEntry(host_, options.clickMaskDismiss, [weak] {
    if (auto d = weak.lock()) d->close();
  });
  dialog->entry_ = entry;
  entry->keep(dialog);
  dialogs_.emplace_back(tag, dialog);
  entry->setView(dialog->builder_(*dialog));
  return tag;
}

void OverlayDialogManager::dismissAll() {
  ++generation_;
  auto all = std::move(dialogs_);
  dialogs_.clear();
  for (auto& d : all) {
    d.second->manager_ = nullptr;
    d.second->complete(std::nullopt);
  }
  if (!all.empty() && dialogs_.empty()) emit allClosed();
}

void OverlayDialogManager::dismissByTag(const QString& tag) {
  for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
    if (it->first == tag) {
      auto d = it->second;
      d->manager_ = nullptr;
      dialogs_.erase(it);
      d->complete(std::nullopt);
      if (dialogs_.empty()) emit allClosed();
      return;
    }
  }
}

bool OverlayDialogManager::existing(const QString& tag) const {
  for (auto& d : dialogs_)
    if (d.first == tag) return true;
  return false;
}

QStringList OverlayDialogManager::tags() const {
  QStringList out;
  for (auto& d : dialogs_) out << d.first;
  return out;
}

QWidget* OverlayDialogManager::view(const QString& tag) const {
  for (auto& d : dialogs_)
    if (d.first == tag && d.second->entry_) return static_cast<OverlayEntry*>(d.second->entry_.data())->view();
  return nullptr;
}

QString OverlayDialogManager::showLoading(const QString& text, std::function<void()> onCancel) {
  const QString tag = QString::number(running_++);
  auto cancel = [this, onCancel] {
    dismissAll();
    if (onCancel) onCancel();
  };
  auto shown = show(
      [this, text, cancel](Dialog&) -> QWidget* {
        auto* content = new QWidget();
        content->setMaximumWidth(240);
        auto* col = new QVBoxLayout(content);
        col->addSpacing(30);
        auto* busy = new QProgressBar();
        busy->setObjectName("busyIndicator");
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        col->addWidget(busy, 0, Qt::AlignHCenter);
        col->addSpacing(20);
        auto* label = new QLabel(translate(engine_, text));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        QFont f = label->font();
        f.setPointSizeF(15);
        label->setFont(f);
        col->addWidget(label);
        col->addSpacing(20);
        col->addWidget(dialogButton(engine_, "Cancel", cancel), 0, Qt::AlignHCenter);
        return new CustomAlertDialog({.title = nullptr, .content = content, .actions = {}, .maxWidth = kDialogMaxWidth,
                                      .onSubmit = {}, .onCancel = cancel});
      },
      {.tag = tag, .clickMaskDismiss = false, .onDone = {}});
  (void)shown;  // without a host nothing shows; the tag is still the caller's
  return tag;
}

void OverlayDialogManager::setMobileActionsOverlayVisible(bool visible, bool store) {
  if (store) engine_.core().set_local_ux_option("showMobileActions", visible ? "Y" : "N");
  mobileActionsVisible_ = visible;
  emit mobileActionsVisibleChanged(visible);
}

void OverlayDialogManager::loadMobileActionsOverlayVisible() {
  mobileActionsVisible_ = !(engine_.core().get_local_ux_option("showMobileActions") == "N");
  emit mobileActionsVisibleChanged(mobileActionsVisible_);
}

CustomAlertDialog::CustomAlertDialog(CustomAlertDialogSpec spec, QWidget* parent)
    : QFrame(parent), onSubmit_(std::move(spec.onSubmit)), onCancel_(std::move(spec.onCancel)) {
  setObjectName("CustomAlertDialog");
  setFocusPolicy(Qt::StrongFocus);
  setMaximumWidth(spec.maxWidth);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  if (spec.title) {
    auto* box = new QVBoxLayout();
    box->setContentsMargins(24, 24, 24, 0);
    box->addWidget(spec.title);
    col->addLayout(box);
  }
  auto* body = new QVBoxLayout();
  body->setContentsMargins(24, 24, 24, spec.actions.empty() ? 24 : 20);
  if (spec.content) {
    // A content wider than the dialog would run past its right edge.
    spec.content->setMaximumWidth(spec.maxWidth - 48);
    spec.content->setMinimumWidth(std::min(spec.content->minimumWidth(), spec.maxWidth - 48));
    body->addWidget(spec.content);
  }
  col->addLayout(body);
  if (!spec.actions.empty()) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(24, 0, 24, 20);
    row->setSpacing(0);
    row->addStretch(1);
    bool first = true;
    for (QWidget* a : spec.actions) {
      if (!first) row->addSpacing(24);
      first = false;
      row->addWidget(a);
    }
    col->addLayout(row);
  }
  installEventFilter(this);
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
  // The field, button or box that last took the keys inside; a click on a
  // label, on empty space or on the frame gives them back to it.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && now != this && isAncestorOf(now) && (now->focusPolicy() & Qt::TabFocus)) keysAt_ = now;
  });
}

void CustomAlertDialog::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // Shown, the keys come here without a click. Asked for any earlier (a
  // hidden window, a view not yet in it) the toolkit keeps them from the
  // window, and its next activation hands them to what had them before.
  QWidget* f = window()->focusWidget();
  if (hasFocus() || isAncestorOf(f)) return;
  QWidget* inner = focusWidget();  // a field that asked while the dialog was hidden
  (inner != nullptr && isAncestorOf(inner) && inner->isVisibleTo(this) ? inner : this)->setFocus(Qt::OtherFocusReason);
}

bool CustomAlertDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
    return handleKey(qobject_cast<QWidget*>(watched), event);
  // The toolkit moved the focus before the press arrives here.
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) keepKeys();
  return false;
}

void CustomAlertDialog::keepKeys() {
  QWidget* now = QApplication::focusWidget();
  if (!keysAt_ || now == keysAt_ || !keysAt_->isVisible() || !keysAt_->isEnabled()) return;
  // A click onto another field or button hands it the keys, as it should.
  if (now && now != this && isAncestorOf(now) && (now->focusPolicy() & Qt::TabFocus)) return;
  keysAt_->setFocus(Qt::MouseFocusReason);
}

bool CustomAlertDialog::handleKey(QWidget* at, QEvent* event) {
  auto* key = static_cast<QKeyEvent*>(event);
  const bool down = event->type() == QEvent::KeyPress;
  switch (key->key()) {
    case Qt::Key_Escape:
      if (down && onCancel_) onCancel_();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // A multi-line field and an open list keep their Enter; a focused
      // button presses itself; on anything else (a field, a check box, a
      // radio button, a closed combo box) Enter runs the dialog's action.
      if (at && takesOwnEnter(at)) return false;
      if (auto* b = qobject_cast<QAbstractButton*>(at); b && pressesOnEnter(b)) {
        if (down && b->isEnabled()) b->click();
        return true;
      }
      if (!onSubmit_) return false;
      if (down) onSubmit_();
      return true;
    }
    case Qt::Key_Tab:
      if (down) focusNext();
      return true;
    default:
      return false;
  }
}

bool CustomAlertDialog::takesOwnEnter(const QWidget* w) const {
  if (const auto* t = qobject_cast<const QPlainTextEdit*>(w)) return !t->isReadOnly();
  if (const auto* t = qobject_cast<const QTextEdit*>(w)) return !t->isReadOnly();
  // A combo box's open list is a window of its own: its Enter picks the item.
  return w->window() != this->window();
}

bool CustomAlertDialog::pressesOnEnter(const QAbstractButton* b) {
  return qobject_cast<const QCheckBox*>(b) == nullptr && qobject_cast<const QRadioButton*>(b) == nullptr;
}

void CustomAlertDialog::focusNext() {
  std::vector<QWidget*> chain;
  for (QWidget* w : findChildren<QWidget*>())
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(this)) chain.push_back(w);
  if (chain.empty()) return;
  QWidget* current = window()->focusWidget();
  size_t next = 0;
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i] == current) next = (i + 1) % chain.size();
  chain[next]->setFocus(Qt::TabFocusReason);
}

void focusWhenShown(QWidget* w) {
  QMetaObject::invokeMethod(w, [w] { w->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
}

QPushButton* dialogButton(UiEngine& engine, const QString& text, std::function<void()> onPressed,
                          const DialogButtonOptions& options) {
  QString label = translate(engine, text);
  label.replace("&", "&&");  // no mnemonics from translated texts
  auto* b = new QPushButton(options.icon, label);
  b->setObjectName(text);
  b->setProperty("outline", options.isOutline);
  b->setProperty("tone", options.green ? "green" : "");
  b->setAutoDefault(true);  // Enter on a focused button presses it
  b->setEnabled(static_cast<bool>(onPressed));
  if (onPressed) QObject::connect(b, &QPushButton::clicked, b, [onPressed] { onPressed(); });
  return b;
}

CustomAlertDialogSpec cancelOkSpec(UiEngine& engine, QWidget* title, QWidget* content, std::function<void()> ok,
                                   std::function<void()> cancel, bool enterSubmits) {
  CustomAlertDialogSpec spec;
  spec.title = title;
  spec.content = content;
  spec.actions = {dialogButton(engine, "Cancel", cancel, {.icon = {}, .isOutline = true}), dialogButton(engine, "OK", ok)};
  if (enterSubmits) spec.onSubmit = std::move(ok);
  spec.onCancel = std::move(cancel);
  return spec;
}

OverlayDialogManager* globalDialogs(UiEngine& engine) {
  auto* found = findInstance<OverlayDialogManager>(engine, QString::fromLatin1(kGlobalDialogsKey));
  if (found == nullptr) qCritical() << "globalDialogs: this window has no dialog manager; the dialog does not show";
  return found;
}

void closeConnection(UiEngine& engine, const std::optional<QString>& id) {
  if (!engine.closeSession) {
    qCritical() << "closeConnection: this instance has no session closer; nothing is closed";
    return;
  }
  engine.closeSession(id);
}

}  // namespace veltrano::ui
