// The file-transfer window over a real `veltrano --server` of uid 65534 in
// its own temporary home, reached through the fake rendezvous server: the
// window lists the peer's home, uploads a 3 MiB file through "Send", sends
// it again changed (the window asks before writing over the peer's copy) and
// downloads it back through "Receive" into another local folder; then a
// picture of the window on the private X screen. A server that asks its user
// ("click"): the window waits in the waiting box until the peer's manager
// accepts, then lists.
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/ui/peer_manager_child.hpp"
#include "ux/bridge.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/file_manager_page.hpp"
#include "ui/desktop/pages/file_manager_view.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "tests/ui/support/fake_host.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;

class UiFileTransferE2eTest : public BridgeServerTest {
 protected:
  UiFileTransferE2eTest() : BridgeServerTest("1280x800x24") {}
  // The UI on the private X screen.
  void useTheScreen() {
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
};

// Whether a dialog over the page shows a label with `text`.
bool dialogShows(ui::FileManagerPage& page, const QString& text) {
  for (const QString& tag : page.dialogs().tags()) {
    QWidget* view = page.dialogs().view(tag);
    if (!view) continue;
    for (auto* l : view->findChildren<QLabel*>())
      if (l->text().contains(text)) return true;
  }
  return false;
}

// The file-transfer window of a test, 1280 x 720, over this process's core;
// the page goes before the engine.
struct FileWindow {
  explicit FileWindow(ui::FileManagerParams params) {
    window.resize(1280, 720);
    page = std::make_unique<ui::FileManagerPage>(engine, std::move(params), nullptr, &window);
    page->setGeometry(0, 0, 1280, 720);
    window.show();
  }
  ~FileWindow() {
    page.reset();
    QCoreApplication::processEvents();
  }
  ui::testing::FakeHost host;
  QWidget window;
  bool hosted = (host.own = &window, true);  // before the engine reads it
  ui::UiEngine engine{ui::makeProcessCore(), host};
  std::unique_ptr<ui::FileManagerPage> page;
};

int rowOf(ui::FileManagerView* pane, const QString& name) {
  const auto& shown = pane->tableModel()->shown();
  for (size_t i = 0; i < shown.size(); ++i)
    if (shown[i]->name == name) return static_cast<int>(i);
  return -1;
}

void clickRow(ui::FileManagerView* pane, int row) {
  QTableView* t = pane->table();
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualRect(pane->tableModel()->index(row, 0)).center());
}

bool jobFinished(ui::JobController& jobs, size_t index) {
  return jobs.jobTable.size() > index && jobs.jobTable[index].state == ui::JobState::done;
}

