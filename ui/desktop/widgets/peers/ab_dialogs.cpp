#include "ui/desktop/widgets/peers/ab_dialogs.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "ui/common/file_pictures.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/peers/address_book_tag.hpp"
#include "ui/models/account_ab_model.hpp"

namespace veltrano::ui {
namespace {

QLabel* plainLabel(const QString& text, const char* name = nullptr) {
  auto* l = new QLabel();
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  if (name) l->setObjectName(name);
  return l;
}

// An icon glyph in blue (or another colour) and the title 10 px after it.
QWidget* iconTitle(const QString& glyph, const QString& text, const QString& color = "#0071FF") {
  auto* w = new QWidget();
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addStretch(1);
  auto* icon = plainLabel(glyph, "title-icon");
  icon->setStyleSheet("color: " + color + ";");
  row->addWidget(icon);
  auto* t = plainLabel(text, "title-text");
  row->addWidget(t);
  row->addStretch(1);
  return w;
}

QProgressBar* busyBar() {
  auto* p = new QProgressBar();
  p->setObjectName("progress");
  p->setRange(0, 0);
  p->setMaximumHeight(4);
  p->setTextVisible(false);
  p->hide();
  return p;
}

void show(UiEngine& engine, const char* tag, OverlayDialogManager::Builder b) {
  if (OverlayDialogManager* d = globalDialogs(engine)) (void)d->show(std::move(b), withTag(tag));
}

// Caps a multi-line field at `max` characters as it is typed.
void capText(QPlainTextEdit* edit, int max) {
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, max] {
    const QString t = edit->toPlainText();
    if (t.size() <= max) return;
    QTextCursor c = edit->textCursor();
    edit->setPlainText(t.left(max));
    c.setPosition(max);
    edit->setTextCursor(c);
  });
}

}  // namespace

void renameDialog(UiEngine& engine, const QString& oldName, std::function<void(const QString&)> onSubmit,
                  std::function<void()> onCancel, RenameValidator validator) {
  UiEngine* e = &engine;
  show(engine, kRenameDialogTag, [e, oldName, onSubmit, onCancel, validator](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->addWidget(plainLabel(translate(*e, "Name")));
    auto* edit = new QLineEdit(oldName);
    edit->setObjectName("rename-field");
    col->addWidget(edit);
    auto* error = plainLabel({}, "rename-error");
    error->setStyleSheet("color: #F44336;");
    error->hide();
    col->addWidget(error);
    QMetaObject::invokeMethod(edit, [edit] { edit->setFocus(); }, Qt::QueuedConnection);
    auto submit = [d, edit, error, onSubmit, validator] {
      const QString name = edit->text().trimmed();
      if (validator) {
        if (auto why = validator(edit->text()); why && !why->isEmpty()) {
          error->setText(*why);
          error->show();
          return;
        }
      }
      if (onSubmit) onSubmit(name);
      d->close();
    };
    auto cancel = [d, onCancel] {
      if (onCancel) onCancel();
      d->close();
    };
    return new CustomAlertDialog(cancelOkSpec(*e, iconTitle("✎", translate(*e, "Rename")), content, submit, cancel));
  });
}

void editAbTagDialog(UiEngine& engine, AccountAbModel& ab, const QStringList& selected,
                     std::function<void(const QStringList&, std::function<void()>)> onSubmit) {
  UiEngine* e = &engine;
  AccountAbModel* m = &ab;
  const QStringList tags = ab.currentAbTags();
  auto chosen = std::make_shared<QStringList>(selected);
  show(engine, kEditTagDialogTag, [e, m, tags, chosen, onSubmit](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    auto* flow = new QWidget();
    flow->setObjectName("edit-tag-chips");
    auto* fl = new FlowLayout(flow);
    for (const QString& t : tags) {
      auto* chip = new AddressBookTag(*e, *m, t, chosen, false);
      QObject::connect(chip, &AddressBookTag::tapped, chip, [chosen, t, flow] {
        if (chosen->contains(t)) chosen->removeAll(t);
        else chosen->append(t);
        for (auto* c : flow->findChildren<AddressBookTag*>()) c->update();
      });
      fl->addWidget(chip);
    }
    col->addWidget(flow);
    auto* progress = busyBar();
    col->addWidget(progress);
    auto submit = [d, chosen, onSubmit, progress] {
      progress->show();
      QPointer<QProgressBar> alive = progress;
      onSubmit(*chosen, [d, alive] {
        if (alive) d->close();
      });
    };
    return new CustomAlertDialog(
        cancelOkSpec(*e, plainLabel(translate(*e, "Edit Tag")), content, submit, [d] { d->close(); }));
  });
}

