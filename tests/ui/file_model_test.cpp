// The file-transfer models over a recording core and a manual clock: the
// fetcher's pending reads and time-outs, the two sides' navigation and sort,
// the job table, the overwrite questions and the operations of a side, with
// the peer's listings treated as hostile.
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/models/file_model.hpp"

namespace veltrano::ui::testing {
namespace {

const QByteArray kSid = QByteArray::fromHex("1b4e28ba2fa111d2883f0016d3cca427");

QJsonObject entry(const QString& name, int type = 4, qint64 size = 1, qint64 mtime = 0) {
  return {{"name", name}, {"entry_type", type}, {"size", static_cast<double>(size)},
          {"modified_time", static_cast<double>(mtime)}};
}
QString listing(int id, const QString& path, const QJsonArray& entries) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"id", id}, {"path", path}, {"entries", entries}}).toJson(QJsonDocument::Compact));
}
QJsonObject fileDir(int id, const QString& path, const QJsonArray& entries, const QString& isLocal = "false") {
  return {{"name", "file_dir"}, {"value", listing(id, path, entries)}, {"is_local", isLocal}};
}

class FileModelTest : public UiFixture {
 protected:
  FileModelTest() {
    link.engine = &engine;
    link.sessionId = []() -> std::optional<QByteArray> { return kSid; };
    link.sessionTag = [] { return QString("sid"); };
    link.dialogs = [this] { return dialogs; };
    link.peerVersion = [this] { return version; };
    link.peerPlatform = [this] { return platform; };
    core.options["transfer-job-id"] = "";
    core.answer = [this](const QString& name, const QVariantList& args) -> QVariant {
      if (name == "main_get_common_sync" && args.value(0) == "transfer-job-id") return QString::number(++jobIds);
      return {};
    };
    model = std::make_unique<FileModel>(link);
  }
  int count(const QString& name) const { return static_cast<int>(core.argsOf(name).size()); }
  void event(const QJsonObject& e) { model->handleEvent(e.value("name").toString(), e); }
  // A remote read whose result lands in `out` (the error text, or the path).
  void readRemote(const QString& path, bool hidden, QString& out) {
    model->fileFetcher.fetchDirectory(path, false, hidden, [&out](Result<FileDirectory> r) {
      out = r.ok() ? "ok:" + r->path : QString::fromStdString(r.error());
    });
  }
  FileController& remote() { return model->remoteController; }
  FileController& local() { return model->localController; }
  // Sets a side's listing directly.
  void setListing(FileController& c, const QString& path, const QJsonArray& entries) {
    auto fd = FileDirectory::fromJsonText(listing(0, path, entries));
    ASSERT_TRUE(fd.ok());
    c.directory = std::move(fd).value();
    c.directory.format(c.options.isWindows);
  }
  EntryPtr named(FileController& c, const QString& name) {
    for (auto& e : c.directory.entries)
      if (e->name == name) return e;
    return nullptr;
  }

  FileSessionLink link;
  QString version = "1.5.5", platform = "Linux";
  int jobIds = 0;
  std::unique_ptr<FileModel> model;
};

TEST_F(FileModelTest, RemoteReadsShareOneRequestPerFlagAndTimeOut) {
  QString a, b, c;
  readRemote("/r", false, a);
  readRemote("/r", false, b);
  readRemote("/r", true, c);
  EXPECT_EQ(count("session_read_remote_dir"), 1);
  event(fileDir(0, "/r", {entry("x")}));
  EXPECT_EQ(a, "ok:/r");
  EXPECT_EQ(b, "ok:/r");
  // The other flag sent its own request once the first ended.
  EXPECT_EQ(count("session_read_remote_dir"), 2);
  EXPECT_EQ(core.argsOf("session_read_remote_dir")[1].value(2).toBool(), true);
  EXPECT_TRUE(c.isEmpty());
  clock.advance(kRemoteReadTimeoutMs);
  EXPECT_EQ(c, "Failed to read dir, timeout");
}

TEST_F(FileModelTest, HomeReadTakesAnyPathOnlyWhileAlone) {
  QString home;
  readRemote("", false, home);
  event(fileDir(0, "/home/peer", {}));
  EXPECT_EQ(home, "ok:/home/peer");

  QString home2, other;
  readRemote("", false, home2);
  readRemote("/else", false, other);
  event(fileDir(0, "/home/peer", {}));
  EXPECT_TRUE(home2.isEmpty());
  clock.advance(kRemoteReadTimeoutMs);
  EXPECT_EQ(home2, "Failed to read dir, timeout");
}

