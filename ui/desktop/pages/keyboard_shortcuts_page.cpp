#include "ui/desktop/pages/keyboard_shortcuts_page.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shortcuts/shortcut_recording.hpp"
#include "ui/models/input/shortcut_actions.hpp"
#include "ui/models/input/shortcut_model.hpp"
#include "ui/models/input/shortcut_settings.hpp"

namespace veltrano::ui {
namespace {

QWidget* heading(const QString& title, bool subgroup) {
  auto* w = new QWidget();
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(subgroup ? 24 : 8, 0, 8, 0);
  auto* l = plainTextLabel(title);
  l->setStyleSheet(subgroup ? "color:grey;font-weight:500;" : "font-weight:600;");
  h->addWidget(l);
  h->addSpacing(8);
  auto* line = new QFrame();
  line->setFrameShape(QFrame::HLine);
  h->addWidget(line, 1);
  return w;
}

}  // namespace

KeyboardShortcutsPageBody::KeyboardShortcutsPageBody(UiEngine& engine, OverlayDialogManager& dialogs, bool compact,
                                                     bool showSwitches, QWidget* parent)
    : QScrollArea(parent), engine_(engine), dialogs_(dialogs), compact_(compact), showSwitches_(showSwitches) {
  setObjectName("keyboardShortcutsBody");
  setWidgetResizable(true);
  rebuild();
}

QJsonObject KeyboardShortcutsPageBody::readJson() {
  const QString t = ShortcutSettings(engine_).stored();
  QJsonObject o;
  if (!t.isEmpty()) {
    const auto doc = QJsonDocument::fromJson(t.toUtf8());
    if (doc.isObject()) o = doc.object();
  }
  if (!o.contains("bindings") || o.value("bindings").isNull()) o["bindings"] = QJsonArray();
  if (!o.contains("enabled") || o.value("enabled").isNull()) o["enabled"] = false;
  return o;
}

void KeyboardShortcutsPageBody::writeJson(const QJsonObject& o) {
  QPointer<KeyboardShortcutsPageBody> self = this;
  ShortcutSettings(engine_).store(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)), [self] {
    if (self) self->rebuild();
  });
}

void KeyboardShortcutsPageBody::setBinding(const QString& action, const std::optional<QJsonObject>& binding,
                                           const std::optional<QString>& clearActionId) {
  QJsonObject o = readJson();
  QJsonArray list;
  for (const auto& b : shortcutBindingMapsFrom(o.value("bindings"))) {
    const QString a = b.value("action").toString();
    if (a == action || (clearActionId && a == *clearActionId)) continue;
    list.append(b);
  }
  if (binding) list.append(*binding);
  o["bindings"] = list;
  writeJson(o);
}

QString KeyboardShortcutsPageBody::labelFor(const QString& action) const {
  for (const auto& entry : allActionEntries(keyboardShortcutActionGroups())) {
    if (entry.id == action) return translate(engine_, entry.label);
  }
  return action;
}

void KeyboardShortcutsPageBody::onEdit(const QString& action, const QString& label) {
  const QList<QJsonObject> existing = shortcutBindingMapsFrom(readJson().value("bindings"));
  QPointer<KeyboardShortcutsPageBody> self = this;
  showRecordingDialog(
      engine_, dialogs_, action, label, [self](const QString& id) { return self ? self->labelFor(id) : id; }, existing,
      [self, action](std::optional<RecordingResult> r) {
        if (self && r) self->setBinding(action, r->binding, r->clearActionId);
      });
}

void KeyboardShortcutsPageBody::resetToDefaults() {
  QJsonObject o = readJson();
  const QString defaults = ShortcutSettings(engine_).defaults();
  QJsonArray list;
  for (const auto& b : filterDefaultBindingsForPlatform(defaults)) list.append(b);
  o["bindings"] = list;
  writeJson(o);
}

void KeyboardShortcutsPageBody::resetToDefaultsWithConfirm() {
  QPointer<KeyboardShortcutsPageBody> self = this;
  UiEngine* e = &engine_;
  (void)dialogs_.show([e, self](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* text = plainTextLabel(translate(*e, "shortcut-reset-confirm-tip"));
    text->setWordWrap(true);
    CustomAlertDialogSpec spec;
    spec.title = plainTextLabel(translate(*e, "Reset to defaults"));
    spec.content = text;
    spec.actions = {dialogButton(*e, "Cancel", [d] { d->close(QVariant(false)); }, {.icon = {}, .isOutline = true}),
                    dialogButton(*e, "OK", [d, self] {
                      d->close(QVariant(true));
                      if (self) self->resetToDefaults();
                    })};
    spec.onCancel = [d] { d->close(QVariant(false)); };
    return new CustomAlertDialog(std::move(spec));
  });
}

