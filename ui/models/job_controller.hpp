// The job table of one file-transfer session: transfer and delete jobs with
// the progress the core reports, their ids (the core's process-wide counter,
// else this window's own), the conflict batches that let one overwrite answer
// cover the files of one send, and the listener a deletion waits on for the
// result of its own job.
// Lifecycle: made by FileModel, lives as long as it. Threading: GUI thread;
// time from the engine's UiClock.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ui/common/result.hpp"
#include "ui/common/ui_clock.hpp"
#include "ui/models/file_entries.hpp"

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

// What the file parts of a session reach of it; every function answers none
// once the session is gone.
struct FileSessionLink {
  UiEngine* engine = nullptr;
  std::function<std::optional<QByteArray>()> sessionId;
  // The session's id; none once it is gone, and a call for it is dropped.
  std::optional<QByteArray> sid() const { return sessionId ? sessionId() : std::nullopt; }
  std::function<QString()> sessionTag;  // the UUID text tagging the session's dialogs
  std::function<OverlayDialogManager*()> dialogs;
  std::function<QString()> peerVersion;
  std::function<QString()> peerPlatform;
};

enum class JobType { transfer, deleteFile, deleteDir };
enum class JobState { none, inProgress, done, error, paused };

struct JobProgress {
  JobType type = JobType::transfer;
  JobState state = JobState::none;
  bool progressReceived = false;
  int id = 0;
  int fileNum = 0;
  double speed = 0;
  qint64 finishedSize = 0, totalSize = 0;
  int numEntries = 0;
  bool isRemote = false;
  QString fileName, err;
  QString percentText() const;
  QString display(UiEngine& engine) const;
  QString getStatus(UiEngine& engine);
};

inline constexpr int kJobResultTimeoutMs = 5000;
inline constexpr qint64 kOneWayTipGapMs = 3000;

// The one result a deletion waits for: the next "job_done" or delete
// "job_error" of the job id it waits on, within 5 s.
class JobResultListener {
 public:
  using Done = std::function<void(Result<QJsonObject>)>;
  explicit JobResultListener(UiClock& clock) : clock_(clock) {}
  ~JobResultListener();
  void start(int jobId, Done done);
  // Completes the waiter when the event names its job; true when it did.
  bool complete(const QJsonObject& event);
  bool waiting() const { return static_cast<bool>(done_); }

 private:
  UiClock& clock_;
  Done done_;
  int jobId_ = 0;
  UiClock::TimerId timer_ = 0;
};

class JobController : public QObject {
  Q_OBJECT
 public:
  explicit JobController(FileSessionLink link, QObject* parent = nullptr);

  std::vector<JobProgress> jobTable;
  JobResultListener jobResultListener;

  int nextJobId();
  int getJob(int id) const;
  int addTransferJob(const Entry& entry, bool isRemote);
  int addDeleteFileJob(const Entry& entry, bool isRemote);
  int addDeleteDirJob(const Entry& entry, bool isRemote, int fileCount);
  void updateJobStatus(int id, std::optional<int> fileNum = std::nullopt, std::optional<JobState> state = std::nullopt);
  void cancelJob(int id);
  void resumeJob(int id);
  void removeRow(int index);

  void tryUpdateJobProgress(const QJsonObject& evt);
  bool jobDone(const QJsonObject& evt);
  void jobError(const QJsonObject& evt);
  void updateFolderFiles(const QJsonObject& evt);
  void loadLastJob(const QJsonObject& evt);

  void registerTransferConflictBatch(const std::vector<int>& ids);
  std::optional<int> transferConflictBatchId(int id) const;
  bool hasTransferConflictJob(int id) const { return conflictBatchOfJob_.count(id) > 0; }
  void unregisterTransferConflictJob(int id);
  void rememberTransferConflictBatch(int id, std::optional<bool> answer);
  std::optional<bool> transferConflictRememberOverrideConfirm(std::optional<int> batch) const;
  std::optional<int> rememberedBatchId() const { return rememberedBatchId_; }
  void cancelTransferConflictBatch(int id);

  void refresh() { emit changed(); }
  UiEngine& engine() { return *link_.engine; }

 signals:
  void changed();

 private:
  FileSessionLink link_;
  int nextConflictBatchId_ = 1;
  std::map<int, int> conflictBatchOfJob_;
  std::optional<int> rememberedBatchId_;
  std::optional<bool> rememberedOverrideConfirm_;
  qint64 lastOneWayTipTime_;
  static inline int fallbackCounter_ = 0;  // the window's own ids when the core gives none
};

}  // namespace veltrano::ui
