// The file manager page with its real widgets offscreen over a recording
// core and a manual clock: the table's keys, type-to-find and filter, the
// peer's names as plain text, a large listing, drops from the desktop, the
// transfer buttons and the job list.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "ui/desktop/pages/file_manager_page.hpp"
#include "ui/desktop/pages/file_manager_tab_page.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab_controller.hpp"
#include "ui/desktop/pages/file_manager_view.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_event_dispatch.hpp"

namespace veltrano::ui::testing {
namespace {

QJsonObject entry(const QString& name, int type = 4, qint64 size = 1) {
  return {{"name", name}, {"entry_type", type}, {"size", static_cast<double>(size)}, {"modified_time", 0}};
}
QString listing(int id, const QString& path, const QJsonArray& entries) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"id", id}, {"path", path}, {"entries", entries}}).toJson(QJsonDocument::Compact));
}

class FileManagerPageTest : public UiFixture {
 protected:
  FileManagerPageTest() {
    becomeSessionWindow(2, WindowType::FileTransfer, DesktopType::fileTransfer);
    core.answer = [this](const QString& name, const QVariantList& args) -> QVariant {
      if (name == "main_get_common_sync" && args.value(0) == "transfer-job-id") return QString::number(++jobIds);
      if (name == "session_read_local_dir_sync") return localListing;
      return {};
    };
    FileManagerParams params;
    params.id = "p1";
    page = std::make_unique<FileManagerPage>(engine, params);
    page->resize(1280, 720);
    page->show();
    settle();
    page->ffiModel().pi.version = "1.5.5";
  }
  ~FileManagerPageTest() override { page.reset(); }
  void dispatch(const QJsonObject& e) { dispatchSessionEvent(page->ffiModel(), "p1", e); }
  // Opens a remote folder and answers it with the entries.
  void remoteListing(const QString& path, const QJsonArray& entries) {
    page->model().remoteController.openDirectory(path);
    dispatch({{"name", "file_dir"}, {"value", listing(0, path, entries)}, {"is_local", "false"}});
    settle();
  }
  QStringList selectedNames(FileController& c) {
    QStringList out;
    for (auto& e : c.selectedItems.items) out << e->name;
    return out;
  }
  QString cell(FileManagerView* pane, int row, int col = 0, int role = Qt::DisplayRole) {
    return pane->tableModel()->data(pane->tableModel()->index(row, col), role).toString();
  }

  int jobIds = 0;
  QString localListing;
  std::unique_ptr<FileManagerPage> page;
};

