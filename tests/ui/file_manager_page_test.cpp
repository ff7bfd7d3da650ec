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
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QScreen>
#include <QTest>
#include <QToolTip>
#include <QUrl>

#include "tests/ui/hostile_texts.hpp"
#include "tests/ui/log_capture.hpp"
#include "tests/ui/note_dialog_driver.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "ui/desktop/pages/file_manager_page.hpp"
#include "ui/desktop/pages/file_manager_tab_page.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/common/file_pictures.hpp"
#include "ui/desktop/pages/file_manager_view.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_event_dispatch.hpp"
#include "tests/ui/gui_wait.hpp"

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
      if (name == "session_get_platform") return platforms.value(args.value(1).toBool() ? "remote" : "local");
      if (name == "session_get_peer_option") return peerOptions.value(args.value(1).toString());
      if (name == "session_read_local_empty_dirs_recursive_sync") return emptyDirs;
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

  // The last calls of a name, one "arg1 arg2 …" text each (the session id left out).
  QStringList calls(const QString& name) {
    QStringList out;
    for (const auto& a : core.argsOf(name)) {
      QStringList parts;
      for (qsizetype i = 1; i < a.size(); ++i) parts << a[i].toString();
      out << parts.join(' ');
    }
    return out;
  }
  QPushButton* paneButton(FileManagerView* pane, const char* name) { return pane->findChild<QPushButton*>(name); }
  void clickRow(FileManagerView* pane, int row) {
    QTest::mouseClick(pane->table()->viewport(), Qt::LeftButton, {},
                      pane->table()->visualRect(pane->tableModel()->index(row, 0)).center());
  }
  PopupMenu* openMenu(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<PopupMenu*>(w); m && m->objectName() == name && m->isVisible()) return m;
    return nullptr;
  }

  int jobIds = 0;
  QString localListing;
  QVariantMap platforms, peerOptions;
  QString emptyDirs;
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
  QPushButton* search = pane->findChild<QPushButton*>("search");
  QTest::mouseClick(search, Qt::LeftButton);
  EXPECT_EQ(pane->locationStatus(), FileManagerView::LocationStatus::fileSearchBar);
  EXPECT_EQ(search->text(), QString("\u2715"));  // the way back is a close button
  EXPECT_EQ(search->toolTip(), "Clear");
  QTest::keyClicks(pane->locationField(), "txt");
  ASSERT_EQ(pane->tableModel()->rowCount(), 1);
  EXPECT_EQ(cell(pane, 0), "notes.txt");
  QTest::mouseClick(pane->findChild<QPushButton*>("search"), Qt::LeftButton);
  EXPECT_EQ(pane->tableModel()->rowCount(), 3);
  EXPECT_EQ(pane->locationStatus(), FileManagerView::LocationStatus::bread);
  EXPECT_EQ(search->text(), QString("\u2315"));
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

// Remote file names, the folder's crumbs and the tool tips pass the filter
// of foreign texts: "invoice\u202Efdp.exe" lists in its stored order.
TEST_F(FileManagerPageTest, HostileFileNamesListInStoredOrderOnOneLine) {
  QJsonArray entries;
  for (const HostileText& h : hostileTexts()) entries << entry(h.text);
  entries << entry(QString::fromUtf8("invoice\u202Efdp.exe"));
  remoteListing("/r/" + hostileTexts()[0].text, entries);
  FileManagerView* pane = page->remotePane();
  const int rows = pane->tableModel()->rowCount({});
  ASSERT_GE(rows, 2);  // the listing itself may refuse a name
  QStringList shown;
  for (int row = 0; row < rows; ++row) {
    const QString name = cell(pane, row);
    shown << name;
    const HostileText h{"a file name", name, {}};
    expectPlainLine(name, kMaxShownNameChars, h);
    expectPlainToolTip(cell(pane, row, 0, Qt::ToolTipRole), h);
  }
  EXPECT_TRUE(shown.contains(QString::fromUtf8("invoicefdp.exe"))) << shown.join('|').toStdString();
  for (auto* b : pane->breadcrumb()->findChildren<QPushButton*>("crumb"))
    expectPlainLine(b->text(), kMaxShownNameChars, {"a crumb", b->text(), {}});
}