void addPeersToAbDialog(UiEngine& engine, AccountAbModel& ab, const PeerList& peers, int currentTab) {
  UiEngine* e = &engine;
  AccountAbModel* m = &ab;
  QList<QJsonObject> objs;
  for (const auto& p : peers) {
    QJsonObject o = p->toJson();
    o.remove("password");
    o.remove("hash");
    objs << o;
  }
  // Yields whether it succeeded.
  auto addTo = [e, m, objs](const QString& name, std::function<void(bool)> done) {
    m->addPeersTo(objs, name, [e, done](std::optional<QString> error) {
      if (!error) {
        showToast(*e, e->window(), translate(*e, "Successful"));
      } else {
        showErrorToast(*e, e->window(), *error);
      }
      if (done) done(!error);
    });
  };
  if (ab.addressBookNames().size() == 1 && ab.isPersonal()) return addTo(ab.currentName(), {});
  QStringList books = ab.addressBooksCanWrite();
  QString chosen = ab.currentName();
  if (currentTab == 3) books.removeAll(ab.currentName());
  if (books.isEmpty()) {
    qWarning() << "no address book to add peers to, should not happen";
    return;
  }
  if (!books.contains(chosen)) chosen = books.first();
  show(engine, kAddToAbDialogTag, [e, m, books, chosen, addTo](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    auto* box = new QComboBox();
    box->setObjectName("ab-choice");
    box->setEditable(true);  // typing filters and searches
    box->setInsertPolicy(QComboBox::NoInsert);
    for (const QString& b : books) box->addItem(m->translatedName(b), b);
    box->setCurrentIndex(static_cast<int>(books.indexOf(chosen)));
    col->addWidget(box);
    auto* progress = busyBar();
    col->addWidget(progress);
    auto submit = [e, d, m, box, progress, addTo] {
      const QString typed = box->currentText();
      const QString name = box->currentData().toString();
      if (box->currentIndex() < 0 || typed != m->translatedName(name) || box->itemText(box->currentIndex()) != typed) {
        showErrorToast(*e, e->window(), "illegal address book name: " + typed);
        return;
      }
      progress->show();
      QPointer<QProgressBar> alive = progress;
      addTo(name, [d, alive](bool ok) {
        if (!alive) return;
        alive->hide();
        if (ok) d->close();
      });
    };
    return new CustomAlertDialog(
        cancelOkSpec(*e, iconTitle("☷", translate(*e, "Add to address book")), content, submit, [d] { d->close(); }));
  });
}

void deleteConfirmDialog(UiEngine& engine, std::function<void(std::function<void()>)> onSubmit, const QString& title) {
  UiEngine* e = &engine;
  show(engine, kDeleteConfirmDialogTag, [e, onSubmit, title](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto submit = [d, onSubmit] { onSubmit([d] { d->close(); }); };
    auto* t = iconTitle({}, title);
    if (auto* icon = t->findChild<QLabel*>("title-icon")) {
      // A picture: fonts without the bin glyph drew a missing-character box.
      icon->setPixmap(binPicture(icon->fontMetrics().height(), QColor(0xF4, 0x43, 0x36)));
    }
    if (auto* text = t->findChild<QLabel*>("title-text")) {
      text->setText(text->fontMetrics().elidedText(title, Qt::ElideRight, 400));
      text->setToolTip(plainToolTip(title));
    }
    return new CustomAlertDialog(cancelOkSpec(*e, t, new QWidget(), submit, [d] { d->close(); }));
  });
}

void existInDialog(UiEngine& engine, const QStringList& books) {
  UiEngine* e = &engine;
  show(engine, kExistInDialogTag, [e, books](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    CustomAlertDialogSpec spec;
    spec.title = plainLabel(translate(*e, "Exist in"), "title-text");
    // Book names come from the server: plain text, wrapped inside the dialog.
    QStringList shown;
    for (const QString& b : books) shown << foreignText(b, kMaxForeignTextLength, Breaks::spaces, true);
    auto* body = plainLabel(shown.join(", "), "exist-in-books");
    body->setWordWrap(true);
    spec.content = body;
    spec.actions = {dialogButton(*e, "OK", [d] { d->close(); })};
    spec.maxWidth = 500;
    spec.onSubmit = [d] { d->close(); };
    spec.onCancel = [d] { d->close(); };
    return new CustomAlertDialog(std::move(spec));
  });
}

