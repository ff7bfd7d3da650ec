/*
 * Builds the small controls that the settings tabs are put together from and binds them to stored
 * options. A control shows the state it was built with, and a change goes out through a setter or
 * callback. The check box then reads the store back by itself, while a radio row springs back to
 * its old state and relies on its caller to rebuild the page. Callbacks can arrive after a rebuild
 * has deleted the widget, so delayed work either holds a weak pointer or is cancelled in the
 * destructor.
 */
#include "ui/desktop/pages/setting_controls.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QStyle>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/widgets/security_dialogs.hpp"
#include "ui/models/settings_model.hpp"

namespace veltrano::ui {

// The tip is translated once, here; a change of language needs a new icon. The accessible
// description gives a screen reader the text without any hover.
InfoTooltipIcon::InfoTooltipIcon(UiEngine& engine, const QString& tipKey, QWidget* parent)
    : QLabel(parent), engine_(engine), text_(translate(engine, tipKey)) {
  setObjectName("infoTooltipIcon");
  setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(16, 16));
  setAccessibleDescription(text_);
}

// Both timer callbacks capture this, so they must be cancelled before the icon goes. The tip has
// no parent, so Qt would not delete it along with the icon.
InfoTooltipIcon::~InfoTooltipIcon() {
  cancelTimers();
  delete tip_.data();
}

void InfoTooltipIcon::enterEvent(QEnterEvent* e) {
  QLabel::enterEvent(e);
  // Entering again while a tip is up or a hover is being timed starts no second timer.
  if (tip_ || hoverTimer_) return;
  hoverTimer_ = engine_.clock->after(kHoverMs, [this] {
    // The id is cleared first because this timer has fired; otherwise cancelTimers, which showTip
    // calls, would cancel a spent id.
    hoverTimer_ = 0;
    showTip();
  });
}

void InfoTooltipIcon::leaveEvent(QEvent* e) {
  QLabel::leaveEvent(e);
  hideTip();
}

// The tap is the icon's own: it never reaches the check box row around it.
void InfoTooltipIcon::mousePressEvent(QMouseEvent* e) {
  e->accept();
  showTip();
}

// The release has to be accepted too: the surrounding OptionCheckBox toggles on release, and an
// ignored event would pass up to it.
void InfoTooltipIcon::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

// A tap during the hover delay replaces the pending hover, and a tap on a visible tip keeps it and
// starts its display time again.
void InfoTooltipIcon::showTip() {
  cancelTimers();
  if (!tip_) {
    tip_ = new QLabel(text_, nullptr, Qt::ToolTip);
    tip_->setObjectName("infoTip");
    tip_->setTextFormat(Qt::PlainText);
    tip_->setWordWrap(true);
    tip_->setMaximumWidth(400);
    // The size must be settled before the move, which centres the tip over the icon with a gap of
    // 4. For an icon 16 wide at (500, 300) and a tip of 200 by 40, x is 508 - 100 = 408 and y is
    // 300 - 40 - 4 = 256.
    tip_->adjustSize();
    const QPoint top = mapToGlobal(QPoint(width() / 2, 0));
    tip_->move(top.x() - tip_->width() / 2, top.y() - tip_->height() - 4);
    tip_->show();
  }
  hideTimer_ = engine_.clock->after(kShowMs, [this] {
    hideTimer_ = 0;
    hideTip();
  });
}

void InfoTooltipIcon::hideTip() {
  cancelTimers();
  delete tip_.data();
}

// Zero stands for "no timer" in both ids, so this may be called at any time, also twice in a row.
void InfoTooltipIcon::cancelTimers() {
  if (hoverTimer_) engine_.clock->cancel(hoverTimer_);
  if (hideTimer_) engine_.clock->cancel(hideTimer_);
  hoverTimer_ = hideTimer_ = 0;
}

OptionCheckBox::OptionCheckBox(UiEngine& engine, const QString& label, const QString& key, OptionCheckBoxArgs args,
                               QWidget* parent)
    : QWidget(parent), engine_(engine), key_(key), args_(std::move(args)) {
  setObjectName(key);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  box_ = new QCheckBox(this);
  box_->setObjectName("box");
  label_ = new QLabel(translate(engine, label), this);
  label_->setTextFormat(Qt::PlainText);
  row->addWidget(box_);
  row->addWidget(label_);
  if (args_.trailing) row->addWidget(args_.trailing);
  row->addStretch(1);
  const bool fixed = isOptionFixed(engine, key);
  bool enabled = args_.enabled;
  // A fake value is shown as given, without the reverse flag, and makes the box read-only.
  if (args_.fakeValue) {
    box_->setChecked(*args_.fakeValue);
    enabled = false;
  } else {
    // With reverse set the box shows the opposite of the store: stored true gives an empty box,
    // stored false a ticked one.
    box_->setChecked(read() != args_.reverse);
  }
  // The colour follows enabled alone; a fixed option that is otherwise enabled can't be clicked
  // but keeps the enabled text colour.
  if (auto c = disabledTextColor(label_->palette(), enabled))
    label_->setStyleSheet(QString("color: %1;").arg(c->name(QColor::HexArgb)));
  interactive_ = enabled && !fixed;
  box_->setEnabled(interactive_);
  // The box shows what the store holds; a click only asks for the change.
  connect(box_, &QCheckBox::clicked, this, [this](bool) {
    // Qt has already flipped the box when clicked arrives. For an empty box isChecked() is now
    // true, so shown is false: the box is emptied again and change(true) asks for the tick.
    // setChecked doesn't emit clicked, so this can't loop.
    const bool shown = !box_->isChecked();
    box_->setChecked(shown);
    change(!shown);
  });
}

