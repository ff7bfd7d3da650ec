// The state of one file-transfer session in the UI: the fetcher, the job
// table, the local and the remote side, and the loop that asks the
// overwrite questions one at a time. The session's file events come in
// through handleEvent (FfiModel's file slot) and are routed to the parts.
// Lifecycle: made with the session's FfiModel; onReady at every peer info,
// close when the page goes. Threading: GUI thread; time from the UiClock.
#pragma once

#include <QObject>
#include <QPointer>
#include <optional>

#include "ui/models/base_event_loop.hpp"
#include "ui/models/file_controller.hpp"
#include "ui/models/file_fetcher.hpp"
#include "ui/models/job_controller.hpp"

namespace veltrano::ui {

class FfiModel;
class FileModel;

enum class FileDialogType { overwrite };

struct FileDialogEvent {
  QJsonObject data;
  QPointer<FileModel> fileModel;
};

class FileDialogEventLoop : public BaseEventLoop<FileDialogType, FileDialogEvent> {
 public:
  using BaseEventLoop::BaseEventLoop;
  std::optional<int> currentBatchId;
  std::optional<bool> overrideConfirm;
  bool skip = false;

 protected:
  Callback findCallback(const FileDialogType& type) override;
  void onPreConsume(const Event& e, Done done) override;
  void onEventsClear(Done done) override;
};

class FileModel : public QObject {
  Q_OBJECT
 public:
  explicit FileModel(FileSessionLink link, QObject* parent = nullptr);
  ~FileModel() override;
  // The link of an FfiModel's session: its id, dialogs and peer info.
  static FileSessionLink linkOf(FfiModel& model);
  // Takes the file rows of the model's dispatcher (and its file-transfer peer info).
  void attach(FfiModel& model);

  FileFetcher fileFetcher;
  JobController jobController;
  FileController localController, remoteController;
  FileDialogEventLoop evtLoop;
  bool rememberConflictAnswer = false;

  void handleEvent(const QString& name, const QJsonObject& evt);
  void onReady();
  void close();
  void refreshAll();
  void receiveFileDir(const QJsonObject& evt);
  void receiveEmptyDirs(const QJsonObject& evt) { fileFetcher.tryCompleteEmptyDirsTask(evt); }
  void handleJobError(const QJsonObject& evt);
  void postOverrideFileConfirm(const QJsonObject& evt);
  void overrideFileConfirm(const QJsonObject& evt, std::optional<bool> overrideConfirm, bool skip,
                           std::function<void()> done);
  // The overwrite question: true overwrite, none skip, false cancel.
  void showFileConfirmDialog(const QString& title, const QString& content, bool showCheckbox, bool isIdentical,
                             std::function<void(std::optional<bool>)> answer);
  static QString overwriteDialogTag(const QString& sessionTag) { return sessionTag + "-file-overwrite"; }

 private:
  FileSessionLink link_;
};

}  // namespace veltrano::ui