TEST_F(FileModelTest, EmptyDirsReadTimesOutAfterTwoSeconds) {
  QString out = "none";
  model->fileFetcher.readEmptyDirs("/r/d", false, false, [&](auto r) {
    out = r.ok() ? "ok" : QString::fromStdString(r.error());
  });
  settle();  // the core took the request
  clock.advance(kEmptyDirsTimeoutMs - 1);
  EXPECT_EQ(out, "none");
  clock.advance(1);
  EXPECT_EQ(out, "Failed to read empty dirs, timeout");

  // Answered in time, in the bridge's form.
  model->fileFetcher.readEmptyDirs("/r/e", false, false, [&](auto r) { out = r.ok() ? QString::number(r->size()) : "err"; });
  settle();
  const QString value = QString::fromUtf8(QJsonDocument(QJsonObject{
      {"path", "/r/e"},
      {"empty_dirs", QJsonArray{QJsonObject{{"id", 0}, {"path", "/r/e/x"}, {"entries", QJsonArray{}}}}}}).toJson());
  event({{"name", "empty_dirs"}, {"value", value}, {"is_local", "false"}});
  EXPECT_EQ(out, "1");
}

TEST_F(FileModelTest, RecursiveAnswerCompletesOnlyItsIdAndOnReadyCancelsReads) {
  QString rec7 = "none", rec8 = "none", plain;
  model->fileFetcher.fetchDirectoryRecursiveToRemove(7, "/r/d", false, [&](auto r) {
    rec7 = r.ok() ? QString::number(r->entries.size()) : QString::fromStdString(r.error());
  });
  model->fileFetcher.fetchDirectoryRecursiveToRemove(8, "/r/e", false, [&](auto r) { rec8 = r.ok() ? "ok" : "err"; });
  settle();
  readRemote("/r/d", false, plain);
  event(fileDir(7, "/r/d", {entry("a/b.txt"), entry("../escape"), entry("/etc/passwd"), entry("c"), entry("")}));
  EXPECT_EQ(rec7, "3");  // the ".." piece and the absolute name are dropped
  EXPECT_EQ(rec8, "none");
  EXPECT_TRUE(plain.isEmpty());
  // An id never asked completes nothing.
  event(fileDir(99, "/r/d", {entry("a")}));
  EXPECT_TRUE(plain.isEmpty());

  model->onReady();
  EXPECT_EQ(plain, kSessionChanged);
}

TEST_F(FileModelTest, HostileListingEntriesAreDroppedWithOneLogLine) {
  LogCapture log;
  const QString nul = QString("a") + QChar(0) + "b";
  auto fd = FileDirectory::fromJsonText(listing(0, "/r", {entry("ok"), entry("a/b"), entry(nul), entry(".."),
                                                          entry("neg", 4, -5), entry("<b>x&amp;\nline")}));
  ASSERT_TRUE(fd.ok());
  QStringList names;
  for (auto& e : fd->entries) names << e->name;
  EXPECT_EQ(names, QStringList({"ok", "<b>x&amp;\nline"}));
  EXPECT_EQ(log.count("unsafe entries"), 1);
  EXPECT_EQ(shownName("<b>x&amp;\nline"), QString("<b>x&amp;") + QChar(0x23CE) + "line");
  // A size that does not fit a number, a mistyped key.
  auto huge = FileDirectory::fromJsonText(R"({"id":0,"path":"/","entries":[{"name":"h","size":1e300}]})");
  ASSERT_TRUE(huge.ok());
  EXPECT_TRUE(huge->entries.empty());
  EXPECT_FALSE(FileDirectory::fromJsonText(R"({"id":"0","path":"/","entries":[]})").ok());
  EXPECT_FALSE(FileDirectory::fromJsonText(R"({"id":0,"path":"/","entries":[{"name":5}]})").ok());
}

TEST_F(FileModelTest, ListingAboveTheLimitKeepsTheFirstMillion) {
  LogCapture log;
  QString text = R"({"id":0,"path":"/big","entries":[)";
  text.reserve(kMaxListingEntries * 14 + 100);
  for (int i = 0; i <= kMaxListingEntries + 1; ++i) text += (i ? ",{\"name\":\"" : "{\"name\":\"") + QString::number(i) + "\"}";
  text += "]}";
  auto fd = FileDirectory::fromJsonText(text);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(static_cast<int>(fd->entries.size()), kMaxListingEntries);
  EXPECT_EQ(fd->entries.back()->name, QString::number(kMaxListingEntries - 1));
  EXPECT_EQ(log.count("entries, the rest is dropped"), 1);
}