// A peer's name without spaces, as long as a file system allows, still fits
// the screen in its tool tip: it wraps instead of running off both edges.
TEST_F(FileManagerPageTest, ALongNamesToolTipStaysOnTheScreen) {
  remoteListing("/r", {entry(QString(255, 'L'))});
  FileManagerView* pane = page->remotePane();
  const QRect cellRect = pane->table()->visualRect(pane->tableModel()->index(0, 0));
  const QPoint at = pane->table()->viewport()->mapToGlobal(cellRect.center());
  QToolTip::showText(at, cell(pane, 0, 0, Qt::ToolTipRole), pane->table()->viewport());
  QWidget* tip = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "qtooltip_label" && w->isVisible()) tip = w;
  ASSERT_NE(tip, nullptr);
  const QRect screen = tip->screen()->availableGeometry();
  EXPECT_TRUE(screen.contains(tip->geometry())) << tip->width() << " wide on " << screen.width();
  auto* label = qobject_cast<QLabel*>(tip);
  ASSERT_NE(label, nullptr);
  EXPECT_GT(label->heightForWidth(label->width()), label->fontMetrics().height() * 2);  // on several lines
  QToolTip::hideText();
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

// A row, Send, then the row again within the double-click time: no double
// click (the file would open as a folder), the row is chosen again. Two
// clicks on the row alone still open it.
TEST_F(FileManagerPageTest, AClickOnAnotherControlBetweenTwoOnARowOpensNothing) {
  remoteListing("/r", {entry("big.bin", 4, 10 * 1024 * 1024)});
  localListing = listing(0, "/l", {});
  page->model().localController.openDirectory("/l");
  settle();
  FileManagerView* pane = page->remotePane();
  const size_t reads = core.argsOf("session_read_remote_dir").size();
  clickRow(pane, 0);
  QTest::mouseClick(pane->transferButton(), Qt::LeftButton);
  clock.advance(100);
  clickRow(pane, 0);
  settle();
  EXPECT_EQ(core.argsOf("session_read_remote_dir").size(), reads);
  EXPECT_EQ(selectedNames(page->model().remoteController), QStringList{"big.bin"});
  clock.advance(100);
  clickRow(pane, 0);
  settle();
  ASSERT_EQ(core.argsOf("session_read_remote_dir").size(), reads + 1);
  EXPECT_EQ(core.argsOf("session_read_remote_dir").back().value(1).toString(), "/r/big.bin");
}