TEST_F(UiFileTransferE2eTest, ListsThePeersHomeAndTransfersAFileBothWays) {
  start_server();
  ASSERT_TRUE(set_password_as_nobody("e2e-Ft-68")) << logs();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();

  useTheScreen();
  int argc = 1;
  char name[] = "ui_file_transfer_e2e_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  // The file to send, with a modification time of its own.
  const fs::path local = home_ / "controller";
  fs::create_directories(local / "up");
  fs::create_directories(local / "down");
  QByteArray bytes(3 * 1024 * 1024, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const QString source = QString::fromStdString((local / "up" / "data.bin").string());
  {
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }
  time_t mtime = 1600000000;
  struct utimbuf times{mtime, mtime};
  ASSERT_EQ(::utime(source.toLocal8Bit().constData(), &times), 0);

  ui::FileManagerParams params;
  params.id = peer;
  params.password = "e2e-Ft-68";
  FileWindow w(params);
  ui::FileManagerPage* page = w.page.get();
  QWidget& window = w.window;
  ui::UiEngine& engine = w.engine;
  ui::FileModel& model = page->model();
  ui::FileController& remote = model.remoteController;
  ui::FileController& localSide = model.localController;

  // The remote pane opens the peer's home.
  const QString peerHome = QString::fromStdString(home_.string());
  ASSERT_TRUE(guiUntil([&] { return remote.directory.path == peerHome; })) << remote.directory.path.toStdString() << logs();
  EXPECT_EQ(remote.options.home, peerHome);
  EXPECT_NE(rowOf(page->remotePane(), "controller"), -1);

  // Upload: once the local side opened its home (a later open wins), the
  // folder "up", its file selected, "Send".
  const QString localHome = QString::fromStdString(local.string());
  ASSERT_TRUE(guiUntil([&] { return localSide.directory.path == localHome; })) << localSide.directory.path.toStdString();
  localSide.openDirectory(QString::fromStdString((local / "up").string()));
  ASSERT_TRUE(guiUntil([&] { return rowOf(page->localPane(), "data.bin") >= 0; }));
  clickRow(page->localPane(), rowOf(page->localPane(), "data.bin"));
  QTest::mouseClick(page->localPane()->transferButton(), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return jobFinished(model.jobController, 0); })) << logs();
  const fs::path uploaded = home_ / "data.bin";
  ASSERT_TRUE(fs::exists(uploaded));
  EXPECT_EQ(fs::file_size(uploaded), static_cast<uintmax_t>(bytes.size()));

  // Sent again with other bytes: the peer's manager finds its copy differs,
  // the window asks, and OK writes the new bytes over it.
  QByteArray changed = bytes;
  changed[0] = static_cast<char>(changed[0] ^ 0x5A);
  {
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(changed), changed.size());
  }
  mtime += 100;  // same size: the time tells the copies apart
  times = {mtime, mtime};
  ASSERT_EQ(::utime(source.toLocal8Bit().constData(), &times), 0);
  localSide.refresh();
  // A person clicks the file once the list shows its new time: a click on
  // the row still shown, soon after the first, is a double click that opens it.
  ASSERT_TRUE(guiUntil([&] {
    for (const auto& e : localSide.directory.entries)
      if (e->name == "data.bin" && e->modifiedTime == mtime) return rowOf(page->localPane(), "data.bin") >= 0;
    return false;
  }));
  clickRow(page->localPane(), rowOf(page->localPane(), "data.bin"));
  QTest::mouseClick(page->localPane()->transferButton(), Qt::LeftButton);
  QPushButton* overwrite = nullptr;
  ASSERT_TRUE(guiUntil([&] {
    for (const QString& tag : page->dialogs().tags())
      if (QWidget* v = page->dialogs().view(tag)) overwrite = v->findChild<QPushButton*>("overwriteOk");
    return overwrite != nullptr;
  })) << "no overwrite question for the peer's differing copy" << logs();
  QTest::mouseClick(overwrite, Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return jobFinished(model.jobController, 1); })) << logs();
  ASSERT_TRUE(guiUntil([&] {
    QFile f(QString::fromStdString(uploaded.string()));
    return f.open(QIODevice::ReadOnly) && f.readAll() == changed;
  }));
  bytes = changed;

  // Download: the local pane in "down", the uploaded file selected remotely, "Receive".
  localSide.openDirectory(QString::fromStdString((local / "down").string()));
  ASSERT_TRUE(guiUntil([&] { return localSide.directory.path.endsWith("/down"); }));
  ASSERT_TRUE(guiUntil([&] { return rowOf(page->remotePane(), "data.bin") >= 0; })) << "the panes reload after a job";
  const auto& shownBefore = page->remotePane()->tableModel()->shown();
  const ui::EntryPtr received = shownBefore[static_cast<size_t>(rowOf(page->remotePane(), "data.bin"))];
  clickRow(page->remotePane(), rowOf(page->remotePane(), "data.bin"));
  QTest::mouseClick(page->remotePane()->transferButton(), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return jobFinished(model.jobController, 2); })) << logs();
  // The peer's file list of the download reached its row.
  EXPECT_EQ(model.jobController.jobTable[2].getStatus(engine), "Finished, 1/1 files, 3.00 MB");
  const QString target = QString::fromStdString((local / "down" / "data.bin").string());
  ASSERT_TRUE(guiUntil([&] { return QFile::exists(target); }));
  QFile back(target);
  ASSERT_TRUE(back.open(QIODevice::ReadOnly));
  EXPECT_TRUE(back.readAll() == bytes);
  struct stat st{};
  ASSERT_EQ(::stat(target.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mtime, mtime);

  // The picture: the remote row selected, the "Receive" button, the job list.
  // A second click on the entry of "Receive" within the double-click time
  // would open it; the listing that follows the job brings a new entry, and
  // one that comes after the click brings new entries without the selection:
  // a person clicks the new row again.
  ui::FileManagerView* pane = page->remotePane();
  QTableView* table = pane->table();
  ui::EntryPtr clicked = received;
  QImage shot;
  QPoint rowEnd;
  // The selection is painted on a later turn of the loop: a loaded machine
  // needs more than one, so the picture is taken once it shows.
  guiUntil([&] {
    const int r = rowOf(pane, "data.bin");
    if (r < 0) return false;
    const ui::EntryPtr e = pane->tableModel()->shown()[static_cast<size_t>(r)];
    if (!remote.selectedItems.contains(e)) {
      if (e != clicked) {
        clickRow(pane, r);
        clicked = e;
      }
      return false;
    }
    const QRect last = table->visualRect(pane->tableModel()->index(r, 2));
    rowEnd = table->viewport()->mapTo(&window, QPoint(last.right() - 4, last.center().y()));
    // The peer's connection manager shares this screen and may come up over it.
    window.raise();
    window.repaint();
    shot = window.screen()->grabWindow(window.winId()).toImage();
    return shot.pixelColor(rowEnd).name() == ui::kSelectedRowColor.name();
  }, 10000);
  EXPECT_EQ(shot.pixelColor(rowEnd).name(), ui::kSelectedRowColor.name());
  QPushButton* receive = pane->transferButton();
  const QPoint buttonLeft = receive->mapTo(&window, QPoint(3, receive->height() / 2));
  EXPECT_EQ(shot.pixelColor(buttonLeft).name(), ui::kTransferButtonColor.name());
  const int jobLeft = page->jobList()->mapTo(&window, QPoint(0, 0)).x();
  EXPECT_NEAR(jobLeft, page->width() * 6 / 8, 2);
}

