#include "ui/models/file_model.hpp"

#include <QCheckBox>
#include <QDebug>
#include <QJsonDocument>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui {
namespace {

std::optional<int> idOf(const QJsonObject& e) {
  const QJsonValue v = e.value("id");
  bool ok = false;
  const int n = (v.isString() ? v.toString() : v.isDouble() ? QString::number(v.toDouble(), 'f', 0) : QString()).toInt(&ok);
  return ok ? std::optional<int>(n) : std::nullopt;
}
QString dump(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }
QString answerText(std::optional<bool> a) { return a ? (*a ? "true" : "false") : "null"; }

}  // namespace

FileDialogEventLoop::Callback FileDialogEventLoop::findCallback(const FileDialogType&) {
  return [this](const FileDialogEvent& e, Done done) {
    if (!e.fileModel) return done();
    e.fileModel->overrideFileConfirm(e.data, overrideConfirm, skip, std::move(done));
  };
}

void FileDialogEventLoop::onPreConsume(const Event& e, Done done) {
  FileModel* model = e.data.fileModel;
  const auto id = idOf(e.data.data);
  const std::optional<int> batch = model && id ? model->jobController.transferConflictBatchId(*id) : std::nullopt;
  const bool rememberedMatch = model && batch && batch == model->jobController.rememberedBatchId();
  if (!(batch == currentBatchId || rememberedMatch)) {
    overrideConfirm.reset();
    skip = false;
  }
  currentBatchId = batch;
  if (rememberedMatch) {
    overrideConfirm = model->jobController.transferConflictRememberOverrideConfirm(batch);
    skip = !overrideConfirm.has_value();
  }
  qInfo().noquote() << "FileDialogEventLoop: consuming<jobId: " + (id ? QString::number(*id) : QString("null")) +
                           " batchId: " + (batch ? QString::number(*batch) : QString("null")) +
                           " overrideConfirm: " + answerText(overrideConfirm) + ", skip: " + (skip ? "true" : "false") +
                           ">";
  done();
}

void FileDialogEventLoop::onEventsClear(Done done) {
  currentBatchId.reset();
  overrideConfirm.reset();
  skip = false;
  done();
}

FileModel::FileModel(FileSessionLink link, QObject* parent)
    : QObject(parent),
      fileFetcher(link),
      jobController(link, this),
      localController(true, link, fileFetcher, jobController, [this] { return remoteController.directoryData(); }, this),
      remoteController(false, link, fileFetcher, jobController, [this] { return localController.directoryData(); },
                       this),
      evtLoop(*link.engine->clock),
      link_(std::move(link)) {}

FileModel::~FileModel() = default;

FileSessionLink FileModel::linkOf(FfiModel& m) {
  QPointer<FfiModel> p(&m);
  FileSessionLink link;
  link.engine = &m.engine();
  link.sessionId = [p]() -> std::optional<QByteArray> {
    if (!p || p->parent().closed()) return std::nullopt;
    return p->parent().sessionIdBytes();
  };
  link.sessionTag = [p] { return p ? p->sessionId() : QString(); };
  link.dialogs = [p]() -> OverlayDialogManager* { return p ? &p->dialogs() : nullptr; };
  link.peerVersion = [p] { return p ? p->pi.version : QString(); };
  link.peerPlatform = [p] { return p ? p->pi.platform : QString(); };
  return link;
}

void FileModel::attach(FfiModel& model) {
  QPointer<FileModel> self(this);
  model.hooks.file = [self](const QString& name, const QJsonObject& e) {
    if (self) self->handleEvent(name, e);
  };
}

void FileModel::handleEvent(const QString& name, const QJsonObject& evt) {
  if (name == "peer_info") {
    onReady();
  } else if (name == "file_dir") {
    receiveFileDir(evt);
  } else if (name == "empty_dirs") {
    receiveEmptyDirs(evt);
  } else if (name == "job_error") {
    handleJobError(evt);
  } else if (name == "override_file_confirm") {
    postOverrideFileConfirm(evt);
  } else if (name == "job_progress") {
    jobController.tryUpdateJobProgress(evt);
  } else if (name == "job_done") {
    if (jobController.jobDone(evt)) refreshAll();
  } else if (name == "load_last_job") {
    jobController.loadLastJob(evt);
  } else if (name == "update_folder_files") {
    jobController.updateFolderFiles(evt);
  }
}

void FileModel::onReady() {
  fileFetcher.beginRemoteSession();
  evtLoop.onReady();
  QPointer<FileModel> self(this);
  localController.onReady([self] {
    if (self) self->remoteController.onReady();
  });
}

void FileModel::close() {
  evtLoop.close();
  if (OverlayDialogManager* d = link_.dialogs ? link_.dialogs() : nullptr) d->dismissAll();
  localController.close();
  remoteController.close();
}

void FileModel::refreshAll() {
  QPointer<FileModel> self(this);
  localController.refresh([self](bool) {
    if (self) self->remoteController.refresh();
  });
}

void FileModel::receiveFileDir(const QJsonObject& evt) {
  if (evt.value("is_local").toString() == "false") remoteController.initDirAndHome(evt);
  fileFetcher.tryCompleteTask(evt);
}

void FileModel::handleJobError(const QJsonObject& evt) {
  if (const auto id = idOf(evt)) {
    const QString err = evt.contains("err") ? evt.value("err").toString() : QString("Unknown error");
    if (*id != 0) {
      fileFetcher.tryCompleteRecursiveTaskWithError(*id, err);
    } else {
      fileFetcher.tryCompleteRemoteTaskWithError(err);
    }
  }
  jobController.jobError(evt);
}