// A card shows as much of the source path as fits and always its end: the
// file's own name.
TEST_F(FileManagerPageTest, AJobCardKeepsTheEndOfItsPathInView) {
  const QString deep = "/tmp/two-screens.lFzWxb/peer/docs/" + QString("d/").repeated(1500);
  for (const QString& path : {QString("/tmp/two-screens.lFzWxb/peer/docs/peerfile.bin"), deep + "last.bin"}) {
    SCOPED_TRACE(path.left(60).toStdString());
    page->model().jobController.jobTable.clear();
    const QJsonObject job{{"id", 7}, {"remote", path}, {"to", "/l/x"}, {"file_num", 0},
                          {"show_hidden", false}, {"is_remote", true}, {"auto_start", false}};
    dispatch({{"name", "load_last_job"}, {"value", QString::fromUtf8(QJsonDocument(job).toJson(QJsonDocument::Compact))}});
    settle();
    auto* file = page->jobList()->findChild<QLabel*>("jobFile");
    ASSERT_NE(file, nullptr);
    ASSERT_GT(file->width(), 0);
    EXPECT_TRUE(file->text().endsWith(path.section('/', -1))) << file->text().right(40).toStdString();
    EXPECT_TRUE(file->text().startsWith(QChar(0x2026)));
    EXPECT_LE(file->fontMetrics().horizontalAdvance(file->text()), file->width());  // nothing cut by the card
  }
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

TEST_F(FileManagerPageTest, PicturesTellPlatformsAndFileKindsApart) {
  // Mac OS, Linux and Android have their own pictures; any other name shows Windows'.
  const auto image = [](const QString& platform) { return platformPicture(platformPictureOf(platform), 18).toImage(); };
  const QStringList own{"Windows", "Mac OS", "Linux", "Android"};
  for (qsizetype i = 0; i < own.size(); ++i)
    for (qsizetype j = i + 1; j < own.size(); ++j) EXPECT_NE(image(own[i]), image(own[j])) << (own[i] + " " + own[j]).toStdString();
  EXPECT_EQ(image("BeOS"), image("Windows"));

  // The badge waits with a spinner while the side's platform is unknown.
  FileManagerView* pane = page->remotePane();
  EXPECT_FALSE(pane->platformBadge()->findChild<QProgressBar*>("platformSpinner")->isHidden());
  EXPECT_EQ(calls("session_get_platform"), QStringList({"false", "true"}));  // local, remote
  platforms["remote"] = "Linux";
  remoteListing("/r", {entry("f"), entry("d", 0), entry("link", 2), entry("C:", 3)});
  EXPECT_EQ(pane->platformBadge()->property("platform").toString(), "Linux");
  EXPECT_TRUE(pane->platformBadge()->findChild<QProgressBar*>("platformSpinner")->isHidden());
  EXPECT_EQ(pane->platformBadge()->pixmap().toImage(), image("Linux"));

  // Rows (folders first): a drive, a folder and a folder link share nothing with a file.
  const auto icon = [&](int row) {
    return pane->tableModel()->data(pane->tableModel()->index(row, 0), Qt::DecorationRole).value<QIcon>().pixmap(16).toImage();
  };
  ASSERT_EQ(cell(pane, 0), "C:");
  EXPECT_NE(icon(0), icon(1));
  EXPECT_EQ(icon(1), icon(2));  // "d" and "link"
  EXPECT_NE(icon(1), icon(3));
  EXPECT_NE(icon(0), icon(3));
}

TEST_F(FileManagerPageTest, RootMenuOffersTheRootAndAWindowsSidesDrives) {
  page->dialogs().dismissAll();  // the "Connecting..." box
  remoteListing("/r", {});
  FileManagerView* pane = page->remotePane();
  QWidget* bar = pane->breadcrumb();
  QTest::mouseClick(paneButton(pane, "rootMenu"), Qt::LeftButton);
  PopupMenu* menu = openMenu("rootMenu");
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(page->dialogs().tags().isEmpty());  // no loading box off Windows
  ASSERT_EQ(menu->itemCount(), 2);  // "/" and a divider
  EXPECT_EQ(menu->item(1), nullptr);
  EXPECT_EQ(menu->width(), bar->width());
  // Under the breadcrumb; the page is wider than the screen, so pushed left to stay on it.
  const QPoint under = bar->mapToGlobal(QPoint(0, bar->height() + 1));
  const int screenEnd = menu->screen()->availableGeometry().right() + 1;
  EXPECT_EQ(menu->geometry().topLeft(), QPoint(std::min(under.x(), screenEnd - menu->width()), under.y()));
  QTest::mouseClick(menu->item(0), Qt::LeftButton);
  settle();
  EXPECT_EQ(calls("session_read_remote_dir").back(), "/ false");

  // A Windows side lists its drives under "This PC" while "Waiting" shows.
  FileController& c = page->model().remoteController;
  c.options.isWindows = true;
  QTest::mouseClick(paneButton(pane, "rootMenu"), Qt::LeftButton);
  ASSERT_EQ(page->dialogs().tags().size(), 1);
  dispatch({{"name", "file_dir"}, {"value", listing(0, "/", {entry("C:", 3), entry("D:", 3)})}, {"is_local", "false"}});
  settle();
  EXPECT_TRUE(page->dialogs().tags().isEmpty());
  menu = openMenu("rootMenu");
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->itemCount(), 5);  // This PC, divider, C:, D:, divider
  EXPECT_EQ(menu->item(0)->text(), "This PC");
  EXPECT_EQ(menu->item(3)->text(), "D:");
  EXPECT_FALSE(menu->item(3)->icon().isNull());
  EXPECT_EQ(menu->item(4), nullptr);
  QTest::mouseClick(menu->item(3), Qt::LeftButton);
  settle();
  EXPECT_EQ(calls("session_read_remote_dir").back(), "D:\\ false");

  // An unanswered listing leaves the root entry alone, logged.
  LogCapture log;
  QTest::mouseClick(paneButton(pane, "rootMenu"), Qt::LeftButton);
  clock.advance(30001);
  settle();
  EXPECT_TRUE(log.has("buildBread fetchDirectory err=Failed to read dir, timeout"));
  EXPECT_TRUE(page->dialogs().tags().isEmpty());
  menu = openMenu("rootMenu");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->itemCount(), 2);
  menu->close();
}

