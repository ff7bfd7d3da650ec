#include "ui/models/file_fetcher.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"

namespace veltrano::ui {
namespace {


Result<std::vector<FileDirectory>> listingsOf(const QJsonValue& v) {
  if (!v.isArray()) return make_error("empty directories are not a list");
  std::vector<FileDirectory> out;
  for (const QJsonValue& d : v.toArray()) {
    auto fd = FileDirectory::fromJson(d.toObject());
    if (!fd.ok()) return make_error(fd.error());
    out.push_back(std::move(fd).value());
  }
  return out;
}

}  // namespace

UiClock& FileFetcher::clock() { return *link_.engine->clock; }

template <class Key>
void FileFetcher::holdPending(std::map<Key, std::shared_ptr<Pending>>& tasks, Key key, std::shared_ptr<Pending> p,
                              int ms, const char* timeout) {
  tasks[key] = p;
  p->timer = clock().after(ms, [&tasks, key, p, timeout] {
    auto it = tasks.find(key);
    if (it == tasks.end() || it->second != p) return;
    tasks.erase(it);
    p->done(make_error(timeout));
  });
}

FileFetcher::FileFetcher(FileSessionLink link) : link_(std::move(link)) {}

FileFetcher::~FileFetcher() {
  *alive_ = false;
  for (auto& [p, t] : remoteReadTasks_) clock().cancel(t->timer);
  for (auto& [p, t] : emptyDirsTasks_) clock().cancel(t->timer);
  for (auto& [p, t] : recursiveReadTasks_) clock().cancel(t->timer);
}

void FileFetcher::fetchDirectory(const QString& path, bool isLocal, bool showHidden, DirDone done) {
  if (isLocal) {
    const auto sid = link_.sid();
    if (!sid) {
      done(make_error("the session is gone"));
      return;
    }
    link_.engine->core().session_read_local_dir_sync(
        *sid, path, showHidden, [done](const QString& v) { done(FileDirectory::fromJsonText(v)); });
    return;
  }
  startRemote(path, showHidden, std::move(done));
}

void FileFetcher::startRemote(const QString& path, bool showHidden, DirDone done) {
  auto it = remoteReadTasks_.find(path);
  if (it == remoteReadTasks_.end()) {
    auto task = std::make_shared<RemoteTask>();
    task->showHidden = showHidden;
    task->waiters.push_back(std::move(done));
    remoteReadTasks_[path] = task;
    task->timer = clock().after(kRemoteReadTimeoutMs, [this, path, task] {
      task->timer = 0;
      if (removeRemoteTask(path, task)) finishRemote(task, make_error("Failed to read dir, timeout"));
    });
    if (const auto sid = link_.sid()) {
      link_.engine->core().session_read_remote_dir(*sid, path, showHidden);
    } else if (removeRemoteTask(path, task)) {
      finishRemote(task, make_error("the session is gone"));
    }
    return;
  }
  const TaskPtr task = it->second;
  if (task->showHidden == showHidden) {
    task->waiters.push_back(std::move(done));
    return;
  }
  // The other flag waits for this read to end, then reads anew.
  const int generation = generation_;
  task->done.push_back([this, alive = alive_, path, showHidden, done, generation]() mutable {
    if (!*alive) return;
    if (generation != generation_) {
      done(make_error(kSessionChanged));
      return;
    }
    startRemote(path, showHidden, std::move(done));
  });
}

bool FileFetcher::removeRemoteTask(const QString& path, const TaskPtr& task) {
  auto it = remoteReadTasks_.find(path);
  if (it == remoteReadTasks_.end() || it->second != task) return false;
  remoteReadTasks_.erase(it);
  if (task->timer) clock().cancel(std::exchange(task->timer, 0));
  return true;
}

void FileFetcher::finishRemote(const TaskPtr& task, const Result<FileDirectory>& r) {
  auto waiters = std::move(task->waiters);
  auto done = std::move(task->done);
  for (auto& w : waiters) w(r);
  for (auto& d : done) d();
}

bool FileFetcher::isLikelyRemoteHomeResponse(const QString& path) const {
  if (remoteReadTasks_.empty()) return true;
  if (remoteReadTasks_.size() == 1) return remoteReadTasks_.count(QString()) > 0 && remoteReadTasks_.count(path) == 0;
  return false;
}

void FileFetcher::beginRemoteSession() {
  ++generation_;
  auto tasks = std::move(remoteReadTasks_);
  remoteReadTasks_.clear();
  for (auto& [path, task] : tasks) {
    if (task->timer) clock().cancel(std::exchange(task->timer, 0));
    finishRemote(task, make_error(kSessionChanged));
  }
  for (auto it = emptyDirsTasks_.begin(); it != emptyDirsTasks_.end();) {
    if (!AndroidDocuments::isPath(it->first)) {
      ++it;
      continue;
    }
    auto p = it->second;
    it = emptyDirsTasks_.erase(it);
    clock().cancel(p->timer);
    p->done(make_error(kSessionChanged));
  }
}

void FileFetcher::tryCompleteTask(const QJsonObject& evt) {
  if (!evt.contains("value") || !evt.contains("is_local")) return;
  auto fd = FileDirectory::fromJsonText(evt.value("value").toString());
  if (!fd.ok()) {
    qWarning().noquote() << "tryCompleteJob err: " + QString::fromStdString(fd.error());
    return;
  }
  if (fd->id >= 1) {
    auto it = recursiveReadTasks_.find(fd->id);
    if (it == recursiveReadTasks_.end()) return;
    auto p = it->second;
    recursiveReadTasks_.erase(it);
    clock().cancel(p->timer);
    p->done(QJsonDocument::fromJson(evt.value("value").toString().toUtf8()).object());
    return;
  }
  if (evt.value("is_local").toString() != "false" || fd->path.isEmpty()) return;
  QString key = fd->path;
  if (remoteReadTasks_.count(key) == 0) {
    if (!isLikelyRemoteHomeResponse(key)) return;
    key.clear();
  }
  auto it = remoteReadTasks_.find(key);
  if (it == remoteReadTasks_.end()) return;
  const TaskPtr task = it->second;
  removeRemoteTask(key, task);
  finishRemote(task, std::move(fd).value());
}

void FileFetcher::readEmptyDirs(const QString& path, bool isLocal, bool showHidden, DirsDone done) {
  if (isLocal) {
    const auto sid = link_.sid();
    if (!sid) {
      done(make_error("the session is gone"));
      return;
    }
    link_.engine->core().session_read_local_empty_dirs_recursive_sync(
        *sid, path, showHidden, [done](const QString& v) {
          const auto doc = QJsonDocument::fromJson(v.toUtf8());
          done(listingsOf(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue()));
        });
    return;
  }
  const auto sid = link_.sid();
  if (!sid) {
    done(make_error("the session is gone"));
    return;
  }
  const int generation = generation_;
  link_.engine->core().session_read_remote_empty_dirs_recursive_sync(*sid, path, showHidden,
                             [this, alive = alive_, path, done, generation] {
                               if (!*alive) return;
                               if (AndroidDocuments::isPath(path) && generation != generation_) {
                                 done(make_error(kSessionChanged));
                                 return;
                               }
                               if (emptyDirsTasks_.count(path)) {
                                 done(make_error("Failed to registerReadEmptyDirsTask, already have same read job"));
                                 return;
                               }
                               auto p = std::make_shared<Pending>();
                               p->done = [done](Result<QJsonValue> v) {
                                 if (!v.ok()) {
                                   done(make_error(v.error()));
                                 } else {
                                   done(listingsOf(*v));
                                 }
                               };
                               const int ms = AndroidDocuments::isPath(path) ? kDocumentReadTimeoutMs : kEmptyDirsTimeoutMs;
                               holdPending(emptyDirsTasks_, path, p, ms, "Failed to read empty dirs, timeout");
                             });
}

void FileFetcher::tryCompleteEmptyDirsTask(const QJsonObject& evt) {
  if (!evt.contains("value") || !evt.contains("is_local")) return;
  const QJsonObject o = QJsonDocument::fromJson(evt.value("value").toString().toUtf8()).object();
  if (!o.value("path").isString() || !o.value("empty_dirs").isArray()) {
    qWarning().noquote() << "tryCompleteJob err: empty directories without path or list";
    return;
  }
  auto it = emptyDirsTasks_.find(o.value("path").toString());
  if (it == emptyDirsTasks_.end()) return;
  auto p = it->second;
  emptyDirsTasks_.erase(it);
  clock().cancel(p->timer);
  p->done(o.value("empty_dirs"));
}

void FileFetcher::fetchDirectoryRecursiveToRemove(int jobId, const QString& path, bool isLocal, DirDone done) {
  const auto sid = link_.sid();
  if (!sid) {
    done(make_error("the session is gone"));
    return;
  }
  link_.engine->core().session_read_dir_to_remove_recursive(
      *sid, jobId, path, !isLocal, true, [this, alive = alive_, jobId, path, done] {
        if (!*alive) return;
        if (recursiveReadTasks_.count(jobId)) {
          done(make_error("Failed to registerRemoveTask, already have same ReadRecursive job"));
          return;
        }
        auto p = std::make_shared<Pending>();
        p->done = [done](Result<QJsonValue> v) {
          if (!v.ok()) {
            done(make_error(v.error()));
          } else {
            done(FileDirectory::fromJson(v->toObject()));
          }
        };
        holdPending(recursiveReadTasks_, jobId, p, AndroidDocuments::isPath(path) ? kDocumentReadTimeoutMs : kEmptyDirsTimeoutMs,
                    "Failed to read dir, timeout");
      });
}

void FileFetcher::tryCompleteRemoteTaskWithError(const QString& err) {
  if (remoteReadTasks_.size() != 1) return;
  auto [path, task] = *remoteReadTasks_.begin();
  removeRemoteTask(path, task);
  finishRemote(task, make_error(err.toStdString()));
}

void FileFetcher::tryCompleteRecursiveTaskWithError(int id, const QString& err) {
  auto it = recursiveReadTasks_.find(id);
  if (it == recursiveReadTasks_.end()) return;
  auto p = it->second;
  recursiveReadTasks_.erase(it);
  clock().cancel(p->timer);
  p->done(make_error(err.toStdString()));
}

}  // namespace veltrano::ui