void editAbPeerNoteDialog(UiEngine& engine, AccountAbModel& ab, const QString& id) {
  UiEngine* e = &engine;
  AccountAbModel* m = &ab;
  const QString note = ab.getPeerNote(id);
  show(engine, kNoteDialogTag, [e, m, id, note](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->addWidget(plainLabel(translate(*e, "Note")));
    auto* edit = new QPlainTextEdit(note.left(kAbNoteMaxChars));
    edit->setObjectName("note-field");
    edit->setMaximumHeight(edit->fontMetrics().lineSpacing() * 3 + 12);
    capText(edit, kAbNoteMaxChars);
    col->addWidget(edit);
    auto* progress = busyBar();
    col->addWidget(progress);
    QMetaObject::invokeMethod(edit, [edit] { edit->setFocus(); }, Qt::QueuedConnection);
    auto submit = [d, m, id, edit, progress] {
      progress->show();
      QPointer<QProgressBar> alive = progress;
      m->changeNote(id, edit->toPlainText(), [d, alive](bool) {
        if (alive) d->close();
      });
    };
    // Enter makes a new line in the note.
    return new CustomAlertDialog(cancelOkSpec(*e, plainLabel(translate(*e, "Edit note")), content, submit,
                                              [d] { d->close(); }, false));
  });
}

void setSharedAbPasswordDialog(UiEngine& engine, AccountAbModel& ab, const QString& abName, const Peer& peer) {
  UiEngine* e = &engine;
  AccountAbModel* m = &ab;
  const QString id = peer.id;
  const bool hasPassword = !peer.password.isEmpty();
  show(engine, kSharedPasswordDialogTag, [e, m, abName, id, hasPassword](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    auto* row = new QHBoxLayout();
    auto* edit = new QLineEdit();
    edit->setObjectName("shared-password-field");
    edit->setEchoMode(QLineEdit::Password);
    auto* eye = new QToolButton();
    eye->setObjectName("shared-password-eye");
    eye->setIcon(QIcon(signPicture(SignPicture::eye, 16, eye->palette().color(QPalette::ButtonText))));
    QObject::connect(eye, &QToolButton::clicked, edit, [edit] {
      edit->setEchoMode(edit->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
    });
    row->addWidget(edit, 1);
    row->addWidget(eye);
    col->addLayout(row);
    if (!m->isPersonal()) {
      auto* warn = infoLine(translate(*e, "share_warning_tip"), QColor(0xFF, 0xA0, 0x00), "share-warning");
      warn->setContentsMargins(0, 10, 0, 10);
      col->addWidget(warn);
    }
    auto* progress = busyBar();
    col->addWidget(progress);
    auto change = [e, d, m, abName, id, progress](const QString& password) {
      progress->show();
      m->changeSharedPassword(abName, id, password, [e, d](bool ok) {
        if (ok) showToast(*e, e->window(), translate(*e, "Successful"));
        d->close();
      });
    };
    QMetaObject::invokeMethod(edit, [edit] { edit->setFocus(); }, Qt::QueuedConnection);
    auto* ok = dialogButton(*e, "OK", [edit, change] { change(edit->text()); });
    ok->setObjectName("OK");
    ok->setEnabled(false);
    QObject::connect(edit, &QLineEdit::textChanged, ok, [ok](const QString& t) { ok->setEnabled(!t.isEmpty()); });
    CustomAlertDialogSpec spec;
    spec.title = iconTitle({}, translate(*e, hasPassword ? "Change Password" : "Set shared password"));
    if (auto* icon = spec.title->findChild<QLabel*>("title-icon"))
      icon->setPixmap(signPicture(SignPicture::key, icon->fontMetrics().height(), QColor(0x00, 0x71, 0xFF)));
    spec.content = content;
    spec.actions = {dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true})};
    if (hasPassword) {
      auto* remove = dialogButton(*e, "Remove", [change] { change(QString()); });
      remove->setStyleSheet("background: #F44336; color: white;");
      spec.actions.push_back(remove);
    }
    spec.actions.push_back(ok);
    spec.onSubmit = [edit, change] {
      if (!edit->text().isEmpty()) change(edit->text());
    };
    spec.onCancel = [d] { d->close(); };
    return new CustomAlertDialog(std::move(spec));
  });
}

}  // namespace veltrano::ui