TEST_F(FileManagerPageTest, BreadcrumbScrollsToItsEndAfterAFolderChangeAndWithTheWheel) {
  QString deep;
  for (int i = 0; i < 30; ++i) deep += "/component" + QString::number(i);
  remoteListing(deep, {});
  QScrollBar* bar = page->remotePane()->breadcrumbScroller()->horizontalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), 0);
  QScrollArea* scroller = page->remotePane()->breadcrumbScroller();
  clock.advance(199);
  EXPECT_EQ(scroller->findChild<QPropertyAnimation*>("breadcrumbSlide"), nullptr);  // not before 200 ms
  clock.advance(1);
  auto* slide = scroller->findChild<QPropertyAnimation*>("breadcrumbSlide");
  ASSERT_NE(slide, nullptr);
  EXPECT_EQ(slide->duration(), 200);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (bar->value()) == (bar->maximum()); }, 60000)) << "bar->value() == bar->maximum()";
  // A wheel notch towards the user moves the crumbs by a quarter of its 120.
  bar->setValue(0);
  QWidget* viewport = page->remotePane()->breadcrumbScroller()->viewport();
  QWheelEvent wheel(QPointF(5, 5), viewport->mapToGlobal(QPointF(5, 5)), {}, QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(viewport, &wheel);
  EXPECT_EQ(bar->value(), 30);
}

// The free part of the bar beside the crumbs opens the path field: a person
// types a folder there.
TEST_F(FileManagerPageTest, ATapBesideTheCrumbsOpensThePathFieldForTyping) {
  page->dialogs().dismissAll();  // the "Connecting..." box
  remoteListing("/home/peer/docs", {});
  FileManagerView* pane = page->remotePane();
  QWidget* bar = pane->breadcrumb();
  const QPoint free(bar->width() - paneButton(pane, "rootMenu")->width() - 10, bar->height() / 2);
  QWidget* hit = bar->childAt(free);
  ASSERT_NE(hit, nullptr);
  EXPECT_NE(hit->objectName(), "crumb") << "the crumbs fill the bar";
  QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(bar, free));
  settle();
  ASSERT_EQ(pane->locationStatus(), FileManagerView::LocationStatus::pathLocation);
  ASSERT_EQ(page->focusWidget(), pane->locationField());
  EXPECT_EQ(pane->locationField()->text(), "/home/peer/docs");
  QPushButton* search = pane->findChild<QPushButton*>("search");
  EXPECT_FALSE(search->isEnabled());
  EXPECT_EQ(search->text(), QString("\u2715"));
  pane->locationField()->selectAll();
  QTest::keyClicks(page->focusWidget(), "/srv/data");
  QTest::keyClick(page->focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_EQ(calls("session_read_remote_dir").back(), "/srv/data false");
}

TEST_F(FileManagerPageTest, TheDisplayStaysAwakeWhileThePageLives) {
  EXPECT_TRUE(wakeLock->held());
  page.reset();
  EXPECT_FALSE(wakeLock->held());
}