TEST_F(FileManagerPageTest, KeysSelectRowsAndTypeToFindReachesTheSecondMatch) {
  remoteListing("/r", {entry("a1"), entry("b1"), entry("b2"), entry("c1"), entry("d1"), entry("e1")});
  FileManagerView* pane = page->remotePane();
  FileController& c = page->model().remoteController;
  QTableView* table = pane->table();
  table->setFocus();
  QTest::keyClick(table, Qt::Key_Down);
  EXPECT_EQ(selectedNames(c), QStringList({"a1"}));
  for (int i = 0; i < 3; ++i) QTest::keyClick(table, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(selectedNames(c), QStringList({"a1", "b1", "b2", "c1"}));
  QTest::keyClick(table, Qt::Key_Up, Qt::ShiftModifier);
  EXPECT_EQ(selectedNames(c), QStringList({"a1", "b1", "b2"}));
  QTest::keyClick(table, Qt::Key_End);
  EXPECT_EQ(selectedNames(c), QStringList({"e1"}));

  QTest::keyClicks(table, "b");
  EXPECT_EQ(selectedNames(c), QStringList({"b1"}));
  clock.advance(500);
  QTest::keyClicks(table, "b");
  EXPECT_EQ(selectedNames(c), QStringList({"b2"}));
  clock.advance(1501);
  QTest::keyClicks(table, "b");
  EXPECT_EQ(selectedNames(c), QStringList({"b1"}));

  // A selected row is painted blue with white text.
  EXPECT_EQ(pane->tableModel()->data(pane->tableModel()->index(1, 0), Qt::BackgroundRole).value<QBrush>().color(),
            kSelectedRowColor);
}

TEST_F(FileManagerPageTest, FilterIsCaseSensitiveAndClearRestoresTheRows) {
  remoteListing("/r", {entry("notes.txt"), entry("SHOUT.TXT"), entry("other")});
  FileManagerView* pane = page->remotePane();
  QTest::mouseClick(pane->findChild<QPushButton*>("search"), Qt::LeftButton);
  EXPECT_EQ(pane->locationStatus(), FileManagerView::LocationStatus::fileSearchBar);
  QTest::keyClicks(pane->locationField(), "txt");
  ASSERT_EQ(pane->tableModel()->rowCount(), 1);
  EXPECT_EQ(cell(pane, 0), "notes.txt");
  QTest::mouseClick(pane->findChild<QPushButton*>("search"), Qt::LeftButton);
  EXPECT_EQ(pane->tableModel()->rowCount(), 3);
  EXPECT_EQ(pane->locationStatus(), FileManagerView::LocationStatus::bread);
}

TEST_F(FileManagerPageTest, TheConnectingBoxWaitsOnlyWhileThePeerInfoHasNotCome) {
  const QJsonObject info{{"name", "peer_info"}, {"version", "1.5.5"}, {"username", "u"}, {"hostname", "h"},
                         {"platform", "Linux"}, {"current_display", "0"}, {"features", "{}"}};
  EXPECT_EQ(page->dialogs().tags().size(), 1);  // shown before the peer's information
  dispatch(info);
  settle();
  EXPECT_TRUE(page->dialogs().tags().isEmpty());
  // Information that comes before the page's first turn leaves no box behind.
  FileManagerParams params;
  params.id = "p2";
  auto early = std::make_unique<FileManagerPage>(engine, params);
  dispatchSessionEvent(early->ffiModel(), "p2", info);
  settle();
  EXPECT_TRUE(early->dialogs().tags().isEmpty());
}

TEST_F(FileManagerPageTest, PeerNamesShowAsPlainText) {
  remoteListing("/r/<b>x<b>", {entry("<b>x<b>"), entry("two\nlines")});
  FileManagerView* pane = page->remotePane();
  EXPECT_EQ(cell(pane, 0), QString("<b>x<b>"));
  EXPECT_EQ(cell(pane, 1), QString("two") + QChar(0x23CE) + "lines");
  // The tooltip is escaped (Qt would take "<b>" as markup).
  EXPECT_TRUE(cell(pane, 0, 0, Qt::ToolTipRole).contains("&lt;b&gt;x&lt;b&gt;"));
  QStringList crumbs;
  for (auto* b : pane->breadcrumb()->findChildren<QPushButton*>("crumb")) crumbs << b->text();
  EXPECT_EQ(crumbs, QStringList({"/", "r", "<b>x<b>"}));
  page->dialogs().dismissAll();  // the "Connecting..." box
  // The rename dialog labels the name literally.
  page->model().remoteController.renameAction(page->model().remoteController.directory.entries[0]);
  ASSERT_EQ(page->dialogs().tags().size(), 1);
  auto labels = page->dialogs().view(page->dialogs().tags()[0])->findChildren<QLabel*>();
  bool literal = false;
  for (auto* l : labels) literal |= l->text().endsWith("<b>x<b>") && l->textFormat() == Qt::PlainText;
  EXPECT_TRUE(literal);
}

TEST_F(FileManagerPageTest, LargeListingPaintsOnlyVisibleRows) {
  QJsonArray many;
  for (int i = 0; i < 100000; ++i) many.append(entry("f" + QString::number(i)));
  remoteListing("/big", many);
  FileManagerView* pane = page->remotePane();
  ASSERT_EQ(pane->tableModel()->rowCount(), 100000);
  pane->tableModel()->dataCalls = 0;
  pane->table()->viewport()->repaint();
  const qint64 visibleRows = pane->table()->viewport()->height() / kFileRowHeight + 2;
  EXPECT_GT(pane->tableModel()->dataCalls, 0);
  EXPECT_LT(pane->tableModel()->dataCalls, visibleRows * 3 * 12);
  EXPECT_EQ(pane->table()->verticalHeader()->defaultSectionSize(), kFileRowHeight);
  EXPECT_EQ(pane->table()->horizontalHeader()->height(), kFileHeaderHeight);
  EXPECT_EQ(pane->columnWidths()[0], kFileColumnShare * page->window()->width());
}

TEST_F(FileManagerPageTest, DividerDragsStopAtTheMinimumAndWidthsFollowTheWindow) {
  FileManagerView* pane = page->localPane();
  const double w = page->window()->width(), col = kFileColumnShare * w, min = col / 3;
  pane->onDrag(0, 10);
  EXPECT_DOUBLE_EQ(pane->columnWidths()[0], col + 10);
  EXPECT_DOUBLE_EQ(pane->columnWidths()[1], col - 10);
  EXPECT_EQ(pane->table()->columnWidth(0), static_cast<int>(std::lround(col + 10)));
  pane->onDrag(0, col - 10 - min);  // Modified would reach the minimum: nothing changes
  EXPECT_DOUBLE_EQ(pane->columnWidths()[1], col - 10);
  pane->handleColumnProportions(2 * w);
  EXPECT_DOUBLE_EQ(pane->columnWidths()[0], 2 * (col + 10));
  EXPECT_DOUBLE_EQ(pane->columnWidths()[2], 2 * col);
}

TEST_F(FileManagerPageTest, DropsUploadIntoTheRemoteFolderOnly) {
  remoteListing("/r/in", {});
  QTemporaryDir dir;
  QFile f(dir.filePath("a.bin"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("12345");
  f.close();
  ASSERT_TRUE(QDir(dir.path()).mkpath("folder/inner"));
  const QStringList paths{dir.filePath("a.bin"), dir.filePath("folder")};
  EXPECT_FALSE(page->handleDragDone(paths, true));
  EXPECT_TRUE(core.argsOf("session_send_files").empty());
  // One path that cannot be read abandons the whole drop.
  EXPECT_FALSE(page->handleDragDone({dir.filePath("a.bin"), dir.filePath("missing")}, false));
  EXPECT_TRUE(core.argsOf("session_send_files").empty());

  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(paths[0]), QUrl::fromLocalFile(paths[1])});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(page->remotePane(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(page->remotePane(), &drop);
  const auto sends = core.argsOf("session_send_files");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].value(3).toString(), "/r/in/a.bin");
  EXPECT_FALSE(sends[0].value(7).toBool());
  EXPECT_EQ(sends[1].value(3).toString(), "/r/in/folder");
  EXPECT_TRUE(sends[1].value(7).toBool());  // a folder, with its content
  EXPECT_EQ(page->model().jobController.jobTable[0].totalSize, 5);
}

TEST_F(FileManagerPageTest, TransferButtonAndJobCards) {
  remoteListing("/r", {entry("big.bin", 4, 10 * 1024 * 1024)});
  localListing = listing(0, "/l", {});
  page->model().localController.openDirectory("/l");
  settle();
  FileManagerView* pane = page->remotePane();
  EXPECT_FALSE(pane->transferButton()->isEnabled());
  EXPECT_EQ(page->jobList()->findChild<QLabel*>("noTransfers")->text(), "No transfers in progress");
  QTest::mouseClick(pane->table()->viewport(), Qt::LeftButton, {}, pane->table()->visualRect(pane->tableModel()->index(0, 0)).center());
  EXPECT_TRUE(pane->transferButton()->isEnabled());
  EXPECT_TRUE(pane->transferButton()->styleSheet().contains("#0071ff"));
  QTest::mouseClick(pane->transferButton(), Qt::LeftButton);
  const auto sends = core.argsOf("session_send_files");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].value(2).toString(), "/r/big.bin");
  EXPECT_EQ(sends[0].value(3).toString(), "/l/big.bin");
  EXPECT_TRUE(sends[0].value(6).toBool());  // a download
  settle();
  auto* status = page->jobList()->findChild<QLabel*>("jobStatus");
  ASSERT_NE(status, nullptr);
  const int id = page->model().jobController.jobTable[0].id;
  dispatch({{"name", "job_done"}, {"id", QString::number(id)}, {"file_num", "0"}});
  settle();
  EXPECT_EQ(page->jobList()->findChild<QLabel*>("jobStatus")->text(), "Finished, 0/0 files, 10.00 MB");
  QTest::mouseClick(page->jobList()->findChild<QPushButton*>("jobDelete"), Qt::LeftButton);
  settle();
  EXPECT_NE(page->jobList()->findChild<QLabel*>("noTransfers"), nullptr);
  EXPECT_EQ(core.argsOf("session_cancel_job").back().value(1).toInt(), id);
}

