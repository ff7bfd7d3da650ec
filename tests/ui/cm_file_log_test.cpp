// The connection manager's file-transfer log, by the window's own models:
// the transfer states and sizes, removed folders, the unread count, the cap
// on entries, the log page and the peer's file names on it.
#include <QJsonDocument>
#include <QLabel>
#include <QListView>

#include "tests/ui/cm_fixture.hpp"
#include "tests/ui/hostile_texts.hpp"
#include "ui/models/cm_file_model.hpp"

namespace veltrano::ui::testing {
namespace {

// The file log, by the window's own models.
class CmFileLogTest : public CmWindowTest {
 protected:
  CmFileLogTest() {
    files = std::make_unique<CmFileModel>(page->server(), [this] { return elapsed; });
    Client c = client(1);
    c.authorized = c.isFileTransfer = true;
    add(c);
    files->updateCurrentClientId(1);
    settle();
  }
  void send(const char* kind, const QJsonObject& o) { files->onFileTransferLog({{kind, text(o)}}); }
  QStringList states() {
    QStringList out;
    for (const auto& l : files->log(1)->entries()) out << l.display();
    return out;
  }
  std::unique_ptr<CmFileModel> files;
  qint64 elapsed = 5000;
};

TEST_F(CmFileLogTest, TransferStatesSizesAndSpeedSamples) {
  send("transfer", {{"connId", 1}, {"id", 1}, {"dataSource", "/x"}, {"totalSize", 100}, {"finishedSize", 150}});
  send("transfer", {{"connId", 1}, {"id", "2"}, {"cancel", true}});
  send("transfer", {{"connId", 1}, {"id", 3}, {"error", "skipped"}});
  send("transfer", {{"connId", 1}, {"id", 4}, {"error", "disk full"}});
  send("transfer", {{"connId", 1}, {"id", "x"}, {"totalSize", 10}, {"finishedSize", 5}, {"transferred", 5}});
  const auto& e = files->log(1)->entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].finishedSize, 100);
  EXPECT_EQ(e[1].id, 2);
  EXPECT_EQ(e[4].id, 0);
  EXPECT_EQ(states(), (QStringList{"Finished", "Skipped", "Skipped", "Error", "Transfer file"}));

  // The first report after a quiet second samples the speed; one within it does not.
  EXPECT_EQ(e[4].speed, 0);  // the 5000 ms sample came with the first report
  elapsed = 6200;
  send("transfer", {{"connId", 1}, {"id", 0}, {"totalSize", 10}, {"finishedSize", 6}, {"transferred", 8000}});
  EXPECT_EQ(files->log(1)->entries()[4].speed, 8000);
  elapsed = 6500;
  send("transfer", {{"connId", 1}, {"id", 0}, {"totalSize", 10}, {"finishedSize", 7}, {"transferred", 9000}});
  EXPECT_EQ(files->log(1)->entries()[4].speed, 8000);

  // A mistyped field or an unknown client changes nothing.
  send("transfer", {{"connId", 1}, {"id", 9}, {"totalSize", "big"}});
  send("transfer", {{"connId", 42}, {"id", 9}});
  EXPECT_EQ(files->log(1)->entries().size(), 5u);
  EXPECT_EQ(files->log(42), nullptr);
}

TEST_F(CmFileLogTest, RemovingAFolderDropsItsEntriesButNotASiblingWithALongerName) {
  for (const char* p : {"/a/x", "/a\\y", "/ab", "/a"}) send("remove", {{"connId", 1}, {"id", 1}, {"path", p}});
  const int before = page->server().clients()[0]->unreadChatMessageCount;
  EXPECT_EQ(before, 4);
  send("remove", {{"connId", 1}, {"id", 2}, {"path", "/a"}, {"dir", true}});
  QStringList names;
  for (const auto& l : files->log(1)->entries()) names << l.fileName;
  EXPECT_EQ(names, (QStringList{"/ab", "/a", "/a"}));
  EXPECT_EQ(page->server().clients()[0]->unreadChatMessageCount, 4 - 2 + 1);

  send("rename", {{"connId", 1}, {"path", "/ab"}, {"newName", "cd"}});
  send("create_dir", {{"connId", 1}, {"id", 3}, {"path", "/n"}});
  EXPECT_EQ(files->log(1)->entries()[3].fileName, "/ab -> cd");
  EXPECT_EQ(files->log(1)->entries()[4].action, CmFileAction::createDir);
}