TEST_F(FileModelTest, WindowsSideDrivesAndParent) {
  remote().options.isWindows = true;
  remote().openDirectory("/D:");
  ASSERT_EQ(count("session_read_remote_dir"), 1);
  EXPECT_EQ(core.argsOf("session_read_remote_dir")[0].value(1).toString(), "D:\\");
  event(fileDir(0, "D:\\", {}));
  remote().openDirectory("/");
  EXPECT_EQ(core.argsOf("session_read_remote_dir")[1].value(1).toString(), "/");
  event(fileDir(0, "/", {entry("C:", 3)}));
  setListing(remote(), "C:\\", {});
  remote().goToParentDirectory();
  EXPECT_EQ(core.argsOf("session_read_remote_dir")[2].value(1).toString(), "/");
}

// An Android peer's document tree root is as far up as its pane goes; below
// it "up" goes one folder up as anywhere.
TEST_F(FileModelTest, UpStopsAtAnAndroidDocumentTreeRoot) {
  const QString root = "/@veltrano/tree/primary/Documents";
  setListing(remote(), root + "/a", {});
  remote().goToParentDirectory();
  ASSERT_EQ(count("session_read_remote_dir"), 1);
  EXPECT_EQ(core.argsOf("session_read_remote_dir")[0].value(1).toString(), root);
  setListing(remote(), root, {});
  std::optional<bool> moved;
  remote().goToParentDirectory([&](bool ok) { moved = ok; });
  EXPECT_EQ(moved, false);
  EXPECT_EQ(count("session_read_remote_dir"), 1);
  EXPECT_EQ(remote().directory.path, root);
}

TEST_F(FileModelTest, PathRulesOfBothSides) {

  // Path rules of both sides.
  struct Case {
    QString path;
    bool win;
    QString dirname;
  } cases[] = {{"C:\\a\\b", true, "C:\\a"}, {"C:\\", true, "C:\\"}, {"/", false, "/"},
               {"/a/b/", false, "/a"},      {"a", false, "."},      {"\\\\srv\\share\\x", true, "\\\\srv\\share\\"}};
  for (const auto& c : cases) EXPECT_EQ(PathUtil::dirname(c.path, c.win), c.dirname) << c.path.toStdString();
  EXPECT_EQ(PathUtil::join("C:\\a", "b", true), "C:\\a\\b");
  EXPECT_EQ(PathUtil::join("/a", "/abs", false), "/abs");
  EXPECT_EQ(PathUtil::split("C:\\a\\b", true), QStringList({"C:\\", "a", "b"}));
  EXPECT_EQ(PathUtil::getOtherSidePath("/l/root", "/l/root/x/y", false, "D:\\dst", true), "D:\\dst\\x\\y");
  EXPECT_FALSE(PathUtil::validName("a:b", true));
  EXPECT_TRUE(PathUtil::validName("a:b", false));
}

TEST_F(FileModelTest, OnlyTheLatestOpenBecomesCurrent) {
  bool first = false, second = false;
  remote().openDirectory("/a", false, [&](bool ok) { first = ok; });
  remote().openDirectory("/b", false, [&](bool ok) { second = ok; });
  event(fileDir(0, "/b", {entry("fromB")}));
  event(fileDir(0, "/a", {entry("fromA")}));
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(remote().directory.path, "/b");
}

TEST_F(FileModelTest, SizeSortPutsFoldersAToZThenLargestFiles) {
  setListing(local(), "/l", {entry("small", 4, 1), entry("Bdir", 0), entry("big", 4, 100), entry("adir", 0),
                             entry("mid", 4, 50)});
  local().changeSortStyle(SortBy::size, true);
  QStringList names;
  for (auto& e : local().directory.entries) names << e->name;
  EXPECT_EQ(names, QStringList({"adir", "Bdir", "big", "mid", "small"}));
  local().changeSortStyle(SortBy::size, false);
  names.clear();
  for (auto& e : local().directory.entries) names << e->name;
  EXPECT_EQ(names, QStringList({"Bdir", "adir", "small", "mid", "big"}));
}

