// The view of one file-transfer session (one tab of the file-transfer
// window): the local pane, the remote pane and the job list side by side in
// the ratio 3:3:2. The page owns the session's controller (FFI, its FfiModel
// and dialogs) and through it the FileModel; files dropped from the desktop on the remote
// pane are uploaded into its folder.
// Lifecycle: made per tab; the session starts in the constructor and ends
// after the file model saved its sides in the destructor.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>
#include <QWidget>
#include <memory>
#include <optional>

#include "ui/models/file_model.hpp"
#include "ui/models/session_controller.hpp"

class QVBoxLayout;

namespace veltrano::ui {

class FFI;
class FfiModel;
class OverlayDialogManager;
class FileManagerView;
class DesktopTabController;

// The job list panel: one card per job of the table, or the empty card.
class JobListPanel : public QWidget {
  Q_OBJECT
 public:
  JobListPanel(UiEngine& engine, JobController& jobs, QWidget* parent = nullptr);
  void rebuild();

 private:
  QWidget* card(int index);
  UiEngine& engine_;
  JobController& jobs_;
  QVBoxLayout* list_;
};

struct FileManagerParams {
  QString id;
  std::optional<QString> password;
  bool isSharedPassword = false;
  QString loginMethod;
  bool forceRelay = false;
  std::optional<QString> connToken;
};

class FileManagerPage : public QWidget {
  Q_OBJECT
 public:
  FileManagerPage(UiEngine& engine, FileManagerParams params, DesktopTabController* tabs = nullptr,
                  QWidget* parent = nullptr);
  ~FileManagerPage() override;

  SessionController& session() { return session_; }
  FFI& ffi() { return session_.ffi(); }
  FfiModel& ffiModel() { return session_.model(); }
  FileModel& model() { return *model_; }
  OverlayDialogManager& dialogs() { return session_.dialogs(); }
  FileManagerView* localPane() const { return local_; }
  FileManagerView* remotePane() const { return remote_; }
  JobListPanel* jobList() const { return jobs_; }
  const QString& peerId() const { return params_.id; }
  // One drop of local paths on a pane; false when it started nothing.
  bool handleDragDone(const QStringList& paths, bool isLocal);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  UiEngine& engine_;
  FileManagerParams params_;
  SessionController session_;
  std::unique_ptr<FileModel> model_;
  FileManagerView* local_ = nullptr;
  FileManagerView* remote_ = nullptr;
  JobListPanel* jobs_ = nullptr;
  // The display stays awake while the page lives (transfers run unattended).
  const QString wakelockKey_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

}  // namespace veltrano::ui