void KeyboardShortcutsPageBody::rebuild() {
  ShortcutSettings shortcuts(engine_);
  const bool enabled = shortcuts.enabled();
  auto* page = new QWidget();
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 16, 16, 16);
  if (showSwitches_) {
    auto* on = new QCheckBox(translate(engine_, "Enable keyboard shortcuts in remote session"));
    on->setObjectName("enabled");
    on->setChecked(enabled);
    QPointer<KeyboardShortcutsPageBody> self = this;
    UiEngine* e = &engine_;
    connect(on, &QCheckBox::toggled, this, [e, self](bool v) {
      ShortcutSettings(*e).setEnabled(v);
      if (self) QMetaObject::invokeMethod(self, [self] { if (self) self->rebuild(); }, Qt::QueuedConnection);
    });
    col->addWidget(on);
    if (enabled) {
      auto* pass = new QCheckBox(translate(engine_, "Pass-through to remote"));
      pass->setObjectName("passThrough");
      pass->setChecked(shortcuts.passThrough());
      connect(pass, &QCheckBox::toggled, this, [e](bool v) { ShortcutSettings(*e).setPassThrough(v); });
      col->addWidget(pass);
    }
  }
  col->addSpacing(8);
  auto* desc = plainTextLabel(translate(engine_, "shortcut-page-description"), "description");
  desc->setWordWrap(true);
  desc->setStyleSheet("color:grey;");
  desc->setContentsMargins(8, 0, 8, 0);
  col->addWidget(desc);
  col->addSpacing(16);
  auto row = [this](const KeyboardShortcutActionEntry& entry, int indent) {
    auto* w = new QWidget();
    w->setObjectName("row:" + entry.id);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(8 + indent, 6, 8, 6);
    const QString label = translate(engine_, entry.label);
    h->addWidget(plainTextLabel(label, "label"), 5);
    const auto bound = ShortcutSettings(engine_).bindingText(entry.id, false);
    auto* text = plainTextLabel(bound.value_or("\u2014"), "binding");
    text->setStyleSheet(bound ? "font-family:monospace;" : "font-family:monospace;color:grey;");
    h->addWidget(text, 4);
    auto* edit = new QToolButton();
    edit->setObjectName("edit");
    edit->setIcon(QIcon::fromTheme("document-edit"));
    edit->setText(QStringLiteral("\u270e"));  // shown when the desktop has no icon theme
    edit->setToolTip(translate(engine_, "Edit"));
    const QString id = entry.id;
    connect(edit, &QToolButton::clicked, this, [this, id, label] { onEdit(id, label); });
    h->addWidget(edit);
    auto* cell = new QWidget();
    cell->setFixedWidth(compact_ ? 40 : 48);
    auto* ch = new QHBoxLayout(cell);
    ch->setContentsMargins(0, 0, 0, 0);
    if (bound) {
      auto* clear = new QToolButton();
      clear->setObjectName("clear");
      clear->setIcon(QIcon::fromTheme("window-close"));
      clear->setText(QStringLiteral("\u2715"));
      clear->setToolTip(translate(engine_, "Clear"));
      connect(clear, &QToolButton::clicked, this, [this, id] { setBinding(id, std::nullopt); });
      ch->addWidget(clear);
    }
    h->addWidget(cell);
    return w;
  };
  if (enabled) {
    for (const auto& group : filterKeyboardShortcutActionGroupsForPlatform(currentPlatformCapabilities())) {
      col->addSpacing(12);
      col->addWidget(heading(translate(engine_, group.title), false));
      col->addSpacing(4);
      for (const auto& child : group.children) {
        if (const auto* entry = std::get_if<KeyboardShortcutActionEntry>(&child)) {
          col->addWidget(row(*entry, 16));
        } else {
          const auto& sub = std::get<KeyboardShortcutActionSubgroup>(child);
          col->addSpacing(8);
          col->addWidget(heading(translate(engine_, sub.title), true));
          col->addSpacing(4);
          for (const auto& e : sub.entries) col->addWidget(row(e, 32));
        }
      }
    }
  }
  col->addStretch(1);
  setWidget(page);  // the old page goes with its rows
}

QWidget* desktopKeyboardShortcutsPage(UiEngine& engine, OverlayDialogManager& dialogs, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName("desktopKeyboardShortcutsPage");
  auto* col = new QVBoxLayout(page);
  auto* bar = new QHBoxLayout();
  bar->addWidget(plainTextLabel(translate(engine, "Keyboard shortcuts")));
  bar->addStretch(1);
  auto* body = new KeyboardShortcutsPageBody(engine, dialogs, true, false);
  auto* reset = new QPushButton(QIcon::fromTheme("edit-undo"), translate(engine, "Reset to defaults"));
  reset->setObjectName("resetToDefaults");
  reset->setStyleSheet("color:white;");
  QObject::connect(reset, &QPushButton::clicked, body, [body] { body->resetToDefaultsWithConfirm(); });
  bar->addWidget(reset);
  bar->addSpacing(12);
  col->addLayout(bar);
  col->addWidget(body, 1);
  return page;
}

}  // namespace veltrano::ui
