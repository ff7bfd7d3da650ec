#include "ui/models/job_controller.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <cmath>

#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {
namespace {

std::optional<int> parseId(const QJsonValue& v) {
  bool ok = false;
  const int n = (v.isString() ? v.toString() : v.isDouble() ? QString::number(v.toDouble(), 'f', 0) : QString())
                    .toInt(&ok);
  return ok ? std::optional<int>(n) : std::nullopt;
}
std::optional<int> parseText(const QJsonObject& e, const char* key) {
  if (!e.value(key).isString()) return std::nullopt;
  bool ok = false;
  const int n = e.value(key).toString().toInt(&ok);
  return ok ? std::optional<int>(n) : std::nullopt;
}
QString dump(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

}  // namespace

QString JobProgress::percentText() const {
  if (totalSize < 1) return "0%";
  return QString::number(std::llround(static_cast<double>(finishedSize) / static_cast<double>(totalSize) * 100)) + "%";
}

QString JobProgress::display(UiEngine& engine) const {
  if (type == JobType::transfer && state == JobState::done) {
    if (err == "cancel") return translate(engine, "Cancel");
    if (err == "skipped") return translate(engine, "Skipped");
  }
  if (type == JobType::deleteFile && err == "cancel") return translate(engine, "Cancel");
  switch (state) {
    case JobState::none: return translate(engine, "Waiting");
    case JobState::inProgress: return translate(engine, "Transfer file");
    case JobState::done: return translate(engine, "Finished");
    case JobState::error: return translate(engine, "Error");
    case JobState::paused: return {};
  }
  return {};
}

QString JobProgress::getStatus(UiEngine& engine) {
  const int shown = progressReceived ? fileNum + 1 : fileNum;
  int count = std::min(shown, numEntries);
  if (state == JobState::done) {
    finishedSize = totalSize;
    count = numEntries;
  }
  const QString files = QString::number(count) + "/" + QString::number(numEntries) + " files";
  const QString total = totalSize >= 1 ? readableFileSize(static_cast<double>(totalSize)) : QString();
  const QString progress = finishedSize >= 1 && totalSize >= 1 ? readableFileSize(static_cast<double>(finishedSize)) +
                                                                     " / " + readableFileSize(static_cast<double>(totalSize))
                                                               : QString();
  switch (type) {
    case JobType::deleteFile: return display(engine);
    case JobType::deleteDir: {
      QString out = state == JobState::done || state == JobState::error ? display(engine) : QString();
      out += (out.isEmpty() ? "" : " ") + files;
      if (!total.isEmpty()) out += (out.isEmpty() ? "" : ", ") + total;
      return out;
    }
    case JobType::transfer: {
      QStringList parts;
      if (state != JobState::inProgress && state != JobState::none) parts << display(engine);
      parts << files;
      if (state != JobState::inProgress && !total.isEmpty()) parts << total;
      if (state == JobState::inProgress && !progress.isEmpty()) parts << progress;
      parts.removeAll(QString());
      return parts.join(", ");
    }
  }
  return {};
}

JobResultListener::~JobResultListener() {
  if (timer_) clock_.cancel(timer_);
}

void JobResultListener::start(int jobId, Done done) {
  if (done_) {
    done(make_error("Already start listen"));
    return;
  }
  done_ = std::move(done);
  jobId_ = jobId;
  timer_ = clock_.after(kJobResultTimeoutMs, [this] {
    timer_ = 0;
    if (auto d = std::exchange(done_, {})) d(make_error("Time out"));
  });
}

bool JobResultListener::complete(const QJsonObject& event) {
  if (!done_ || parseId(event.value("id")) != jobId_) return false;
  if (timer_) clock_.cancel(std::exchange(timer_, 0));
  std::exchange(done_, {})(event);
  return true;
}

JobController::JobController(FileSessionLink link, QObject* parent)
    : QObject(parent), jobResultListener(*link.engine->clock), link_(std::move(link)),
      lastOneWayTipTime_(link_.engine->clock->nowMs()) {}

int JobController::nextJobId() {
  const Checked<QString> v = link_.engine->core().main_get_common_sync_checked("transfer-job-id");
  bool ok = false;
  const int id = v.value.toInt(&ok);
  if (ok && id > 0) return id;
  qWarning().noquote() << "Failed to get transfer job id: " + (v.answered ? "not a number: " + v.value : QStringLiteral("no answer"));
  return ++fallbackCounter_;
}

int JobController::getJob(int id) const {
  for (size_t i = 0; i < jobTable.size(); ++i)
    if (jobTable[i].id == id) return static_cast<int>(i);
  return -1;
}

int JobController::addTransferJob(const Entry& entry, bool isRemote) {
  JobProgress p;
  p.id = nextJobId();
  p.type = JobType::transfer;
  p.fileName = entry.path;
  p.totalSize = entry.size;
  p.state = JobState::inProgress;
  p.isRemote = isRemote;
  jobTable.push_back(p);
  refresh();
  return p.id;
}

int JobController::addDeleteFileJob(const Entry& entry, bool isRemote) {
  JobProgress p;
  p.id = nextJobId();
  p.type = JobType::deleteFile;
  p.fileName = entry.path;
  p.totalSize = entry.size;
  p.isRemote = isRemote;
  jobTable.push_back(p);
  refresh();
  return p.id;
}

int JobController::addDeleteDirJob(const Entry& entry, bool isRemote, int fileCount) {
  JobProgress p;
  p.id = nextJobId();
  p.type = JobType::deleteDir;
  p.fileName = entry.path;
  p.totalSize = entry.size;
  p.isRemote = isRemote;
  p.numEntries = fileCount;
  jobTable.push_back(p);
  refresh();
  return p.id;
}

void JobController::updateJobStatus(int id, std::optional<int> fileNum, std::optional<JobState> state) {
  const int i = getJob(id);
  if (i < 0) return;
  JobProgress& p = jobTable[i];
  p.progressReceived = true;
  if (fileNum) p.fileNum = *fileNum;
  p.err = "cancel";
  p.state = state.value_or(JobState::error);
  refresh();
}

void JobController::cancelJob(int id) {
  unregisterTransferConflictJob(id);
  if (auto s = link_.sid()) link_.engine->core().session_cancel_job(*s, id);
}

void JobController::resumeJob(int id) {
  const int i = getJob(id);
  if (i < 0) {
    qInfo().noquote() << "jobId " + QString::number(id) + " is not exists";
    return;
  }
  if (auto s = link_.sid()) link_.engine->core().session_resume_job(*s, jobTable[i].id, jobTable[i].isRemote);
  jobTable[i].state = JobState::inProgress;
  refresh();
}

void JobController::removeRow(int index) {
  if (index >= 0 && index < static_cast<int>(jobTable.size())) jobTable.erase(jobTable.begin() + index);
  refresh();
}

void JobController::tryUpdateJobProgress(const QJsonObject& evt) {
  const auto id = parseText(evt, "id");
  const int i = id ? getJob(*id) : -1;
  if (i < 0) return;
  bool okSpeed = false, okSize = false;
  const auto fileNum = parseText(evt, "file_num");
  const double speed = evt.value("speed").toString().toDouble(&okSpeed);
  const double finished = evt.value("finished_size").toString().toDouble(&okSize);
  if (!fileNum || !okSpeed || !okSize || !std::isfinite(speed) || !(finished >= 0 && finished < 9.0e15)) {
    qWarning().noquote() << "Failed to tryUpdateJobProgress, evt: " + dump(evt);
    return;
  }
  JobProgress& p = jobTable[i];
  p.fileNum = *fileNum;
  p.speed = speed;
  p.finishedSize = static_cast<qint64>(finished);
  p.progressReceived = true;
  refresh();
}

bool JobController::jobDone(const QJsonObject& evt) {
  const bool awaited = jobResultListener.complete(evt);
  const int id = parseText(evt, "id").value_or(-1);
  const int i = getJob(id);
  if (i < 0) {
    unregisterTransferConflictJob(id);
    return true;
  }
  JobProgress& p = jobTable[i];
  if (p.type == JobType::transfer && p.isRemote && p.state == JobState::error) return true;
  p.progressReceived = true;
  switch (p.type) {
    case JobType::deleteFile: p.state = JobState::done; break;
    case JobType::deleteDir: {
      int n = 0;
      if (evt.value("file_num").isString()) {
        const auto parsed = parseText(evt, "file_num");
        n = parsed.value_or(p.fileNum);
      }
      if (n < p.fileNum) return true;
      p.fileNum = n;
      if (n >= p.numEntries - 1) p.state = JobState::done;
      break;
    }
    case JobType::transfer: {
      if (!evt.value("file_num").isString()) {
        p.fileNum = 0;
      } else if (auto n = parseText(evt, "file_num")) {
        p.fileNum = *n;
      }
      bool ok = false;
      const double s = evt.value("speed").toString().toDouble(&ok);
      p.speed = ok && std::isfinite(s) ? s : 0;
      p.state = JobState::done;
      break;
    }
  }
  refresh();
  if (p.state == JobState::done || p.state == JobState::error) unregisterTransferConflictJob(id);
  switch (p.type) {
    case JobType::deleteDir: return p.state == JobState::done;
    case JobType::deleteFile: return !awaited;
    case JobType::transfer: return true;
  }
  return true;
}

void JobController::jobError(const QJsonObject& evt) {
  const QString err = evt.value("err").toString();
  const auto id = parseText(evt, "id");
  if (!id) {
    qInfo().noquote() << "Ignore job error with invalid id: " + dump(evt);
    return;
  }
  const int i = getJob(*id);
  if (i < 0) {
    unregisterTransferConflictJob(*id);
  } else {
    JobProgress& p = jobTable[i];
    if (p.state == JobState::done && p.err == "cancel") return;
    p.state = JobState::error;
    p.err = err;
    p.progressReceived = true;
    switch (p.type) {
      case JobType::transfer:
        if (auto n = parseText(evt, "file_num")) p.fileNum = *n;
        if (err == "skipped") {
          p.state = JobState::done;
          p.finishedSize = p.totalSize;
        }
        break;
      case JobType::deleteDir:
        jobResultListener.complete(evt);
        if (auto n = parseText(evt, "file_num")) p.fileNum = *n;
        break;
      case JobType::deleteFile: jobResultListener.complete(evt); break;
    }
    refresh();
    if (p.state == JobState::done || p.state == JobState::error) unregisterTransferConflictJob(p.id);
  }
  if (err == "one-way-file-transfer-tip") {
    const qint64 now = link_.engine->clock->nowMs();
    OverlayDialogManager* d = link_.dialogs ? link_.dialogs() : nullptr;
    if (now - lastOneWayTipTime_ > kOneWayTipGapMs && d) {
      lastOneWayTipTime_ = now;
      msgBox(*link_.engine, link_.sessionTag ? link_.sessionTag() : QString(), "custom-nocancel", "Error", err, "", *d);
    }
  }
  qInfo().noquote() << "jobError " + dump(evt);
}

void JobController::updateFolderFiles(const QJsonObject& evt) {
  const QJsonObject info = QJsonDocument::fromJson(evt.value("info").toString().toUtf8()).object();
  const auto id = parseId(info.value("id"));
  const double total = info.value("total_size").toDouble(-1);
  const double num = info.value("num_entries").toDouble(-1);
  qInfo().noquote() << "update folder files: " + dump(info);
  if (!id || !(total >= 0 && total < 9.0e15) || !(num >= 0 && num <= kMaxListingEntries)) return;
  const int i = getJob(*id);
  if (i < 0) return;
  jobTable[i].numEntries = static_cast<int>(num);
  jobTable[i].totalSize = static_cast<qint64>(total);
  refresh();
}

void JobController::loadLastJob(const QJsonObject& evt) {
  qInfo().noquote() << "load last job: " + dump(evt);
  const QJsonObject job = QJsonDocument::fromJson(evt.value("value").toString().toUtf8()).object();
  const QString remote = job.value("remote").toString(), to = job.value("to").toString();
  const bool showHidden = job.value("show_hidden").toBool(), isRemote = job.value("is_remote").toBool();
  const int fileNum = job.value("file_num").toInt();
  bool autoStart = job.value("auto_start").toBool();
  int id = -1;
  if (autoStart && job.value("id").isDouble()) id = job.value("id").toInt(-1);
  if (id < 0) {
    id = nextJobId();
    autoStart = false;
  }
  if (!autoStart) {
    JobProgress p;
    p.type = JobType::transfer;
    p.fileName = isRemote ? remote : to;
    p.id = id;
    p.isRemote = isRemote;
    p.fileNum = fileNum;
    p.state = JobState::paused;
    jobTable.push_back(p);
    refresh();
  }
  registerTransferConflictBatch({id});
  if (auto s = link_.sid()) {
    link_.engine->core().session_add_job(*s, id, isRemote ? remote : to, isRemote ? to : remote, fileNum, showHidden,
                                         isRemote);
    if (autoStart) link_.engine->core().session_resume_job(*s, id, isRemote);
  }
}

void JobController::registerTransferConflictBatch(const std::vector<int>& ids) {
  if (ids.empty()) return;
  const int batch = nextConflictBatchId_++;
  for (int id : ids) conflictBatchOfJob_[id] = batch;
}

std::optional<int> JobController::transferConflictBatchId(int id) const {
  auto it = conflictBatchOfJob_.find(id);
  return it == conflictBatchOfJob_.end() ? std::nullopt : std::optional<int>(it->second);
}

void JobController::unregisterTransferConflictJob(int id) {
  auto it = conflictBatchOfJob_.find(id);
  if (it == conflictBatchOfJob_.end()) return;
  const int batch = it->second;
  conflictBatchOfJob_.erase(it);
  for (const auto& [j, b] : conflictBatchOfJob_)
    if (b == batch) return;
  if (rememberedBatchId_ == batch) {
    rememberedBatchId_.reset();
    rememberedOverrideConfirm_.reset();
  }
}

void JobController::rememberTransferConflictBatch(int id, std::optional<bool> answer) {
  rememberedBatchId_ = transferConflictBatchId(id);
  rememberedOverrideConfirm_ = answer;
}

std::optional<bool> JobController::transferConflictRememberOverrideConfirm(std::optional<int> batch) const {
  return batch && batch == rememberedBatchId_ ? rememberedOverrideConfirm_ : std::nullopt;
}

void JobController::cancelTransferConflictBatch(int id) {
  std::vector<int> ids;
  if (auto batch = transferConflictBatchId(id)) {
    for (const auto& [j, b] : conflictBatchOfJob_)
      if (b == *batch) ids.push_back(j);
    for (int j : ids) unregisterTransferConflictJob(j);
  } else {
    ids.push_back(id);
  }
  for (auto& p : jobTable) {
    if (std::find(ids.begin(), ids.end(), p.id) != ids.end() && p.state != JobState::done) {
      p.state = JobState::done;
      p.err = "cancel";
      p.progressReceived = true;
    }
  }
  refresh();
  if (auto s = link_.sid()) {
    for (int j : ids) link_.engine->core().session_cancel_job(*s, j);
  }
}

}  // namespace veltrano::ui