TEST_F(FileModelTest, JobBatchesStatusTextsAndOneWayTip) {
  JobController& jobs = model->jobController;
  Entry e;
  e.path = "/r/f";
  e.size = 10 * 1024 * 1024;
  const int a = jobs.addTransferJob(e, true), b = jobs.addTransferJob(e, true), c = jobs.addTransferJob(e, true);
  jobs.registerTransferConflictBatch({a, b});
  jobs.registerTransferConflictBatch({c});
  EXPECT_EQ(jobs.transferConflictBatchId(a), 1);
  EXPECT_EQ(jobs.transferConflictBatchId(b), 1);
  EXPECT_EQ(jobs.transferConflictBatchId(c), 2);

  JobProgress& row = jobs.jobTable[jobs.getJob(a)];
  row.numEntries = 3;
  event({{"name", "job_progress"}, {"id", QString::number(a)}, {"file_num", "0"}, {"speed", "1.0"},
         {"finished_size", QString::number(5 * 512 * 1024)}});
  EXPECT_EQ(row.getStatus(engine), "1/3 files, 2.50 MB / 10.00 MB");
  event({{"name", "job_done"}, {"id", QString::number(a)}, {"file_num", "2"}});
  EXPECT_EQ(jobs.jobTable[jobs.getJob(a)].getStatus(engine), "Finished, 3/3 files, 10.00 MB");

  event({{"name", "job_error"}, {"id", QString::number(b)}, {"err", "skipped"}, {"file_num", "0"}});
  const JobProgress& skipped = jobs.jobTable[jobs.getJob(b)];
  EXPECT_EQ(skipped.state, JobState::done);
  EXPECT_EQ(skipped.finishedSize, skipped.totalSize);
  EXPECT_FALSE(jobs.hasTransferConflictJob(b));

  clock.advance(kOneWayTipGapMs + 1);
  const QJsonObject tip{{"name", "job_error"}, {"id", QString::number(c)}, {"err", "one-way-file-transfer-tip"}};
  event(tip);
  clock.advance(2000);
  event(tip);
  EXPECT_EQ(dialogs->tags().size(), 1);
}

