#include "ui/desktop/widgets/shortcuts/shortcut_recording.hpp"

#include <QJsonArray>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/models/input/shortcut_actions.hpp"
#include "ui/models/input/shortcut_settings.hpp"

namespace veltrano::ui {
namespace {

QJsonObject bindingOf(const QSet<QString>& mods, const QString& key) {
  return {{"mods", QJsonArray::fromStringList(canonicalShortcutModsForSave(mods))}, {"key", key}};
}

bool isModifierQtKey(int k) {
  switch (k) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Alt: case Qt::Key_Meta: case Qt::Key_AltGr:
    case Qt::Key_Super_L: case Qt::Key_Super_R: case Qt::Key_Hyper_L: case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock: case Qt::Key_NumLock: case Qt::Key_ScrollLock:
      return true;
    default:
      return false;
  }
}

// The focus target that receives the dialog's key presses before the
// dialog frame's own key handling (its filter is installed later).
class CaptureBox final : public QLabel {
 public:
  std::function<bool(QKeyEvent*)> onKey;
  explicit CaptureBox(QWidget* parent = nullptr) : QLabel(parent) {
    setObjectName("combo");
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::StrongFocus);
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == this && (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) && onKey) {
      return onKey(static_cast<QKeyEvent*>(e));
    }
    return false;
  }
};

}  // namespace

ShortcutRecorder::ShortcutRecorder(QString actionId, QList<QJsonObject> existing)
    : action_(std::move(actionId)), existing_(std::move(existing)) {}

void ShortcutRecorder::press(const RecordedPress& p) {
  mods_ = p.mods;
  key_ = p.key;
  unsupported_.reset();
  if (!p.key && !p.isModifierKey) unsupported_ = p.label.isEmpty() ? QString("this key") : p.label;
}

std::optional<QString> ShortcutRecorder::conflictActionId() const {
  if (!key_ || mods_.isEmpty()) return std::nullopt;
  for (const auto& b : existing_) {
    const QJsonValue action = b.value("action");
    if (!action.isString() || action.toString() == action_ || b.value("key").toString() != *key_) continue;
    QSet<QString> mods;
    for (const auto& m : b.value("mods").toArray()) {
      if (m.isString()) mods.insert(m.toString());
    }
    if (mods == mods_) return action.toString();
  }
  return std::nullopt;
}

QString ShortcutRecorder::comboText() const {
  if (key_) return shortcutDisplayText(bindingOf(mods_, *key_));
  QString mods = shortcutDisplayText(bindingOf(mods_, {}));
  if (mods.endsWith('+')) mods.chop(1);
  return mods;
}

std::optional<QJsonObject> ShortcutRecorder::binding() const {
  if (!canSave()) return std::nullopt;
  return QJsonObject{{"action", action_},
                     {"mods", QJsonArray::fromStringList(canonicalShortcutModsForSave(mods_))},
                     {"key", *key_}};
}

std::optional<QString> shortcutKeyNameForEvent(ShortcutSettings& shortcuts, const QKeyEvent& e) {
  return shortcuts.keyName(e.nativeScanCode());
}

RecordedPress recordedPressOf(ShortcutSettings& shortcuts, const QKeyEvent& e) {
  RecordedPress p;
  p.key = shortcutKeyNameForEvent(shortcuts, e);
  p.isModifierKey = isModifierQtKey(e.key());
  p.label = e.text().trimmed().isEmpty() ? QString() : e.text().trimmed().toUpper();
  const auto m = e.modifiers();
  if (m.testFlag(Qt::AltModifier)) p.mods.insert("alt");
  if (m.testFlag(Qt::ShiftModifier)) p.mods.insert("shift");
  if (isCommandModifier(m)) p.mods.insert(kCommandBindingName);
  if (m.testFlag(Qt::ControlModifier)) p.mods.insert("ctrl");
  return p;
}

void showRecordingDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& actionId,
                         const QString& actionLabel, std::function<QString(const QString&)> labelFor,
                         QList<QJsonObject> existing, std::function<void(std::optional<RecordingResult>)> done) {
  UiEngine* e = &engine;
  auto result = std::make_shared<std::optional<RecordingResult>>();
  ShowOptions options;
  options.clickMaskDismiss = false;
  options.onDone = [done, result](DialogResult) {
    if (done) done(*result);
  };
  (void)dialogs.show(
      [e, actionId, actionLabel, labelFor, existing, result](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto rec = std::make_shared<ShortcutRecorder>(actionId, existing);
        auto* content = new QWidget();
        content->setObjectName("shortcutRecording");
        content->setMinimumWidth(380);
        auto* col = new QVBoxLayout(content);
        auto* tip = new QLabel(translate(*e, "shortcut-recording-instruction"));
        tip->setTextFormat(Qt::PlainText);
        tip->setWordWrap(true);
        col->addWidget(tip);
        col->addSpacing(12);
        auto* box = new CaptureBox();
        box->setContentsMargins(12, 18, 12, 18);
        col->addWidget(box);
        col->addSpacing(12);
        auto* status = new QLabel();
        status->setObjectName("status");
        status->setTextFormat(Qt::PlainText);
        status->setWordWrap(true);
        col->addWidget(status);
        auto* save = dialogButton(*e, "Save", [] {});
        auto show = [e, rec, box, status, save, labelFor] {
          const QString pressTip = translate(*e, "shortcut-recording-press-keys-tip");
          const QString combo = rec->comboText();
          box->setText(combo.isEmpty() ? pressTip : combo);
          box->setStyleSheet(QString("border:1px solid #D0D0D0;border-radius:4px;font-size:18px;font-weight:600;color:%1;")
                                 .arg(rec->key() ? "palette(text)" : "grey"));
          const auto conflict = rec->conflictActionId();
          QString text, colour = "grey";
          if (rec->unsupportedLabel()) {
            text = "\u2716 " + translate(*e, "shortcut-key-not-supported").replace("{}", *rec->unsupportedLabel());
            colour = "#F44336";
          } else if (rec->key() && rec->mods().isEmpty()) {
            text = "\u2716 " + translate(*e, "shortcut-must-include-modifiers").replace("{}", "Cmd / Control / Option / Shift");
            colour = "#F44336";
          } else if (rec->key() && conflict) {
            text = "\u26A0 " + translate(*e, "shortcut-already-bound-to") + " \"" + (labelFor ? labelFor(*conflict) : *conflict) + "\"";
            colour = "#FFA000";
          } else if (rec->key()) {
            text = "\u2714 " + translate(*e, "Valid");
            colour = "#4CAF50";
          } else {
            text = pressTip;
          }
          status->setText(text);
          status->setStyleSheet("color:" + colour + ";");
          status->setProperty("state", colour);
          save->setText(translate(*e, conflict ? "Replace" : "Save"));
          save->setEnabled(rec->canSave());
        };
        QObject::connect(save, &QPushButton::clicked, save, [rec, d, result] {
          const auto b = rec->binding();
          if (!b) return;
          *result = RecordingResult{*b, rec->conflictActionId()};
          d->close(QVariant(true));
        });
        box->onKey = [e, rec, show, d](QKeyEvent* k) {
          if (k->type() == QEvent::KeyPress && k->key() == Qt::Key_Escape) {
            d->close();
            return true;
          }
          if (k->type() != QEvent::KeyPress || k->isAutoRepeat()) return true;
          // Tab alone moves the focus; with a modifier (or AltGr held) it is recorded.
          if (k->key() == Qt::Key_Tab && k->modifiers() == Qt::NoModifier) return false;
          ShortcutSettings shortcuts(*e);
          rec->press(recordedPressOf(shortcuts, *k));
          show();
          return true;
        };
        show();
        CustomAlertDialogSpec spec;
        auto* title = new QLabel(translate(*e, "Set shortcut") + ": " + actionLabel);
        title->setTextFormat(Qt::PlainText);
        spec.title = title;
        spec.content = content;
        spec.actions = {dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}), save};
        spec.onCancel = [d] { d->close(); };
        auto* frame = new CustomAlertDialog(std::move(spec));
        box->installEventFilter(box);  // after the frame's, so it runs first
        QTimer::singleShot(0, box, [box] { box->setFocus(Qt::OtherFocusReason); });
        return frame;
      },
      options);
}

}  // namespace veltrano::ui