// The server sends "No Password Access" while its user decides: the window
// shows the waiting box, never the password dialog, until the peer's manager
// accepts; then the remote pane lists the peer's home.
TEST_F(UiFileTransferE2eTest, WaitsInTheWaitingBoxUntilThePeerAcceptsThenLists) {
  hide_virtual_terminals();
  options_["approve-mode"] = "click";
  start_server();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();
  ui::testing::PeerManagerChild manager(home_.string(), true);
  ASSERT_EQ(manager.readLine(30000), "listening") << logs();

  useTheScreen();
  int argc = 1;
  char name[] = "ui_file_transfer_e2e_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ui::FileManagerParams params;
  params.id = peer;  // no password: the peer's user is to decide
  FileWindow w(params);
  ui::FileManagerPage* page = w.page.get();
  QStringList boxes;
  const auto onEvent = page->ffi().onEvent;
  page->ffi().onEvent = [&boxes, onEvent](const QJsonObject& e) {
    if (e.value("name").toString() == "msgbox") boxes << e.value("type").toString();
    onEvent(e);
  };

  EXPECT_EQ(manager.readLine(90000), kmr_common::config::Config::get_id()) << logs();
  const QString waitText = "Please wait for the remote side to accept your session request...";
  ASSERT_TRUE(guiUntil([&] { return dialogShows(*page, waitText); })) << boxes.join(",").toStdString() << logs();
  // The answers the window asked for before the wait came in have all arrived
  // by the time a round trip through the core's workers is back.
  bool settled = false;
  w.engine.core().session_get_remember(page->ffi().sessionIdBytes(), [&settled](std::optional<bool>) { settled = true; });
  bool passwordShown = false;
  ASSERT_TRUE(guiUntil([&] {
    passwordShown = passwordShown || dialogShows(*page, "Password Required");
    return settled;
  }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialogShows(*page, waitText)) << boxes.join(",").toStdString();
  EXPECT_FALSE(passwordShown || dialogShows(*page, "Password Required")) << boxes.join(",").toStdString();

  manager.tell("accept");
  ASSERT_EQ(manager.readLine(30000), "accepted") << logs();
  const QString peerHome = QString::fromStdString(home_.string());
  ASSERT_TRUE(guiUntil([&] { return page->model().remoteController.directory.path == peerHome; }))
      << page->model().remoteController.directory.path.toStdString() << logs();
  EXPECT_FALSE(dialogShows(*page, waitText));
  EXPECT_FALSE(dialogShows(*page, "Password Required"));
  EXPECT_EQ(manager.finish(), 0);
}

}  // namespace
}  // namespace marivolte::e2e
