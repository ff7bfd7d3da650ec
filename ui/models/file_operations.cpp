// The operations of one side on its entries: send, create a folder, rename
// and delete with their dialogs.
#include <QCheckBox>
#include <QDebug>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/common/dialog_fields.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/file_controller.hpp"
#include "ui/utils/download_paths.hpp"

namespace veltrano::ui {
namespace {

QLabel* plainLabel(const QString& text) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

}  // namespace

void FileController::sendFiles(const SelectedItems& items, DirectoryData other) {
  if (items.isLocal != isLocal) return;
  const bool isRemote = !isLocal;
  const QString toPath = other.directory->path;
  const bool destWindows = other.options->isWindows, showHidden = other.options->showHidden;
  std::vector<std::pair<EntryPtr, int>> toSend;
  std::vector<int> ids;
  for (const EntryPtr& e : items.items) {
    const int jobId = jobs_.addTransferJob(*e, isRemote);
    if (isRemote && !DownloadPaths::validName(e->name, destWindows)) {
      jobs_.jobError({{"id", QString::number(jobId)}, {"file_num", "0"}, {"err", "Invalid file name: " + e->name}});
      continue;
    }
    toSend.emplace_back(e, jobId);
    ids.push_back(jobId);
  }
  jobs_.registerTransferConflictBatch(ids);
  for (const auto& [e, jobId] : toSend) {
    const QString to = PathUtil::join(toPath, e->name, destWindows);
    if (auto s = link_.sid())
      engine().core().session_send_files(*s, jobId, e->path, to, 0, showHidden, isRemote, e->entryType < 3);
    qInfo().noquote() << "path: " + e->path + ", toPath: " + toPath + ", to: " + to;
  }
  const QString version = link_.peerVersion ? link_.peerVersion() : QString();
  if (isRemote && versionCmp(version, "1.3.3") < 0) return;
  auto queue = std::make_shared<std::vector<std::pair<EntryPtr, int>>>();
  for (const auto& p : toSend)
    if (p.first->entryType < 3) queue->push_back(p);
  auto next = std::make_shared<std::function<void(size_t)>>();
  auto otherCopy = other;
  *next = [this, alive = alive_, queue, next, otherCopy, isRemote, toPath, destWindows, showHidden](size_t i) {
    if (!*alive || i >= queue->size()) {
      *next = nullptr;
      return;
    }
    const auto [entry, jobId] = (*queue)[i];
    if (isRemote) {
      downloadEmptyDirectories(entry, jobId, otherCopy, [next, i] {
        if (*next) (*next)(i + 1);
      });
      return;
    }
    fetcher_.readEmptyDirs(entry->path, true, showHidden,
                           [this, alive, entry, next, i, toPath, destWindows](auto r) {
                             if (!*alive) return;
                             if (r.ok()) {
                               for (const FileDirectory& d : *r) {
                                 const QString target = PathUtil::getOtherSidePath(directory.path, d.path, options.isWindows,
                                                                                   toPath, destWindows);
                                 if (auto s = link_.sid())
                                   engine().core().session_create_dir(*s, jobs_.nextJobId(), target, true);
                               }
                             }
                             if (*next) (*next)(i + 1);
                           });
  };
  (*next)(0);
}

void FileController::downloadEmptyDirectories(const EntryPtr& entry, int jobId, DirectoryData other,
                                              std::function<void()> next) {
  const QString dest = other.directory->path;
  const bool destWin = other.options->isWindows, win = options.isWindows;
  fetcher_.readEmptyDirs(entry->path, false, other.options->showHidden,
                         [this, alive = alive_, entry, jobId, dest, destWin, win, next](auto r) {
                           if (!*alive) return;
                           if (!r.ok()) return;  // a time-out ends the operation here
                           const QString localRoot = PathUtil::join(dest, entry->name, destWin);
                           std::vector<QString> targets;
                           QString refused;
                           for (const FileDirectory& d : *r) {
                             auto t = DownloadPaths::mapDirectory(entry->path, d.path, localRoot, destWin, win);
                             if (!t.ok()) {
                               refused = QString::fromStdString(t.error());
                               break;
                             }
                             targets.push_back(*t);
                           }
                           for (size_t i = 0; refused.isEmpty() && i < targets.size(); ++i) {
                             if (targets[i] == dest) continue;
                             if (auto s = DownloadPaths::ensureNoLinks(dest, targets[i]); !s.ok())
                               refused = QString::fromStdString(s.error());
                           }
                           if (!refused.isEmpty()) {
                             if (auto s = link_.sid()) engine().core().session_cancel_job(*s, jobId);
                             jobs_.jobError({{"id", QString::number(jobId)}, {"file_num", "0"}, {"err", refused}});
                             next();
                             return;
                           }
                           if (auto s = link_.sid()) {
                             for (const QString& t : targets)
                               engine().core().session_create_dir(*s, jobs_.nextJobId(), t, false);
                           }
                           next();
                         });
}

void FileController::createDir(const QString& path) {
  if (auto s = link_.sid()) engine().core().session_create_dir(*s, jobs_.nextJobId(), path, !isLocal);
}

void FileController::renameAction(const EntryPtr& entry) {
  OverlayDialogManager* dialogs = dialogManager();
  if (!dialogs || !entry) return;
  UiEngine* e = &engine();
  auto alive = alive_;
  (void)dialogs->show([this, e, entry, alive](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* field = new DialogTextField(translate(*e, "Rename") + " " + shownName(entry->name));
    field->setObjectName("renameField");
    field->edit()->setText(entry->name);
    QObject::connect(field->edit(), &QLineEdit::textChanged, field, [field] { field->setErrorText({}); });
    auto submit = [this, e, d, field, entry, alive] {
      if (!*alive) return;
      const QString newName = field->text();
      if (newName.isEmpty() || newName == entry->name) return d->close();
      for (const auto& other : directory.entries) {
        if (other->name == newName) return field->setErrorText(translate(*e, "Already exists"));
      }
      if (!PathUtil::validName(newName, options.isWindows)) {
        return field->setErrorText(translate(*e, entry->entryType >= 3 ? "Invalid file name" : "Invalid folder name"));
      }
      if (auto s = link_.sid())
        engine().core().session_rename_file(*s, jobs_.nextJobId(), entry->path, newName, !isLocal);
      d->close();
    };
    CustomAlertDialogSpec spec;
    spec.content = field;
    spec.actions.push_back(dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}));
    spec.actions.push_back(dialogButton(*e, "OK", submit));
    spec.onSubmit = submit;
    spec.onCancel = [d] { d->close(); };
    spec.maxWidth = kDialogMaxWidth;
    // After the dialog is in its window: a focus asked for before has no window to go to.
    QLineEdit* edit = field->edit();
    QMetaObject::invokeMethod(edit, [edit] { edit->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
    return new CustomAlertDialog(std::move(spec));
  });
}

void FileController::askRemove(const QString& title, const QString& content, bool checkbox,
                               std::function<void(bool)> answer) {
  OverlayDialogManager* dialogs = dialogManager();
  if (!dialogs) return answer(false);
  UiEngine* e = &engine();
  ShowOptions opts;
  opts.onDone = [answer](DialogResult r) { answer(r && r->toBool()); };
  auto shown = dialogs->show(
      [this, e, title, content, checkbox](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto* body = new QWidget();
        body->setFixedWidth(400);
        body->setMinimumHeight(100);
        auto* col = new QVBoxLayout(body);
        auto* t = plainLabel(title);
        t->setObjectName("removeTitle");
        col->addWidget(t);
        auto* c = plainLabel(content);
        c->setObjectName("removeContent");
        col->addWidget(c);
        auto* warn = plainLabel(translate(*e, "This is irreversible!"));
        warn->setStyleSheet("color: red; font-weight: bold;");
        col->addWidget(warn);
        if (checkbox) {
          auto* box = new QCheckBox(translate(*e, "Do this for all conflicts"));
          box->setObjectName("removeAll");
          box->setChecked(applyRemoveToAll);
          QObject::connect(box, &QCheckBox::toggled, box, [this, alive = alive_](bool on) {
            if (*alive) applyRemoveToAll = on;
          });
          col->addWidget(box);
        }
        CustomAlertDialogSpec spec;
        spec.content = body;
        auto* cancel = dialogButton(*e, "Cancel", [d] { d->close(QVariant(false)); }, {.icon = {}, .isOutline = true});
        cancel->setObjectName("removeCancel");
        auto* ok = dialogButton(*e, "OK", [d] { d->close(QVariant(true)); });
        ok->setObjectName("removeOk");
        spec.actions = {cancel, ok};
        spec.onSubmit = [d] { d->close(QVariant(true)); };
        spec.onCancel = [d] { d->close(QVariant(false)); };
        return new CustomAlertDialog(std::move(spec));
      },
      opts);
  if (!shown.ok()) answer(false);
}

void FileController::removeAction(const SelectedItems& items, std::function<void()> done) {
  applyRemoveToAll = false;
  if (items.isLocal != isLocal) {
    qWarning().noquote() << "Failed to removeFile, wrong files";
    if (done) done();
    return;
  }
  auto rest = std::make_shared<std::vector<EntryPtr>>(items.items);
  removeNext(rest, [this, alive = alive_, done] {
    if (*alive) refresh();
    if (done) done();
  });
}

void FileController::removeNext(std::shared_ptr<std::vector<EntryPtr>> rest, std::function<void()> done) {
  if (rest->empty()) return done();
  const EntryPtr entry = rest->front();
  rest->erase(rest->begin());
  auto next = [this, alive = alive_, rest, done] {
    if (*alive) removeNext(rest, done);
  };
  const int readId = jobs_.nextJobId();
  if (entry->entryType >= 4) {
    auto files = std::make_shared<std::vector<EntryPtr>>(std::vector<EntryPtr>{entry});
    const int jobId = jobs_.addDeleteFileJob(*entry, !isLocal);
    return removeFiles(entry, jobId, files, 0, translate(engine(), "Are you sure you want to delete this file?"), next);
  }
  if (entry->entryType == 3) {
    jobs_.addDeleteFileJob(*entry, !isLocal);
    return next();
  }
  OverlayDialogManager* dialogs = dialogManager();
  if (dialogs) dialogs->showLoading(translate(engine(), "Waiting"));
  fetcher_.fetchDirectoryRecursiveToRemove(
      readId, entry->path, isLocal, [this, alive = alive_, entry, next](Result<FileDirectory> r) {
        if (!*alive) return;
        OverlayDialogManager* shown = dialogManager();
        if (!r.ok()) {
          const QString err = QString::fromStdString(r.error());
          if (shown) {
            msgBox(engine(), link_.sessionTag ? link_.sessionTag() : QString(), "custom-error-nook-nocancel-hasclose",
                   "Error", err, "", *shown);
          } else {
            qWarning().noquote() << "removeAction error msgbox failed: " + err;
          }
          return next();
        }
        FileDirectory fd = std::move(r).value();
        if (fd.path.isEmpty()) fd.path = entry->path;
        fd.format(options.isWindows);
        if (shown) shown->dismissAll();
        auto files = std::make_shared<std::vector<EntryPtr>>(fd.entries);
        if (files->empty()) {
          const int jobId = jobs_.addDeleteDirJob(*entry, !isLocal, 0);
          askRemove(translate(engine(), "Are you sure you want to delete this empty directory?"), entry->name, false,
                    [this, alive, entry, jobId, next](bool ok) {
                      if (!*alive) return;
                      if (ok) {
                        sendRemoveEmptyDir(entry->path, jobId);
                      } else {
                        jobs_.updateJobStatus(jobId, std::nullopt, JobState::done);
                      }
                      next();
                    });
          return;
        }
        const int jobId = jobs_.addDeleteDirJob(*entry, !isLocal, static_cast<int>(files->size()));
        removeFiles(entry, jobId, files, 0, translate(engine(), "Not an empty directory"), next);
      });
}

void FileController::removeFiles(const EntryPtr& entry, int jobId, std::shared_ptr<std::vector<EntryPtr>> files, int i,
                                 const QString& title, std::function<void()> next) {
  const int n = static_cast<int>(files->size());
  if (i >= n) return next();
  const bool dir = entry->entryType < 4;
  const QString prefix = dir ? translate(engine(), "Are you sure you want to delete the file of this directory?") + "\n"
                             : QString();
  const QString counter = n >= 2 ? QString::number(i + 1) + "/" + QString::number(n) : QString();
  const QString dialogTitle = counter.isEmpty() ? title : title + " (" + counter + ")";
  const QString content = (prefix + "\n\n" + shownName((*files)[i]->path)).trimmed();
  askRemove(dialogTitle, content, dir, [this, alive = alive_, entry, jobId, files, i, n, title, next](bool ok) {
    if (!*alive) return;
    auto cont = [this, alive, entry, jobId, files, i, title, next] {
      if (*alive) removeFiles(entry, jobId, files, i + 1, title, next);
    };
    if (!ok) {
      if (applyRemoveToAll) {
        jobs_.updateJobStatus(jobId, n, JobState::done);
        return next();
      }
      jobs_.updateJobStatus(jobId, i);
      return cont();
    }
    if (!applyRemoveToAll) return removeOneFile(entry, jobId, n, (*files)[i], i, cont);
    // The box ticked with OK: the rest goes without asking.
    auto all = std::make_shared<std::function<void(int)>>();
    *all = [this, alive, entry, jobId, files, n, all, next](int j) {
      if (!*alive) return;
      if (j >= n) {
        // Clearing *all ends this very closure and its captures: take what is still needed first.
        auto after = next;
        *all = nullptr;
        return after();
      }
      removeOneFile(entry, jobId, n, (*files)[j], j, [all, j] {
        if (*all) (*all)(j + 1);
      });
    };
    (*all)(i);
  });
}

void FileController::removeOneFile(const EntryPtr& entry, int jobId, int n, const EntryPtr& file, int i,
                                   std::function<void()> next) {
  if (auto s = link_.sid()) engine().core().session_remove_file(*s, jobId, file->path, i, !isLocal);
  jobs_.jobResultListener.start(jobId, [this, alive = alive_, entry, jobId, n, next](Result<QJsonObject> r) {
    if (!*alive) return;
    if (!r.ok()) {
      qWarning().noquote() << "remove error: " + QString::fromStdString(r.error());
    } else if (entry->entryType < 4 && r->value("file_num").toString() == QString::number(n - 1)) {
      sendRemoveEmptyDir(entry->path, jobId);
    }
    next();
  });
}

void FileController::sendRemoveEmptyDir(const QString& path, int jobId) {
  // Only the path itself and what lies below it leave the history.
  const bool win = options.isWindows;
  const auto sep = [win](QChar c) { return c == '/' || (win && c == '\\'); };
  std::erase_if(history, [&](const QString& h) {
    if (h == path) return true;
    if (path.isEmpty() || !h.startsWith(path)) return false;
    return sep(path.back()) || sep(h[path.size()]);
  });
  if (auto s = link_.sid()) engine().core().session_remove_all_empty_dirs(*s, jobId, path, !isLocal);
}

}  // namespace veltrano::ui