TEST_F(FileModelTest, OverwriteQuestionsOfOneBatch) {
  JobController& jobs = model->jobController;
  Entry e;
  e.path = "/r/f";
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(jobs.addTransferJob(e, true));
  jobs.registerTransferConflictBatch(ids);
  model->evtLoop.onReady();
  const auto conflict = [](int id) {
    return QJsonObject{{"name", "override_file_confirm"}, {"id", QString::number(id)}, {"file_num", "0"},
                       {"read_path", "<b>x</b>"},          {"is_upload", "false"},     {"is_identical", "false"}};
  };
  for (int id : ids) event(conflict(id));
  clock.advance(kBaseEventLoopTickMs);
  const QString tag = FileModel::overwriteDialogTag("sid");
  ASSERT_TRUE(dialogs->existing(tag));
  EXPECT_EQ(dialogs->view(tag)->findChild<QLabel*>("overwritePath")->text(), "<b>x</b>");
  EXPECT_EQ(dialogs->view(tag)->findChild<QLabel*>("overwritePath")->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialogs->view(tag)->findChild<QLabel*>("identicalTip"), nullptr);
  dialogs->view(tag)->findChild<QCheckBox*>("rememberConflict")->setChecked(true);
  QTest::mouseClick(button(tag, "overwriteOk"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(dialogs->existing(tag));
  const auto confirms = core.argsOf("session_set_confirm_override_file");
  ASSERT_EQ(confirms.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(confirms[i].value(1).toInt(), ids[i]);
    EXPECT_TRUE(confirms[i].value(3).toBool());  // needOverride
    EXPECT_TRUE(confirms[i].value(4).toBool());  // remember
  }

  // A second send: Cancel cancels its whole batch and asks nothing more.
  std::vector<int> second;
  for (int i = 0; i < 3; ++i) second.push_back(jobs.addTransferJob(e, true));
  jobs.registerTransferConflictBatch(second);
  for (int id : second) event(conflict(id));
  clock.advance(kBaseEventLoopTickMs);
  ASSERT_TRUE(dialogs->existing(tag));
  QTest::mouseClick(button(tag, "overwriteCancel"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(dialogs->existing(tag));
  EXPECT_EQ(core.argsOf("session_set_confirm_override_file").size(), 3u);
  QList<int> cancelled;
  for (const auto& a : core.argsOf("session_cancel_job")) cancelled << a.value(1).toInt();
  EXPECT_EQ(cancelled, QList<int>(second.begin(), second.end()));
  for (int id : second) {
    EXPECT_EQ(jobs.jobTable[jobs.getJob(id)].state, JobState::done);
    EXPECT_EQ(jobs.jobTable[jobs.getJob(id)].err, "cancel");
  }
}

TEST_F(FileModelTest, DownloadChecksNamesAndEmptyFolders) {
  local().options.isWindows = true;
  setListing(local(), "D:\\dst", {});
  setListing(remote(), "/r", {entry("a.txt"), entry("b:c"), entry("dir", 0)});
  SelectedItems sel(false);
  sel.selectAll(remote().directory.entries);
  remote().sendFiles(sel, local().directoryData());
  const auto sends = core.argsOf("session_send_files");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].value(3).toString(), "D:\\dst\\a.txt");
  EXPECT_EQ(sends[1].value(3).toString(), "D:\\dst\\dir");
  JobController& jobs = model->jobController;
  ASSERT_EQ(jobs.jobTable.size(), 3u);
  EXPECT_EQ(jobs.jobTable[1].err, "Invalid file name: b:c");

  // The folder's empty directories: one escapes with "..".
  settle();
  const QString value = QString::fromUtf8(QJsonDocument(QJsonObject{
      {"path", "/r/dir"},
      {"empty_dirs", QJsonArray{QJsonObject{{"id", 0}, {"path", "/r/dir/../../etc"}, {"entries", QJsonArray{}}}}}})
                                              .toJson());
  event({{"name", "empty_dirs"}, {"value", value}, {"is_local", "false"}});
  const int dirJob = jobs.jobTable[2].id;
  EXPECT_TRUE(jobs.jobTable[2].err.startsWith("Invalid download directory: ")) << jobs.jobTable[2].err.toStdString();
  bool cancelled = false;
  for (const auto& a : core.argsOf("session_cancel_job")) cancelled |= a.value(1).toInt() == dirJob;
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(count("session_create_dir"), 0);
}

TEST_F(FileModelTest, RenameToAnExistingNameSendsNothing) {
  setListing(local(), "/l", {entry("a"), entry("b")});
  local().renameAction(named(local(), "a"));
  ASSERT_EQ(dialogs->tags().size(), 1);
  auto* field = dialogs->view(dialogs->tags()[0])->findChild<DialogTextField*>("renameField");
  ASSERT_NE(field, nullptr);
  settle();
  EXPECT_EQ(window->focusWidget(), field->edit());  // typing goes to the name at once
  field->edit()->setText("b");
  QTest::keyClick(field->edit(), Qt::Key_Return);
  EXPECT_EQ(field->errorText(), "Already exists");
  EXPECT_EQ(count("session_rename_file"), 0);
  field->edit()->setText("c");
  QTest::keyClick(field->edit(), Qt::Key_Return);
  settle();
  ASSERT_EQ(count("session_rename_file"), 1);
  EXPECT_EQ(core.argsOf("session_rename_file")[0].value(3).toString(), "c");
}

TEST_F(FileModelTest, DeletingFiveFilesAsksFiveTimesAndWaitsForItsOwnJob) {
  setListing(remote(), "/r", {entry("d", 0)});
  remote().history = {"/r/d", "/r/d/x", "/r/dd", "/other/r/d"};
  SelectedItems sel(false);
  sel.add(named(remote(), "d"));
  remote().removeAction(sel);
  settle();
  QJsonArray files;
  for (int i = 0; i < 5; ++i) files.append(entry("f" + QString::number(i)));
  const int readId = core.argsOf("session_read_dir_to_remove_recursive")[0].value(1).toInt();
  event(fileDir(readId, "/r/d", files));
  JobController& jobs = model->jobController;
  ASSERT_EQ(jobs.jobTable.size(), 1u);
  const int jobId = jobs.jobTable[0].id;
  QStringList titles;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(dialogs->tags().size(), 1) << i;
    const QString tag = dialogs->tags()[0];
    titles << dialogs->view(tag)->findChild<QLabel*>("removeTitle")->text();
    QTest::mouseClick(button(tag, "removeOk"), Qt::LeftButton);
    settle();
    // Another job's result does not answer this deletion.
    event({{"name", "job_done"}, {"id", QString::number(jobId + 100)}, {"file_num", QString::number(i)}});
    EXPECT_TRUE(dialogs->tags().isEmpty());
    event({{"name", "job_done"}, {"id", QString::number(jobId)}, {"file_num", QString::number(i)}});
  }
  EXPECT_TRUE(titles[0].endsWith("(1/5)"));
  EXPECT_TRUE(titles[4].endsWith("(5/5)"));
  EXPECT_EQ(count("session_remove_file"), 5);
  ASSERT_EQ(count("session_remove_all_empty_dirs"), 1);
  EXPECT_EQ(remote().history, (std::vector<QString>{"/r/dd", "/other/r/d"}));
  EXPECT_EQ(jobs.jobTable[0].state, JobState::done);
}


// "Do this for all conflicts" with OK deletes the folder's other files without
// asking, then the deletion goes on with the next selected entry.
TEST_F(FileModelTest, TheBoxTickedWithOkDeletesTheRestThenGoesOn) {
  setListing(remote(), "/r", {entry("d", 0), entry("z")});
  SelectedItems sel(false);
  sel.selectAll(remote().directory.entries);
  int finished = 0;
  remote().removeAction(sel, [&] { ++finished; });
  settle();
  const int readId = core.argsOf("session_read_dir_to_remove_recursive")[0].value(1).toInt();
  event(fileDir(readId, "/r/d", {entry("f0"), entry("f1"), entry("f2")}));
  JobController& jobs = model->jobController;
  ASSERT_EQ(dialogs->tags().size(), 1);
  QString tag = dialogs->tags()[0];
  auto* all = dialogs->view(tag)->findChild<QCheckBox*>("removeAll");
  ASSERT_NE(all, nullptr);
  all->setChecked(true);
  QTest::mouseClick(button(tag, "removeOk"), Qt::LeftButton);
  settle();
  const int dirJob = jobs.jobTable[0].id;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(dialogs->tags().isEmpty()) << i;  // not asked again
    event({{"name", "job_done"}, {"id", QString::number(dirJob)}, {"file_num", QString::number(i)}});
    settle();
  }
  EXPECT_EQ(count("session_remove_file"), 3);
  EXPECT_EQ(count("session_remove_all_empty_dirs"), 1);
  // The next selected entry asks its own question.
  ASSERT_EQ(dialogs->tags().size(), 1);
  tag = dialogs->tags()[0];
  EXPECT_TRUE(dialogs->view(tag)->findChild<QLabel*>("removeContent")->text().endsWith("/r/z"));
  QTest::mouseClick(button(tag, "removeOk"), Qt::LeftButton);
  settle();
  ASSERT_EQ(jobs.jobTable.size(), 2u);
  event({{"name", "job_done"}, {"id", QString::number(jobs.jobTable[1].id)}, {"file_num", "0"}});
  settle();
  EXPECT_EQ(count("session_remove_file"), 4);
  EXPECT_EQ(finished, 1);
}

