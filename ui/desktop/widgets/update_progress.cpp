#include "ui/desktop/widgets/update_progress.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/models/update_download.hpp"

namespace veltrano::ui {

namespace {

const QString kDownloaderGone = QStringLiteral("error:Downloader not found");

QLabel* plainText(const QString& text) {
  auto* l = new QLabel(text.left(kMaxMsgTextChars));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

void showUpdateError(UiEngine& engine, const QString& updateUrl, const QString& text) {
  qWarning().noquote() << "Update error: " + text.left(1024);
  OverlayDialogManager* dialogs = globalDialogs(engine);
  if (dialogs == nullptr) return;
  dialogs->dismissAll();
  msgBox(engine, QString(), "custom-nocancel-nook-hasclose", "Error", text, updateUrl, *dialogs);
}

void cancelDownload(UiEngine& engine, std::shared_ptr<QString> jobId, QPointer<QObject> dialogAlive,
                    std::function<void()> closeDialog, int triesLeft) {
  engine.clock->after(kUpdateQueryMs, [&engine, jobId, dialogAlive, closeDialog, triesLeft] {
    const QString state = UpdateDownload(engine).state(*jobId);
    if (state == kDownloaderGone || triesLeft <= 1) {
      closeDialog();
      return;
    }
    cancelDownload(engine, jobId, dialogAlive, closeDialog, triesLeft - 1);
  });
}

void showDownloading(UiEngine& engine, const QString& updateUrl, const QString& downloadUrl) {
  OverlayDialogManager* dialogs = globalDialogs(engine);
  if (dialogs == nullptr) return;
  dialogs->dismissAll();
  auto cancel = std::make_shared<std::function<void()>>();
  auto jobId = std::make_shared<QString>();
  UiEngine* e = &engine;
  (void)dialogs->show([=](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new UpdateProgress(*e, updateUrl, downloadUrl, cancel, jobId);
    QPointer<QObject> alive(content);
    auto* cancelButton = dialogButton(
        *e, "Cancel",
        [e, d, cancel, jobId, alive] {
          if (*cancel) (*cancel)();
          UpdateDownload(*e).cancel(*jobId);
          cancelDownload(*e, jobId, alive, [d, alive] {
            if (alive) d->close();
          }, kUpdateCancelTries);
        },
        {.icon = {}, .isOutline = true});
    auto* title = new QLabel(translate(*e, "Downloading {" + e->appName() + "}"));
    title->setTextFormat(Qt::PlainText);
    title->setObjectName("title");
    return new CustomAlertDialog({.title = title,
                                  .content = content,
                                  .actions = {cancelButton},
                                  .maxWidth = kDialogMaxWidth,
                                  .onSubmit = {},
                                  .onCancel = {}});
  }, withTag("download-update"));
}

}  // namespace

void handleUpdate(UiEngine& engine, const QString& updateUrl) {
  OverlayDialogManager* dialogs = globalDialogs(engine);
  if (dialogs == nullptr) return;
  dialogs->dismissAll();
  auto closed = std::make_shared<bool>(false);
  UiEngine* e = &engine;
  ShowOptions o = withTag("verifying-update");
  o.onDone = [closed](DialogResult) { *closed = true; };
  (void)dialogs->show([e](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    auto* text = plainText(translate(*e, "Preparing for installation ..."));
    text->setObjectName("verifyingText");
    col->addWidget(text);
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);  // indeterminate
    col->addWidget(bar);
    return new CustomAlertDialog({.title = nullptr,
                                  .content = content,
                                  .actions = {dialogButton(*e, "Close", [d] { d->close(); }, {.icon = {}, .isOutline = true})},
                                  .maxWidth = kDialogMaxWidth,
                                  .onSubmit = {},
                                  .onCancel = [d] { d->close(); }});
  }, o);
  QPointer<UiEngine> ep(&engine);
  UpdateDownload(engine).verifiedUrl(updateUrl, [ep, closed, updateUrl](const QString& a) {
    // The user closed the dialog first: the late answer is dropped.
    if (!ep || *closed) return;
    const QString answer = a;
    if (answer.startsWith(QLatin1String("error:"))) {
      showUpdateError(*ep, updateUrl, answer.mid(6));
      return;
    }
    if (answer.isEmpty()) {
      showUpdateError(*ep, updateUrl, QStringLiteral("No download address for this update"));
      return;
    }
    showDownloading(*ep, updateUrl, answer);
  });
}

UpdateProgress::UpdateProgress(UiEngine& engine, const QString& updateUrl, const QString& downloadUrl,
                               std::shared_ptr<std::function<void()>> cancel, std::shared_ptr<QString> jobId,
                               QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      updateUrl_(updateUrl),
      downloadUrl_(downloadUrl),
      jobId_(std::move(jobId)),
      timer_(*engine.clock) {
  setObjectName("updateProgress");
  auto* col = new QVBoxLayout(this);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("updateBar");
  bar_->setFixedHeight(20);
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  col->addWidget(bar_);
  QPointer<UpdateProgress> self(this);
  *cancel = [self] {
    if (self) self->timer_.stop();
  };
  engine_.platformFFI().registerEventHandler(kDownloadEvent, kDownloadEvent, [self](const QJsonObject& e) {
    if (self) self->onDownloadEvent(e);
  }, true);
  UpdateDownload(engine_).start(downloadUrl_);
}

UpdateProgress::~UpdateProgress() {
  timer_.stop();
  engine_.platformFFI().unregisterEventHandler(kDownloadEvent, kDownloadEvent);
  engine_.platformFFI().unregisterEventHandler(kUpdateMeEvent, kUpdateMeEvent);
}

void UpdateProgress::onDownloadEvent(const QJsonObject& e) {
  if (e.contains("id")) {
    *jobId_ = e.value("id").toString();
    timer_.start(kUpdateQueryMs, [this] { tick(); });
    return;
  }
  if (e.contains("error")) reportError(e.value("error").toString());
  else reportError(QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)));
}

