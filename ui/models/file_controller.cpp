#include "ui/models/file_controller.hpp"

#include <QDebug>
#include <limits>

#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"

namespace veltrano::ui {

inline constexpr int kReadyPauseMs = 100;
inline constexpr int kReadyRetryMs = 1000;

FileController::FileController(bool local, FileSessionLink link, FileFetcher& fetcher, JobController& jobs,
                               std::function<DirectoryData()> otherSide, QObject* parent)
    : QObject(parent), isLocal(local), selectedItems(local), link_(std::move(link)), fetcher_(fetcher), jobs_(jobs),
      otherSide_(std::move(otherSide)) {}

FileController::~FileController() { *alive_ = false; }

void FileController::askPlatform(std::function<void(const QString&)> done) {
  auto s = link_.sid();
  if (!s) return;
  engine().core().session_get_platform(*s, !isLocal, [alive = alive_, done](const QString& v) {
    if (*alive) done(v);
  });
}

void FileController::onReady(std::function<void()> done) {
  const QString side = isLocal ? "local" : "remote";
  auto alive = alive_;
  auto step2 = [this, alive, side, done](const QString& home) {
    if (!*alive) return;
    if (isLocal) options.home = home;
    auto sid = link_.sid();
    if (!sid) return;
    engine().core().session_get_peer_option(*sid, side + "_show_hidden", [this, alive, side, done](const QString& v) {
      if (!*alive) return;
      options.showHidden = !v.isEmpty();
      options.isWindows = isLocal ? false : (link_.peerPlatform && link_.peerPlatform() == "Windows");
      engine().clock->after(kReadyPauseMs, [this, alive, side, done] {
        if (!*alive) return;
        auto id = link_.sid();
        if (!id) return;
        engine().core().session_get_peer_option(*id, side + "_dir", [this, alive, done](const QString& remembered) {
          if (!*alive) return;
          tryOpenReadyDirs(remembered, [this, alive, remembered, done](bool ok) {
            if (!*alive) return;
            engine().clock->after(kReadyRetryMs, [this, alive, ok, remembered, done] {
              if (!*alive) return;
              if (ok) {
                if (done) done();
                return;
              }
              tryOpenReadyDirs(remembered, [done](bool) {
                if (done) done();
              });
            });
          });
        });
      });
    });
  };
  if (isLocal) {
    engine().core().main_get_home_dir([step2](const QString& v) { step2(v); });
  } else {
    step2({});
  }
}

void FileController::tryOpenReadyDirs(const QString& remembered, Done done) {
  auto candidates = std::make_shared<std::vector<QString>>();
  for (const QString& c : {directory.path, remembered}) {
    if (!c.isEmpty() && std::find(candidates->begin(), candidates->end(), c) == candidates->end())
      candidates->push_back(c);
  }
  if (std::find(candidates->begin(), candidates->end(), options.home) == candidates->end())
    candidates->push_back(options.home);
  auto next = std::make_shared<std::function<void(size_t)>>();
  *next = [this, alive = alive_, candidates, next, done](size_t i) {
    if (!*alive) return;
    if (i >= candidates->size()) {
      const Done finish = done;  // the reset below ends this closure and its captures
      *next = nullptr;           // the cycle ends
      finish(false);
      return;
    }
    openPath((*candidates)[i], true, [next, i, done](bool ok) {
      if (ok) {
        auto keep = *next;
        *next = nullptr;
        done(true);
        return;
      }
      if (*next) (*next)(i + 1);
    });
  };
  (*next)(0);
}

void FileController::close(std::function<void()> done) {
  const QString side = isLocal ? "local" : "remote";
  if (auto s = link_.sid()) {
    engine().core().session_peer_option(*s, side + "_dir", directory.path);
    engine().core().session_peer_option(*s, side + "_show_hidden", options.showHidden ? "Y" : "");
  }
  directory.clear();
  options.clear();
  emit directoryChanged();
  if (done) done();
}

void FileController::openDirectory(const QString& path, bool isBack, Done done) {
  if (!isBack && path == ".") return refresh(std::move(done));
  if (!isBack && path == "..") return goToParentDirectory(std::move(done));
  openPath(path, isBack, std::move(done));
}

void FileController::refresh(Done done) { openPath(directory.path, true, std::move(done)); }

void FileController::openPath(QString path, bool isBack, Done done) {
  if (!isBack) pushHistory();
  const bool showHidden = options.showHidden, win = options.isWindows;
  if (win && path.size() > 1 && path.startsWith('/')) {
    path = path.mid(1);
    if (!path.endsWith('\\')) path += '\\';
  }
  const int seq = ++openSequence_;
  fetcher_.fetchDirectory(path, isLocal, showHidden,
                          [this, alive = alive_, seq, path, win, done](Result<FileDirectory> r) {
                            if (!*alive) return;
                            if (seq != openSequence_) {
                              if (done) done(true);
                              return;
                            }
                            if (!r.ok()) {
                              qWarning().noquote() << "Failed to openDirectory " + path + ": " +
                                                          QString::fromStdString(r.error());
                              if (done) done(false);
                              return;
                            }
                            FileDirectory fd = std::move(r).value();
                            fd.format(win, sortBy);
                            selectedItems.reconcile(fd.entries);
                            directory = std::move(fd);
                            emit directoryChanged();
                            if (done) done(true);
                          });
}

void FileController::pushHistory() {
  if (history.empty() || history.back() != directory.path) history.push_back(directory.path);
}

void FileController::goBack() {
  while (!history.empty()) {
    const QString last = history.back();
    history.pop_back();
    if (last.isEmpty()) return;
    if (last != directory.path) {
      openPath(last, true, {});
      return;
    }
  }
}

void FileController::goToParentDirectory(Done done) {
  // An Android peer's document tree has no parent the peer would list.
  if (AndroidDocuments::isRoot(directory.path)) {
    if (done) done(false);
    return;
  }
  const QString parent = PathUtil::dirname(directory.path, options.isWindows);
  if (parent == directory.path && options.isWindows) {
    openPath("/", false, std::move(done));
  } else {
    openPath(parent, false, std::move(done));
  }
}

void FileController::goToHomeDirectory() {
  if (!isLocal) options.home.clear();
  openDirectory(options.home);
}

void FileController::initDirAndHome(const QJsonObject& evt) {
  auto r = FileDirectory::fromJsonText(evt.value("value").toString());
  if (!r.ok()) {
    qWarning().noquote() << "initDirAndHome err=" + QString::fromStdString(r.error());
    return;
  }
  FileDirectory fd = std::move(r).value();
  const bool likelyHome = fetcher_.isLikelyRemoteHomeResponse(fd.path);
  fd.format(options.isWindows, sortBy);
  if (fd.id > 0) {
    const int i = jobs_.getJob(fd.id);
    if (i < 0) return;
    qint64 total = 0;
    for (const auto& e : fd.entries)
      total = total > std::numeric_limits<qint64>::max() - e->size ? std::numeric_limits<qint64>::max() : total + e->size;
    jobs_.jobTable[i].totalSize = total;
    jobs_.jobTable[i].numEntries = static_cast<int>(fd.entries.size());
    qInfo().noquote() << "update receive details: " + fd.path;
    jobs_.refresh();
    return;
  }
  if (options.home.isEmpty() && likelyHome) {
    options.home = fd.path;
    qInfo().noquote() << "init remote home: " + fd.path;
    if (openSequence_ == 0) {
      directory = std::move(fd);
      emit directoryChanged();
    }
  }
}

void FileController::changeSortStyle(SortBy sort, bool ascending) {
  sortBy = sort;
  sortAscending = ascending;
  directory.changeSortStyle(sort, ascending);
  emit directoryChanged();
}

void FileController::toggleShowHidden() {
  options.showHidden = !options.showHidden;
  refresh();
}

}  // namespace veltrano::ui