void FileModel::postOverrideFileConfirm(const QJsonObject& evt) {
  const auto id = idOf(evt);
  if (id && jobController.hasTransferConflictJob(*id)) {
    evtLoop.pushEvent({FileDialogType::overwrite, {evt, this}});
    return;
  }
  qInfo().noquote() << "Ignore stale override confirm event: " + dump(evt);
}

void FileModel::overrideFileConfirm(const QJsonObject& evt, std::optional<bool> overrideConfirm, bool skip,
                                    std::function<void()> done) {
  const int id = idOf(evt).value_or(0);
  if (id == 0 || !jobController.hasTransferConflictJob(id)) {
    qInfo().noquote() << "Ignore override confirm for inactive job: " + dump(evt);
    return done();
  }
  QPointer<FileModel> self(this);
  auto apply = [self, evt, id, done](std::optional<bool> answer) {
    if (!self) return;
    if (!self->jobController.hasTransferConflictJob(id)) {
      qInfo().noquote() << "Ignore override confirm result for inactive job: " + dump(evt);
      return done();
    }
    if (answer == false) {
      self->jobController.cancelTransferConflictBatch(id);
    } else {
      const bool needOverride = answer == true;
      if (self->rememberConflictAnswer) {
        self->jobController.rememberTransferConflictBatch(id, answer);
        self->evtLoop.skip = !needOverride;
      }
      if (auto sid = self->link_.sessionId ? self->link_.sessionId() : std::nullopt) {
        self->link_.engine->core().session_set_confirm_override_file(*sid, id, evt.value("file_num").toString().toInt(), needOverride,
                                         self->rememberConflictAnswer, evt.value("is_upload").toString() == "true");
      }
    }
    if (self->rememberConflictAnswer) self->evtLoop.overrideConfirm = answer;
    done();
  };
  if (!overrideConfirm && !skip) {
    showFileConfirmDialog(translate(*link_.engine, "Overwrite"), evt.value("read_path").toString(), true,
                          evt.value("is_identical").toString() == "true", apply);
    return;
  }
  apply(overrideConfirm);
}

void FileModel::showFileConfirmDialog(const QString& title, const QString& content, bool showCheckbox,
                                      bool isIdentical, std::function<void(std::optional<bool>)> answer) {
  rememberConflictAnswer = false;
  OverlayDialogManager* dialogs = link_.dialogs ? link_.dialogs() : nullptr;
  if (!dialogs) return answer(std::nullopt);
  UiEngine* e = link_.engine;
  QPointer<FileModel> self(this);
  ShowOptions opts;
  opts.tag = overwriteDialogTag(link_.sessionTag ? link_.sessionTag() : QString());
  opts.onDone = [answer](DialogResult r) {
    if (!r || !r->isValid()) return answer(std::nullopt);
    answer(r->toBool());
  };
  auto shown = dialogs->show(
      [self, e, title, content, showCheckbox, isIdentical](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto* body = new QWidget();
        body->setFixedWidth(400);
        body->setMinimumHeight(100);
        auto* col = new QVBoxLayout(body);
        auto* t = new QLabel(title);
        t->setTextFormat(Qt::PlainText);
        col->addWidget(t);
        auto* q = new QLabel(translate(*e, "This file exists, skip or overwrite this file?"));
        q->setTextFormat(Qt::PlainText);
        q->setStyleSheet("font-weight: bold;");
        col->addWidget(q);
        col->addSpacing(5);
        auto* path = new QLabel(shownName(content));
        path->setObjectName("overwritePath");
        path->setTextFormat(Qt::PlainText);
        path->setWordWrap(true);
        col->addWidget(path);
        if (isIdentical) {
          col->addSpacing(12);
          auto* tip = new QLabel(translate(*e, "identical_file_tip"));
          tip->setObjectName("identicalTip");
          tip->setTextFormat(Qt::PlainText);
          col->addWidget(tip);
        }
        if (showCheckbox) {
          auto* box = new QCheckBox(translate(*e, "Do this for all conflicts"));
          box->setObjectName("rememberConflict");
          box->setChecked(self && self->rememberConflictAnswer);
          QObject::connect(box, &QCheckBox::toggled, box, [self](bool on) {
            if (self) self->rememberConflictAnswer = on;
          });
          col->addWidget(box);
        }
        CustomAlertDialogSpec spec;
        spec.content = body;
        auto* cancel = dialogButton(*e, "Cancel", [d] { d->close(QVariant(false)); }, {.icon = {}, .isOutline = true});
        cancel->setObjectName("overwriteCancel");
        auto* skipButton = dialogButton(*e, "Skip", [d] { d->close(QVariant()); }, {.icon = {}, .isOutline = true});
        skipButton->setObjectName("overwriteSkip");
        auto* ok = dialogButton(*e, "OK", [d] { d->close(QVariant(true)); });
        ok->setObjectName("overwriteOk");
        spec.actions = {cancel, skipButton, ok};
        spec.onSubmit = [d] { d->close(QVariant(true)); };
        spec.onCancel = [d] { d->close(QVariant(false)); };
        return new CustomAlertDialog(std::move(spec));
      },
      opts);
  if (!shown.ok()) answer(std::nullopt);
}

}  // namespace veltrano::ui
