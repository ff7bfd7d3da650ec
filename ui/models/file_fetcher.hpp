// Directory reads of a file-transfer session: local listings straight from
// the core, remote listings, empty-directory lists and the recursive listing
// before a deletion as requests whose answers arrive later as session events.
// Pending reads sit in tables keyed by path or job id, each with its
// time-out; an answer completes the read still registered or nothing.
// Lifecycle: made by FileModel; beginRemoteSession at every (re)connection.
// Threading: GUI thread; time from the engine's UiClock.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ui/common/result.hpp"
#include "ui/models/file_entries.hpp"
#include "ui/models/job_controller.hpp"

namespace veltrano::ui {

inline constexpr int kRemoteReadTimeoutMs = 30000;
inline constexpr int kEmptyDirsTimeoutMs = 2000;
inline constexpr int kDocumentReadTimeoutMs = 30000;
inline constexpr const char* kSessionChanged = "Remote directory read cancelled because the session changed";

class FileFetcher {
 public:
  using DirDone = std::function<void(Result<FileDirectory>)>;
  using DirsDone = std::function<void(Result<std::vector<FileDirectory>>)>;
  explicit FileFetcher(FileSessionLink link);
  ~FileFetcher();
  FileFetcher(const FileFetcher&) = delete;
  FileFetcher& operator=(const FileFetcher&) = delete;

  void fetchDirectory(const QString& path, bool isLocal, bool showHidden, DirDone done);
  void readEmptyDirs(const QString& path, bool isLocal, bool showHidden, DirsDone done);
  void fetchDirectoryRecursiveToRemove(int jobId, const QString& path, bool isLocal, DirDone done);

  void beginRemoteSession();
  bool isLikelyRemoteHomeResponse(const QString& path) const;

  // Answers from the session events.
  void tryCompleteTask(const QJsonObject& evt);
  void tryCompleteEmptyDirsTask(const QJsonObject& evt);
  void tryCompleteRemoteTaskWithError(const QString& err);
  void tryCompleteRecursiveTaskWithError(int id, const QString& err);

 private:
  struct RemoteTask {
    bool showHidden = false;
    std::vector<DirDone> waiters;
    std::vector<std::function<void()>> done;
    UiClock::TimerId timer = 0;
  };
  struct Pending {
    std::function<void(Result<QJsonValue>)> done;
    UiClock::TimerId timer = 0;
  };
  using TaskPtr = std::shared_ptr<RemoteTask>;
  bool removeRemoteTask(const QString& path, const TaskPtr& task);
  void finishRemote(const TaskPtr& task, const Result<FileDirectory>& r);
  void startRemote(const QString& path, bool showHidden, DirDone done);
  UiClock& clock();
  // Holds `p` under `key` in `tasks` until it is answered or `ms` pass; then
  // it ends with `timeout` (a failure text).
  template <class Key>
  void holdPending(std::map<Key, std::shared_ptr<Pending>>& tasks, Key key, std::shared_ptr<Pending> p, int ms,
                   const char* timeout);

  FileSessionLink link_;
  std::map<QString, TaskPtr> remoteReadTasks_;
  std::map<QString, std::shared_ptr<Pending>> emptyDirsTasks_;
  std::map<int, std::shared_ptr<Pending>> recursiveReadTasks_;
  int generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