TEST_F(FileManagerPageTest, RenameNeedsAPeerOfAtLeastOneThreeZero) {
  remoteListing("/r", {entry("f"), entry("C:", 3)});
  FileManagerView* pane = page->remotePane();
  auto& entries = page->model().remoteController.directory.entries;
  page->ffiModel().pi.version = "1.2.9";
  EXPECT_TRUE(pane->contextEntries(entries[1]).isEmpty());
  page->ffiModel().pi.version = "1.3.0";
  EXPECT_EQ(pane->contextEntries(entries[1]), QStringList({"Rename"}));
  EXPECT_TRUE(pane->contextEntries(entries[0]).isEmpty());  // the drive (folders first)
}


// The end-of-session note dialog on screen, pressed by its button name.
bool pressNoteDialog(const char* button) {
  for (QWidget* w : QApplication::allWidgets()) {
    auto* note = qobject_cast<NoteEdit*>(w);
    if (note == nullptr || !note->isVisible()) continue;
    for (QWidget* up = note->parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (auto* b = up->findChild<QPushButton*>(button)) {
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
      }
    }
  }
  return false;
}

class FileManagerTabPageTest : public UiFixture {
 protected:
  FileManagerTabPageTest() { becomeSessionWindow(2, WindowType::FileTransfer, DesktopType::fileTransfer); }
  std::unique_ptr<FileManagerTabPage> make() {
    return std::make_unique<FileManagerTabPage>(engine, QVariantMap{{"id", "p1"}, {"windowId", 2}});
  }
  static QString arg(const QString& id) { return "{\"id\":\"" + id + "\"}"; }
  int closes() const { return static_cast<int>(hostWindow.calls.filter("platform close").size()); }
};