TEST_F(FileManagerPageTest, RemembersEachSidesFolderAndHiddenFlagPerPeer) {
  peerOptions = {{"local_dir", "/saved/l"}, {"local_show_hidden", ""}, {"remote_dir", "/saved/r"},
                 {"remote_show_hidden", "Y"}};
  localListing = listing(0, "/saved/l", {});
  dispatch({{"name", "peer_info"}, {"version", "1.5.5"}, {"username", "u"}, {"hostname", "h"},
            {"platform", "Linux"}, {"current_display", "0"}, {"features", "{}"}});
  for (int i = 0; i < 10 && core.argsOf("session_read_remote_dir").empty(); ++i) {
    settle();
    clock.advance(1000);
  }
  settle();
  EXPECT_EQ(calls("session_read_local_dir_sync").value(0), "/saved/l false");
  EXPECT_EQ(calls("session_read_remote_dir"), QStringList({"/saved/r true"}));
  dispatch({{"name", "file_dir"}, {"value", listing(0, "/saved/r", {})}, {"is_local", "false"}});
  settle();
  page->model().remoteController.openDirectory("/elsewhere");
  dispatch({{"name", "file_dir"}, {"value", listing(0, "/elsewhere", {})}, {"is_local", "false"}});
  settle();
  page.reset();
  EXPECT_EQ(calls("session_peer_option"), QStringList({"local_dir /saved/l", "local_show_hidden ",
                                                       "remote_dir /elsewhere", "remote_show_hidden Y"}));
}

TEST_F(FileManagerPageTest, ASideWhereNoFolderOpensTriesOnceMoreThenTheOtherSideGoesOn) {
  // Every local read fails (no listing), as reads do when a reconnect cancels them.
  dispatch({{"name", "peer_info"}, {"version", "1.5.5"}, {"username", "u"}, {"hostname", "h"},
            {"platform", "Linux"}, {"current_display", "0"}, {"features", "{}"}});
  for (int i = 0; i < 10 && core.argsOf("session_read_remote_dir").empty(); ++i) {
    settle();
    clock.advance(1000);
  }
  EXPECT_EQ(calls("session_read_local_dir_sync"), QStringList({" false", " false"}));  // home, once more
  EXPECT_TRUE(page->model().localController.directory.path.isEmpty());
  EXPECT_EQ(calls("session_read_remote_dir"), QStringList({" false"}));  // the peer's home
}

TEST_F(FileManagerPageTest, BackWalksTheHistoryAndClearsTheSelection) {
  for (const char* path : {"/a", "/b", "/c"}) remoteListing(path, {entry("f")});
  FileManagerView* pane = page->remotePane();
  FileController& c = page->model().remoteController;
  EXPECT_EQ(c.history, std::vector<QString>({"", "/a", "/b"}));
  clickRow(pane, 0);
  ASSERT_EQ(selectedNames(c), QStringList({"f"}));
  QTest::mouseClick(paneButton(pane, "back"), Qt::LeftButton);
  EXPECT_TRUE(selectedNames(c).isEmpty());
  EXPECT_EQ(calls("session_read_remote_dir").back(), "/b false");
  dispatch({{"name", "file_dir"}, {"value", listing(0, "/b", {})}, {"is_local", "false"}});
  settle();
  EXPECT_EQ(c.history, std::vector<QString>({"", "/a"}));  // going back adds nothing
  QTest::mouseClick(paneButton(pane, "back"), Qt::LeftButton);
  EXPECT_EQ(calls("session_read_remote_dir").back(), "/a false");
  dispatch({{"name", "file_dir"}, {"value", listing(0, "/a", {})}, {"is_local", "false"}});
  settle();
  // The empty entry (before the first folder) ends the walk.
  const size_t reads = core.argsOf("session_read_remote_dir").size();
  QTest::mouseClick(paneButton(pane, "back"), Qt::LeftButton);
  QTest::mouseClick(paneButton(pane, "back"), Qt::LeftButton);
  EXPECT_EQ(core.argsOf("session_read_remote_dir").size(), reads);
  EXPECT_EQ(c.directory.path, "/a");
}