// A custom getter wins over isServer, and change() picks its setter in the same order; supply both
// or the read-back looks at a different place than the write.
bool OptionCheckBox::read() {
  if (args_.getter) return args_.getter(key_);
  return args_.isServer ? mainGetBoolOptionSync(engine_, key_) : mainGetLocalBoolOptionSync(engine_, key_);
}

// Takes the wanted tick, not the stored value: with reverse, asking for a tick writes false.
void OptionCheckBox::change(bool shown) {
  if (!interactive_) return;
  const bool value = shown != args_.reverse;
  if (args_.setter) args_.setter(key_, value);
  else if (args_.isServer) mainSetBoolOption(engine_, key_, value);
  else mainSetLocalBoolOption(engine_, key_, value);
  QPointer<OptionCheckBox> self(this);
  // The write is queued to the core; read back after it.
  QMetaObject::invokeMethod(this, [self] {
    if (!self) return;
    const bool stored = self->read();
    self->box_->setChecked(stored != self->args_.reverse);
    // The callback gets the stored value, before any reversal. It comes last because it may
    // rebuild the page and delete this box.
    if (self->args_.update) self->args_.update(stored);
  }, Qt::QueuedConnection);
}

// Makes the label and the empty part of the row clickable as well. A disabled inner box lets its
// mouse events through to here, which is why interactive_ is tested.
void OptionCheckBox::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && interactive_) change(!box_->isChecked());
  QWidget::mouseReleaseEvent(e);
}

// Keys and values must run in parallel, since the position of the chosen text is used to look up
// its key. An unknown initial key shows the first entry without storing it.
SettingsComboBox::SettingsComboBox(QStringList keys, QStringList values, const QString& initialKey,
                                   std::function<void(const QString&)> onChanged, bool enabled, QWidget* parent)
    : QComboBox(parent), keys_(std::move(keys)), values_(std::move(values)) {
  addItems(values_);
  const qsizetype at = keys_.indexOf(initialKey);
  setCurrentIndex(at < 0 ? 0 : static_cast<int>(at));
  shown_ = currentText();
  setEnabled(enabled && onChanged);
  if (!onChanged) return;
  connect(this, &QComboBox::activated, this, [this, onChanged](int index) {
    const QString text = itemText(index);
    // Picking the entry already shown reports nothing, so it causes no write and no rebuild.
    if (text == shown_) return;
    shown_ = text;
    onChanged(keys_.value(values_.indexOf(text)));
  });
}

QRadioButton* settingsRadio(UiEngine& engine, const QString& label, const QString& value, const QString& groupValue,
                            std::function<void(const QString&)> onChanged) {
  auto* r = new QRadioButton(translate(engine, label));
  r->setObjectName(value);
  // With auto-exclusion Qt would uncheck the sibling rows itself and refuse to uncheck the
  // selected one, which the reset in the click handler needs.
  r->setAutoExclusive(false);
  r->setChecked(value == groupValue);
  r->setEnabled(static_cast<bool>(onChanged));
  if (onChanged) {
    QObject::connect(r, &QRadioButton::clicked, r, [r, value, groupValue, onChanged] {
      r->setChecked(value == groupValue);  // the store decides, the rebuild shows it
      onChanged(value);
    });
  }
  return r;
}

// Hands out the card's own layout through body; the card keeps ownership. The object name uses the
// untranslated title, so it is the same in each language.
QWidget* settingsCard(UiEngine& engine, const QString& title, QVBoxLayout** body) {
  auto* card = new QWidget;
  card->setObjectName("card:" + title);
  auto* col = new QVBoxLayout(card);
  auto* t = new QLabel(translate(engine, title), card);
  t->setTextFormat(Qt::PlainText);
  QFont f = t->font();
  f.setBold(true);
  t->setFont(f);
  col->addWidget(t);
  *body = col;
  return card;
}

QWidget* settingsLock(UiEngine& engine, const QString& label, std::function<void()> unlock) {
  auto* b = new QPushButton(translate(engine, label));
  b->setObjectName("unlock");
  UiEngine* e = &engine;
  QPointer<QPushButton> lock(b);
  QObject::connect(b, &QPushButton::clicked, b, [e, unlock, lock] {
    // The PIN is read at the click, so one set after the tab was built counts. An empty PIN, a
    // disabled one or a missing dialog manager each lead to the administrator check.
    const QString pin = SettingsModel(*e).unlockPin();
    OverlayDialogManager* dialogs = globalDialogs(*e);
    if (!pin.isEmpty() && !isUnlockPinDisabled(*e) && dialogs != nullptr) {
      checkUnlockPinDialog(*e, *dialogs, pin, unlock);
      return;
    }
    callMainCheckSuperUserPermission(*e, [unlock, lock](bool granted) {
      // The answer may come after the page was rebuilt; with the button gone, unlock is not run.
      if (lock && granted) unlock();
    });
  });
  return b;
}

}  // namespace veltrano::ui
