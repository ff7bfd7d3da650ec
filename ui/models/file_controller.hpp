// One side (local or remote) of a file-transfer window: its options, the
// current listing, the history, the sort and the selection; navigation (open,
// refresh, back, up, home) and the operations on its entries (send to the
// other side, create a folder, rename, delete). The side's last folder and
// show-hidden flag are remembered per peer.
// Lifecycle: made by FileModel; onReady at every connection, close when the
// page goes. Threading: GUI thread; time from the engine's UiClock.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "ui/models/file_fetcher.hpp"
#include "ui/models/job_controller.hpp"

namespace veltrano::ui {

struct DirectoryOptions {
  QString home;
  bool showHidden = false;
  bool isWindows = false;
  void clear() { *this = DirectoryOptions{}; }
};

struct DirectoryData {
  DirectoryOptions* options;
  FileDirectory* directory;
};

class FileController : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void(bool)>;
  FileController(bool isLocal, FileSessionLink link, FileFetcher& fetcher, JobController& jobs,
                 std::function<DirectoryData()> otherSide, QObject* parent = nullptr);
  ~FileController() override;

  const bool isLocal;
  DirectoryOptions options;
  FileDirectory directory;
  std::vector<QString> history;
  SortBy sortBy = SortBy::name;
  bool sortAscending = true;
  SelectedItems selectedItems;
  bool applyRemoveToAll = false;
  DirectoryData directoryData() { return {&options, &directory}; }
  DirectoryData otherSideData() { return otherSide_(); }

  void onReady(std::function<void()> done = {});
  void close(std::function<void()> done = {});
  void openDirectory(const QString& path, bool isBack = false, Done done = {});
  void refresh(Done done = {});
  void goBack();
  void goToParentDirectory(Done done = {});
  void goToHomeDirectory();
  void pushHistory();
  void initDirAndHome(const QJsonObject& evt);
  void changeSortStyle(SortBy sort, bool ascending);
  void toggleShowHidden();

  // Operations on this side's entries.
  void sendFiles(const SelectedItems& items, DirectoryData other);
  void createDir(const QString& path);
  void renameAction(const EntryPtr& entry);
  void removeAction(const SelectedItems& items, std::function<void()> done = {});
  void sendRemoveEmptyDir(const QString& path, int jobId);
  OverlayDialogManager* dialogManager() { return link_.dialogs ? link_.dialogs() : nullptr; }
  QString peerVersion() const { return link_.peerVersion ? link_.peerVersion() : QString(); }
  FileFetcher& fetcher() { return fetcher_; }
  // The platform of this side as the core names it ("" while unknown).
  void askPlatform(std::function<void(const QString&)> done);

 signals:
  void directoryChanged();
  void selectionChanged();

 private:
  void openPath(QString path, bool isBack, Done done);
  void tryOpenReadyDirs(const QString& remembered, Done done);
  void downloadEmptyDirectories(const EntryPtr& entry, int jobId, DirectoryData other, std::function<void()> next);
  void removeNext(std::shared_ptr<std::vector<EntryPtr>> rest, std::function<void()> done);
  void askRemove(const QString& title, const QString& content, bool checkbox, std::function<void(bool)> answer);
  void removeFiles(const EntryPtr& entry, int jobId, std::shared_ptr<std::vector<EntryPtr>> files, int i,
                   const QString& title, std::function<void()> next);
  void removeOneFile(const EntryPtr& entry, int jobId, int n, const EntryPtr& file, int i, std::function<void()> next);
  UiEngine& engine() { return *link_.engine; }

  FileSessionLink link_;
  FileFetcher& fetcher_;
  JobController& jobs_;
  std::function<DirectoryData()> otherSide_;
  int openSequence_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