TEST_F(FileManagerPageTest, LastRunsJobComesBackPausedAndResumes) {
  const QJsonObject job{{"id", 7}, {"remote", "/r/big.iso"}, {"to", "/l/big.iso"}, {"file_num", 0},
                        {"show_hidden", false}, {"is_remote", true}, {"auto_start", false}};
  dispatch({{"name", "load_last_job"},
            {"value", QString::fromUtf8(QJsonDocument(job).toJson(QJsonDocument::Compact))}});
  settle();
  ASSERT_EQ(page->model().jobController.jobTable.size(), 1u);
  EXPECT_TRUE(page->jobList()->findChild<QLabel*>("jobFile")->toolTip().contains("/r/big.iso"));
  const int id = page->model().jobController.jobTable[0].id;
  EXPECT_EQ(calls("session_add_job"), QStringList({QString::number(id) + " /r/big.iso /l/big.iso 0 false true"}));
  auto* resume = page->jobList()->findChild<QPushButton*>("jobResume");
  ASSERT_NE(resume, nullptr);
  QTest::mouseClick(resume, Qt::LeftButton);
  settle();
  EXPECT_EQ(calls("session_resume_job"), QStringList({QString::number(id) + " true"}));
  EXPECT_EQ(page->jobList()->findChild<QPushButton*>("jobResume"), nullptr);
}