TEST_F(FileManagerTabPageTest, NewFileTransferForAnOpenPeerSelectsItsTabAndRaisesTheWindow) {
  window->show();
  auto w = make();
  std::unique_ptr<QWidget> view(w->buildView());
  w->handleMethod("new_file_transfer", arg("p2"), 0);
  ASSERT_EQ(w->tabs().length(), 2);
  EXPECT_EQ(w->tabs().tabs()[w->tabs().selected()].key, "p2");
  LogCapture log;
  w->handleMethod("new_file_transfer", arg("p1"), 0);
  EXPECT_TRUE(log.has("Bring window 'null' on top"));
  EXPECT_EQ(w->tabs().length(), 2);
  EXPECT_EQ(w->tabs().tabs()[w->tabs().selected()].key, "p1");
  EXPECT_EQ(core.argsOf("session_add_sync").size(), 2u);  // no second session for p1
}

TEST_F(FileManagerTabPageTest, ClosingTheOnlyTabClosesTheWindow) {
  auto w = make();
  w->closeTab("p1");
  EXPECT_EQ(w->tabs().length(), 0);
  EXPECT_EQ(closes(), 1);
  EXPECT_EQ(core.argsOf("session_close").size(), 1u);
}

TEST_F(FileManagerTabPageTest, ClosingATabOrTheWindowOffersTheEndOfSessionNote) {
  window->show();
  core.localOptions["allow-ask-for-note"] = "Y";
  core.answers["session_get_audit_server_sync"] = "conn-server";
  core.answers["session_get_audit_guid"] = "G-1";
  core.answers["will_session_close_close_session"] = true;
  auto w = make();
  std::unique_ptr<QWidget> view(w->buildView());
  view->show();
  settle();
  w->closeTab("p1");
  settle();
  ASSERT_TRUE(pressNoteDialog("Cancel"));
  settle();
  EXPECT_EQ(w->tabs().length(), 1);
  std::optional<bool> mayClose;
  w->handleWindowCloseButton([&](bool yes) { mayClose = yes; });
  settle();
  ASSERT_TRUE(pressNoteDialog("Cancel"));
  settle();
  EXPECT_EQ(mayClose, false);
  EXPECT_EQ(w->tabs().length(), 1);
  EXPECT_TRUE(core.argsOf("session_close").empty());
}

TEST_F(FileManagerTabPageTest, TwoTabsAskOnceBeforeClosing) {
  auto w = make();
  w->handleMethod("new_file_transfer", arg("p2"), 0);
  std::optional<bool> answer;
  w->handleWindowCloseButton([&](bool yes) { answer = yes; });
  ASSERT_EQ(dialogs->tags().size(), 1);  // the confirmation, unset means on
  EXPECT_FALSE(answer.has_value());
  dialogs->dismissAll();
  settle();
  EXPECT_EQ(answer, false);
  EXPECT_EQ(w->tabs().length(), 2);
}

}  // namespace
}  // namespace veltrano::ui::testing
