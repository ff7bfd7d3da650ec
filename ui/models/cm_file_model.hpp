// The controlled side's file-transfer log: per client, the transfers,
// removals, new folders and renames a peer did here, as the core reports
// them in "cm_file_transfer_log" events. Each client's log is a list model
// (rows in log order) that the manager window's side page shows.
//
// Every field comes from a peer: a log keeps at most kMaxCmFileLogs entries
// (the oldest go first), so a flood of events cannot grow memory without bound.
// Lifecycle: one per manager window, next to its ServerModel; logs live until
// the process ends. Threading: GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace veltrano::ui {

class ServerModel;

enum class CmFileAction { none, remoteToLocal, localToRemote, remove, createDir, rename };
enum class CmJobState { none, inProgress, done, error, paused };

inline constexpr int kMaxCmFileLogs = 10000;
inline constexpr int kSpeedSampleMs = 1000;

struct CmFileLog {
  qint64 id = 0;
  CmFileAction action = CmFileAction::none;
  QString fileName;
  CmJobState state = CmJobState::none;
  qint64 totalSize = 0, finishedSize = 0;
  double speed = 0;
  QString err;
  qint64 lastTransferredSize = 0;
  // The untranslated state text.
  QString display() const;
};

// One client's log as a list model; DisplayRole is the file name.
class CmFileLogList : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { LogRole = Qt::UserRole + 1 };
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const std::deque<CmFileLog>& entries() const { return entries_; }

  CmFileLog* findJob(qint64 id);
  void append(CmFileLog log);
  void changedRow(const CmFileLog* log);
  // Drops the entries the predicate holds for; answers how many.
  int removeIf(const std::function<bool(const CmFileLog&)>& pred);

 private:
  std::deque<CmFileLog> entries_;
};

class CmFileModel : public QObject {
  Q_OBJECT
 public:
  // `elapsedMs` is the stopwatch of the speed samples (tests inject one).
  CmFileModel(ServerModel& server, std::function<qint64()> elapsedMs = {}, QObject* parent = nullptr);

  void onFileTransferLog(const QJsonObject& event);
  void updateCurrentClientId(int id);
  CmFileLogList* log(int id) const;
  CmFileLogList* current() const { return current_; }
  // Whether the side page shows the log (set by the window).
  std::function<bool()> sidePageOpen;

 signals:
  void currentChanged();

 private:
  void onTransfer(const QString& text);
  void onRemove(const QString& text);
  void onDirCreate(const QString& text);
  void onRename(const QString& text);
  void dealOneJob(const QJsonObject& job, bool due);
  bool seenBySidePage(int id) const;
  void addUnread(int id);

  ServerModel& server_;
  std::function<qint64()> elapsedMs_;
  QElapsedTimer stopwatch_;
  bool running_ = false;
  qint64 lastElapsed_ = 0;
  std::map<int, std::unique_ptr<CmFileLogList>> jobTables_;
  CmFileLogList* current_ = nullptr;
};

}  // namespace veltrano::ui