TEST_F(FileManagerPageTest, UploadingAFolderRecreatesItsEmptyFolders) {
  remoteListing("/r", {});
  localListing = listing(0, "/l", {entry("d", 0), entry("f.txt")});
  page->model().localController.openDirectory("/l");
  settle();
  emptyDirs = QString::fromUtf8(QJsonDocument(QJsonArray{
      QJsonDocument::fromJson(listing(0, "/l/d/e1", {}).toUtf8()).object(),
      QJsonDocument::fromJson(listing(0, "/l/d/sub/e2", {}).toUtf8()).object()}).toJson(QJsonDocument::Compact));
  FileManagerView* pane = page->localPane();
  ASSERT_EQ(cell(pane, 0), "d");
  clickRow(pane, 0);
  QTest::mouseClick(pane->transferButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(calls("session_send_files").size(), 1);
  EXPECT_TRUE(calls("session_send_files")[0].contains(" /l/d /r/d "));
  EXPECT_EQ(calls("session_read_local_empty_dirs_recursive_sync"), QStringList({"/l/d false"}));
  QStringList made;
  for (const QString& call : calls("session_create_dir")) made << call.section(' ', 1);
  EXPECT_EQ(made, QStringList({"/r/d/e1 true", "/r/d/sub/e2 true"}));
}

TEST_F(FileManagerPageTest, CreateFolderChecksTheNameBeforeAsking) {
  remoteListing("/r", {});
  page->dialogs().dismissAll();  // the "Connecting..." box
  FileController& c = page->model().remoteController;
  struct Case {
    bool windows;
    QString name;
    QString error;    // shown in the dialog, which then stays
    QString created;  // the folder asked for, when the dialog closes
  };
  const Case cases[] = {
      {false, "", "", ""},
      {false, "a/b", "Invalid folder name", ""},
      {true, "a:b", "Invalid folder name", ""},
      {false, "a:b", "", "/r/a:b"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name.toStdString() + (k.windows ? " on Windows" : ""));
    c.options.isWindows = k.windows;
    const size_t before = core.argsOf("session_create_dir").size();
    QTest::mouseClick(paneButton(page->remotePane(), "createFolder"), Qt::LeftButton);
    ASSERT_EQ(page->dialogs().tags().size(), 1);
    QWidget* dialog = page->dialogs().view(page->dialogs().tags()[0]);
    auto* field = dialog->findChild<DialogTextField*>("folderName");
    ASSERT_NE(field, nullptr);
    settle();
    ASSERT_EQ(page->focusWidget(), field->edit());  // typing goes to the name at once
    QTest::keyClicks(page->focusWidget(), k.name);
    QTest::keyClick(page->focusWidget(), Qt::Key_Return);
    settle();
    if (k.created.isEmpty()) {
      EXPECT_EQ(page->dialogs().tags().size(), 1);
      EXPECT_EQ(field->errorText(), k.error);
      EXPECT_EQ(core.argsOf("session_create_dir").size(), before);
      if (!k.error.isEmpty()) {
        QTest::keyClick(field->edit(), Qt::Key_X);
        EXPECT_TRUE(field->errorText().isEmpty());  // gone at the next change
      }
      QTest::keyClick(field->edit(), Qt::Key_Escape);
      settle();
      EXPECT_TRUE(page->dialogs().tags().isEmpty());
    } else {
      EXPECT_TRUE(page->dialogs().tags().isEmpty());
      ASSERT_EQ(core.argsOf("session_create_dir").size(), before + 1);
      EXPECT_EQ(calls("session_create_dir").back().section(' ', 1), k.created + " true");
    }
  }
}

TEST_F(FileManagerPageTest, PageKeysGoToTheLastVisibleRowThenByAPage) {
  QJsonArray many;
  for (int i = 0; i < 100; ++i) many.append(entry(QString("f%1").arg(i, 3, 10, QChar('0'))));
  remoteListing("/r", many);
  FileManagerView* pane = page->remotePane();
  FileController& c = page->model().remoteController;
  QTableView* table = pane->table();
  QScrollBar* bar = table->verticalScrollBar();
  const int visible = table->viewport()->height() / kFileRowHeight;  // fully shown rows
  ASSERT_GT(visible, 2);
  const auto cursor = [&] { return c.selectedItems.items.back()->name.mid(1).toInt(); };
  table->setFocus();
  QTest::keyClick(table, Qt::Key_PageDown);
  EXPECT_EQ(cursor(), visible - 1);
  EXPECT_EQ(bar->value(), 0);
  QTest::keyClick(table, Qt::Key_PageDown);
  EXPECT_EQ(cursor(), 2 * visible - 2);  // one page: the rows shown minus one
  EXPECT_EQ(bar->value(), (2 * visible - 1) * kFileRowHeight - table->viewport()->height());
  QTest::keyClick(table, Qt::Key_PageUp, Qt::ShiftModifier);
  EXPECT_EQ(cursor(), bar->value() / kFileRowHeight + (bar->value() % kFileRowHeight ? 1 : 0));
  EXPECT_EQ(c.selectedItems.items.front()->name, QString("f%1").arg(2 * visible - 2, 3, 10, QChar('0')));
  EXPECT_EQ(static_cast<int>(c.selectedItems.items.size()), 2 * visible - 2 - cursor() + 1);
  QTest::keyClick(table, Qt::Key_End);
  QTest::keyClick(table, Qt::Key_PageDown);
  EXPECT_EQ(cursor(), 99);  // stops at the end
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
  // The window hides when its last tab closes; a new transfer shows it again.
  window->hide();
  hostWindow.calls.clear();
  w->handleMethod("new_file_transfer", arg("p1"), 0);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(hostWindow.calls, QStringList({"0 show {id=2}"}));
  EXPECT_EQ(w->tabs().length(), 2);
  EXPECT_EQ(w->tabs().tabs()[w->tabs().selected()].key, "p1");
  EXPECT_EQ(core.argsOf("session_add_sync").size(), 2u);  // no second session for p1
}

// The window's start restores its frame before it shows; the page moves no
// window a person may already have taken by its title.
TEST_F(FileManagerTabPageTest, ThePageLeavesTheWindowWhereItIs) {
  hostWindow.screenList = {{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)}};
  core.answer = [](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "get_local_ux_option" && args.value(0) == "wm_FileTransfer")
      return R"({"width":700,"height":500,"offsetWidth":100,"offsetHeight":50})";
    return {};
  };
  window->setGeometry(QRect(300, 200, 800, 600));
  auto w = make();
  clock.advance(0);
  EXPECT_EQ(window->geometry(), QRect(300, 200, 800, 600));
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