TEST_F(CmFileLogTest, WithTheSidePageOnTheClientNewEntriesRaiseNoUnreadCount) {
  files->sidePageOpen = [] { return true; };
  send("create_dir", {{"connId", 1}, {"id", 3}, {"path", "/n"}});
  EXPECT_EQ(page->server().clients()[0]->unreadChatMessageCount, 0);
  files->sidePageOpen = [] { return false; };
  send("create_dir", {{"connId", 1}, {"id", 4}, {"path", "/m"}});
  EXPECT_EQ(page->server().clients()[0]->unreadChatMessageCount, 1);
}

TEST_F(CmFileLogTest, AFloodOfEventsKeepsTheNewestTenThousand) {
  for (int i = 0; i < kMaxCmFileLogs + 5; ++i) send("remove", {{"connId", 1}, {"id", i}, {"path", "/f"}});
  ASSERT_EQ(files->log(1)->rowCount(), kMaxCmFileLogs);
  EXPECT_EQ(files->log(1)->entries().front().id, 5);
}

TEST_F(CmFileLogTest, TheLogPageShowsEntriesOrTheEmptyText) {
  FileTransferLogPage view(engine, page->files());
  page->files().updateCurrentClientId(1);
  settle();
  view.show();
  EXPECT_TRUE(view.findChild<QLabel*>("noTransfers")->isVisible());
  EXPECT_EQ(view.findChild<QLabel*>("noTransfers")->text(), "No transfers in progress");
  page->files().onFileTransferLog(
      {{"transfer", text({{"connId", 1}, {"id", 1}, {"isRemote", true}, {"dataSource", "/d/<b>f</b>"},
                          {"totalSize", 2048}, {"finishedSize", 1024}})}});
  settle();
  EXPECT_FALSE(view.findChild<QLabel*>("noTransfers")->isVisible());
  EXPECT_EQ(view.list()->model()->rowCount(), 1);
  EXPECT_EQ(view.rowTexts(0), (QStringList{"Send", "/d/<b>f</b>", "Total 2.00 KB", "Speed 0.00 B/s", "50%"}));
}

// An upload's name is the controlling peer's: in the log it keeps its stored
// order, a line break shows as a mark (the whole path on the entry's line),
// and it is capped; the entry's other lines stay where they are.
TEST_F(CmFileLogTest, HostileFileNamesShowOnTheirLineInStoredOrder) {
  FileTransferLogPage view(engine, page->files());
  page->files().updateCurrentClientId(1);
  settle();
  int row = 0;
  for (const HostileText& h : hostileTexts()) {
    page->files().onFileTransferLog({{"transfer", text({{"connId", 1}, {"id", row + 1}, {"isRemote", true},
                                                        {"dataSource", h.text}, {"totalSize", 10}, {"finishedSize", 5}})}});
    settle();
    const QStringList lines = view.rowTexts(row++);
    ASSERT_EQ(lines.size(), 5) << h.why;
    EXPECT_EQ(lines[0], "Send") << h.why;
    EXPECT_EQ(lines[2], "Total 10.00 B") << h.why;
    expectPlainLine(lines[1], 1024, h);
    // Stored order, each break a mark.
    QString marked;
    for (const char32_t c : h.text.toUcs4()) {
      if (!isBidiFormat(c) && !isDefaultIgnorable(c)) marked += c == '\n' ? QString(QChar(0x23CE)) : QString::fromUcs4(&c, 1);
    }
    if (!h.shown.isEmpty() && !hasBidiOrControl(marked)) {
      EXPECT_EQ(unframed(lines[1]), marked) << h.why;
    }
  }
}

}  // namespace
}  // namespace veltrano::ui::testing
