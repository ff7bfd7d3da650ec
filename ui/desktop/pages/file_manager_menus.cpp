// The file manager's menus and its one dialog: the root menu with the
// drives, a row's menu, the "more" menu and the new-folder dialog.
#include <QDebug>
#include <QLabel>
#include <QLineEdit>

#include "ui/common/dialog_fields.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/file_pictures.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/file_manager_view.hpp"
#include "ui/models/shared_utils.hpp"

namespace veltrano::ui {

void FileManagerView::showRootMenu() {
  const bool win = c_.options.isWindows;
  std::vector<MenuEntry> entries(2);
  entries[0].text = win ? translate(engine_, "This PC") : QString("/");
  QPointer<FileManagerView> self(this);
  entries[0].action = [self] {
    if (self) self->c_.openDirectory("/");
  };
  entries[1].kind = MenuEntry::Kind::divider;
  if (!win) return popRootMenu(std::move(entries), {});
  OverlayDialogManager* dialogs = c_.isLocal ? nullptr : c_.dialogManager();
  const QString loading = dialogs ? dialogs->showLoading(translate(engine_, "Waiting")) : QString();
  c_.fetcher().fetchDirectory("/", c_.isLocal, c_.options.showHidden,
                              [self, entries, dialogs, loading](Result<FileDirectory> listing) mutable {
                                if (!self) return;
                                if (dialogs) dialogs->dismissByTag(loading);
                                std::vector<bool> drives(entries.size(), false);
                                if (!listing.ok()) {
                                  qWarning().noquote() << "buildBread fetchDirectory err=" + QString::fromStdString(listing.error());
                                  return self->popRootMenu(std::move(entries), drives);
                                }
                                for (const EntryPtr& e : listing.value().entries) {
                                  MenuEntry drive;
                                  drive.text = shownName(e->name);
                                  const QString target = e->name + "\\";
                                  drive.action = [self, target] {
                                    if (self) self->c_.openDirectory(target);
                                  };
                                  entries.push_back(std::move(drive));
                                  drives.push_back(true);
                                }
                                MenuEntry divider;
                                divider.kind = MenuEntry::Kind::divider;
                                entries.push_back(std::move(divider));
                                drives.push_back(false);
                                self->popRootMenu(std::move(entries), drives);
                              });
}

void FileManagerView::popRootMenu(std::vector<MenuEntry> entries, const std::vector<bool>& drives) {
  QWidget* overlay = window();
  const bool win = c_.options.isWindows;
  auto* menu = new PopupMenu(std::move(entries), overlay);
  menu->setObjectName("rootMenu");
  if (win && menu->item(0)) menu->item(0)->setIcon(filePicture(FilePicture::computer));
  for (size_t i = 0; i < drives.size(); ++i)
    if (drives[i] && menu->item(static_cast<int>(i))) menu->item(static_cast<int>(i))->setIcon(filePicture(FilePicture::drive));
  // Under the breadcrumb row, as wide as it.
  menu->setFixedWidth(bread_->width());
  menu->popupAt(overlay->mapFromGlobal(bread_->mapToGlobal(QPoint(0, bread_->height() + 1))));
}

QStringList FileManagerView::contextEntries(const EntryPtr& e) const {
  const QString version = c_.peerVersion();
  if (!e || e->isDrive() || versionCmp(version, "1.3.0") < 0) return {};
  return {"Rename"};
}

void FileManagerView::showRowMenu(int row, QPoint global) {
  const auto& shown = model_->shown();
  if (row < 0 || row >= static_cast<int>(shown.size())) return;
  const EntryPtr e = shown[static_cast<size_t>(row)];
  if (contextEntries(e).isEmpty()) return;
  QPointer<FileManagerView> self(this);
  std::vector<MenuEntry> entries(1);
  entries[0].text = translate(engine_, "Rename");
  entries[0].action = [self, e] {
    if (self) self->c_.renameAction(e);
  };
  QWidget* overlay = window();
  auto* menu = new PopupMenu(std::move(entries), overlay);
  menu->setObjectName("rowMenu");
  menu->popupAt(overlay->mapFromGlobal(global));
}

void FileManagerView::showMore(QPoint global) {
  QPointer<FileManagerView> self(this);
  std::vector<MenuEntry> entries(3);
  entries[0].text = (c_.options.showHidden ? "\u2713 " : "") + translate(engine_, "Show Hidden Files");
  entries[0].action = [self] {
    if (self) self->c_.toggleShowHidden();
  };
  entries[1].text = translate(engine_, "Select All");
  entries[1].action = [self] {
    if (!self) return;
    self->c_.selectedItems.selectAll(self->c_.directory.entries);
    self->selectionChanged();
  };
  entries[2].text = translate(engine_, "Unselect All");
  entries[2].action = [self] {
    if (!self) return;
    self->c_.selectedItems.clear();
    self->selectionChanged();
  };
  QWidget* overlay = window();
  auto* menu = new PopupMenu(std::move(entries), overlay);
  menu->setObjectName("moreMenu");
  menu->popupAt(overlay->mapFromGlobal(global));
}

void FileManagerView::showCreateFolder() {
  OverlayDialogManager* dialogs = c_.dialogManager();
  if (!dialogs) return;
  UiEngine* e = &engine_;
  QPointer<FileManagerView> self(this);
  (void)dialogs->show([self, e](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* field = new DialogTextField(translate(*e, "Please enter the folder name"));
    field->setObjectName("folderName");
    QObject::connect(field->edit(), &QLineEdit::textChanged, field, [field] { field->setErrorText({}); });
    auto submit = [self, e, d, field] {
      if (!self) return d->close();
      const QString name = field->text();
      if (name.isEmpty()) return;
      FileController& c = self->c_;
      if (!PathUtil::validName(name, c.options.isWindows)) return field->setErrorText(translate(*e, "Invalid folder name"));
      c.createDir(PathUtil::join(c.directory.path, name, c.options.isWindows));
      d->close();
    };
    CustomAlertDialogSpec spec;
    auto* title = new QLabel(translate(*e, "Create Folder"));
    title->setTextFormat(Qt::PlainText);
    spec.title = title;
    spec.content = field;
    spec.actions.push_back(dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}));
    spec.actions.push_back(dialogButton(*e, "Ok", submit));
    spec.onSubmit = submit;
    spec.onCancel = [d] { d->close(); };
    // After the dialog is in its window: a focus asked for before has no window to go to.
    QLineEdit* edit = field->edit();
    QMetaObject::invokeMethod(edit, [edit] { edit->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
    return new CustomAlertDialog(std::move(spec));
  });
}

}  // namespace veltrano::ui