void UpdateProgress::tick() {
  const QString answer = UpdateDownload(engine_).state(*jobId_);
  QString error;
  bool finished = false;
  if (answer.startsWith(QLatin1String("error:"))) {
    error = answer.mid(6);
  } else {
    QJsonParseError pe{};
    const QJsonDocument d = QJsonDocument::fromJson(answer.toUtf8(), &pe);
    if (pe.error != QJsonParseError::NoError || !d.isObject()) {
      const QString why = pe.error != QJsonParseError::NoError ? pe.errorString() : QStringLiteral("not an object");
      qWarning().noquote() << "Failed to get download data " + updateUrl_ + ", error " + why;
      if (++failures_ > kUpdateParseFailures) error = why;
    } else {
      const QJsonObject o = d.object();
      const QJsonValue total = o.value("total_size");
      if (total.isDouble() && total.toDouble() == static_cast<double>(total.toInteger())) total_ = total.toInteger();
      downloaded_ = o.value("downloaded_size").toInteger();
      finished = o.value("finished").toBool();
      if (!o.value("error").isNull() && !o.value("error").isUndefined()) error = o.value("error").toVariant().toString();
    }
  }
  if (!error.isEmpty()) {
    reportError(error);
    return;
  }
  if (finished && total_ && downloaded_ >= *total_) {
    timer_.stop();
    UpdateDownload(engine_).remove(*jobId_);
    if (*total_ != 0) {
      redraw();
      showInstallPrompt();
    } else {
      reportError(QStringLiteral("The download file size is 0."));
    }
    return;
  }
  redraw();
}

void UpdateProgress::redraw() {
  double v = 0;
  if (total_) v = *total_ == 0 ? 1.0 : static_cast<double>(downloaded_) / static_cast<double>(*total_);
  bar_->setValue(static_cast<int>(std::clamp(v, 0.0, 1.0) * 1000));
}

void UpdateProgress::reportError(const QString& text) {
  timer_.stop();
  qWarning().noquote() << "Download new version error: " + text.left(1024);
  OverlayDialogManager* dialogs = globalDialogs(engine_);
  if (dialogs == nullptr) return;
  UiEngine* e = &engine_;
  const QString updateUrl = updateUrl_;
  dialogs->dismissAll();  // this widget goes with its dialog
  (void)dialogs->show([e, updateUrl, dialogs](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* title = new QLabel(translate(*e, "Error"));
    title->setTextFormat(Qt::PlainText);
    auto* tip = plainText(translate(*e, "download-new-version-failed-tip"));
    tip->setObjectName("failedTip");
    std::vector<QWidget*> actions{
        dialogButton(*e, "Download", [e, updateUrl, dialogs] {
          launchUrl(*e, updateUrl);
          dialogs->dismissAll();
        }),
        dialogButton(*e, "Retry", [e, updateUrl, dialogs] {
          dialogs->dismissAll();
          handleUpdate(*e, updateUrl);
        }),
        dialogButton(*e, "Close", [d] { d->close(); })};
    return new CustomAlertDialog({.title = title,
                                  .content = tip,
                                  .actions = actions,
                                  .maxWidth = kDialogMaxWidth,
                                  .onSubmit = {},
                                  .onCancel = [d] { d->close(); }});
  }, withTag("custom-nocancel-nook-hasclose-Error-Error"));
}

void UpdateProgress::showInstallPrompt() {
  OverlayDialogManager* dialogs = globalDialogs(engine_);
  if (dialogs == nullptr) return;
  UiEngine* e = &engine_;
  const QString app = engine_.appName();
  const QString updateUrl = updateUrl_, downloadUrl = downloadUrl_;
  MsgBoxOptions o;
  o.submitTimeout = 5;
  o.onSubmit = [e, updateUrl, downloadUrl] {
    qInfo() << "Downloaded, update to new version now";
    e->platformFFI().registerEventHandler(kUpdateMeEvent, kUpdateMeEvent, [e, updateUrl](const QJsonObject& ev) {
      e->platformFFI().unregisterEventHandler(kUpdateMeEvent, kUpdateMeEvent);
      if (ev.contains("error")) showUpdateError(*e, updateUrl, ev.value("error").toString());
    }, true);
    UpdateDownload(*e).install(downloadUrl);
  };
  msgBox(engine_, QString(), "custom-nocancel", "{" + app + "} Update", "{" + app + "}-to-update-tip", QString(), *dialogs,
         o);
}

}  // namespace veltrano::ui