TEST_F(FileModelTest, EmptyFoldersOfADownloadOnlyFromPeersOfOneThreeThree) {
  setListing(local(), "/l", {});
  setListing(remote(), "/r", {entry("dir", 0)});
  SelectedItems sel(false);
  sel.selectAll(remote().directory.entries);
  version = "1.3.2";
  remote().sendFiles(sel, local().directoryData());
  settle();
  EXPECT_EQ(count("session_send_files"), 1);
  EXPECT_EQ(count("session_read_remote_empty_dirs_recursive_sync"), 0);
  version = "1.3.3";
  remote().sendFiles(sel, local().directoryData());
  settle();
  EXPECT_EQ(count("session_read_remote_empty_dirs_recursive_sync"), 1);
}

TEST_F(FileModelTest, FolderTotalsAndTheResultListener) {
  JobController& jobs = model->jobController;
  Entry e;
  const int id = jobs.addTransferJob(e, true);
  const auto info = [&](const QString& json) { event({{"name", "update_folder_files"}, {"info", json}}); };
  info(QString(R"({"id":%1,"num_entries":4,"total_size":4096.0})").arg(id));
  EXPECT_EQ(jobs.jobTable[0].numEntries, 4);
  EXPECT_EQ(jobs.jobTable[0].totalSize, 4096);
  info(QString(R"({"id":%1,"num_entries":-1,"total_size":1e300})").arg(id));  // a hostile count changes nothing
  EXPECT_EQ(jobs.jobTable[0].totalSize, 4096);

  QString first, second;
  jobs.jobResultListener.start(id, [&](auto r) { first = r.ok() ? "ok" : QString::fromStdString(r.error()); });
  jobs.jobResultListener.start(id, [&](auto r) { second = r.ok() ? "ok" : QString::fromStdString(r.error()); });
  EXPECT_EQ(second, "Already start listen");
  clock.advance(kJobResultTimeoutMs);
  EXPECT_EQ(first, "Time out");
}

}  // namespace
}  // namespace veltrano::ui::testing
