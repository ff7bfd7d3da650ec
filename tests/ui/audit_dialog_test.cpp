// The end-of-session note against the web API fake: when it is asked, what
// the upload sends, the empty note, the field's limits and keys, and a
// server that never answers.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "tests/ui/gui_wait.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "tests/ui/kmrs_http_route.hpp"

namespace veltrano::ui::testing {
namespace {

// Drives the end-of-session note dialogs as a user would and checks what leaves the program:
// requests recorded by a fake web API server, and calls recorded by the fake core. The constructor
// seeds options and answers under which closing asks for a note, and each test then changes only
// what it examines. A test opens a dialog with `session()`, reaches it through `top()` and
// `note()`, and presses a button or key. Uploads travel over HTTP, so tests wait for them with
// `guiUntil`, while the upload timeout runs on the fixture's clock and passes only when a test
// advances it.
class AuditTest : public UiFixture {
 protected:
  AuditTest() {
    auto s = marivolte::testing::FakeWebApiServer::start();
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
    putTabs(tabs);
    tabs.add({.key = "peer1", .label = "peer1", .selectedIcon = {}, .unselectedIcon = {}, .closable = true,
              .onClose = {}, .onTap = {}, .page = nullptr});
    core.localOptions["allow-ask-for-note"] = "Y";
    core.localOptions["access_token"] = "tok";
    core.localOptions["enable-ux-http-on-core"] = "N";
    core.answers["session_get_audit_server_sync"] = "conn-server";
    core.answers["session_get_audit_guid"] = "G-1";
    core.answers["will_session_close_close_session"] = true;
    // The address exists only once the fake server has started, so the start comes first.
    core.answers["main_get_api_server"] = QString::fromStdString(server->base_url());
    core.answers["main_get_proxy_status"] = false;
    window->show();
  }
  // Each call builds a fresh session, so a callback set on one does not carry over to the next.
  // The route is passed by pointer and stays owned by the fixture.
  AuditSession session() { return {engine, *dialogs, QByteArray("session-id-bytes"), "peer1", &route}; }
  // Settles first so that a dialog just opened or closed is counted, then returns the latest one,
  // or null when none is open.
  QWidget* top() {
    settle();
    return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back());
  }
  // Needs an open dialog, since the result of `top()` is used unchecked.
  NoteEdit* note() { return top()->findChild<NoteEdit*>("note"); }
  std::unique_ptr<marivolte::testing::FakeWebApiServer> server;
  KmrsHttpRoute route;
  DesktopTabController tabs{engine, DesktopTabType::remoteScreen};
};

TEST_F(AuditTest, ClosingAsksForTheNoteAndOkUploadsIt) {
  clientClose(session());
  ASSERT_NE(top(), nullptr);
  ASSERT_NE(note(), nullptr);
  QTest::keyClicks(note(), "line one");
  QTest::keyClick(note(), Qt::Key_Return);  // a new line, no submit
  QTest::keyClicks(note(), "<img src=x>");
  EXPECT_EQ(note()->toPlainText(), "line one\n<img src=x>");
  EXPECT_EQ(dialogs->tags().size(), 1);
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);
  // The tab goes only after the server's reply, so this waits on the condition instead of settling
  // once.
  ASSERT_TRUE(guiUntil([&] { return tabs.length() == 0; }));
  const auto seen = server->requests("/api/audit");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  // In this raw string `\n` is a backslash and an n: the typed line break must arrive
  // JSON-escaped, and the angle brackets unchanged.
  EXPECT_EQ(seen[0].body, R"({"guid":"G-1","note":"line one\n<img src=x>"})");
  EXPECT_EQ(core.localOptions["allow-ask-for-note"], "Y");
}

TEST_F(AuditTest, AnEmptyNoteUploadsNothingAndTheTickStoresTheChoice) {
  clientClose(session());
  ASSERT_NE(top(), nullptr);
  top()->findChild<QCheckBox*>("askAgain")->setChecked(false);
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);
  settle();
  EXPECT_EQ(tabs.length(), 0);
  EXPECT_EQ(server->count("/api/audit"), 0u);
  EXPECT_TRUE(core.changes().contains("main_set_local_option allow-ask-for-note="));  // off, as "allow-" options store it
  EXPECT_FALSE(allowAskForNoteAtEndOfConnection(session(), true));
}

TEST_F(AuditTest, NoteLimitsEscapeAndWhenNoNoteIsAsked) {
  clientClose(session());
  ASSERT_NE(top(), nullptr);
  // Set in one go rather than typed, so the limit must hold for text that arrives whole: 300
  // characters go in and `kMaxNoteLength` remain.
  note()->setPlainText(QString(300, 'n'));
  EXPECT_EQ(note()->toPlainText().size(), kMaxNoteLength);
  QTest::keyClick(note(), Qt::Key_Escape);  // cancels: the session stays
  settle();
  EXPECT_TRUE(dialogs->tags().isEmpty());
  EXPECT_EQ(tabs.length(), 1);

  // Either answer alone must stop the question: a note already sent, or a close that would not end
  // the session. Each is erased before the next is tried.
  for (auto [key, value] : {std::pair{"session_get_last_audit_note", QVariant("sent")},
                            {"will_session_close_close_session", QVariant(false)}}) {
    core.answers[key] = value;
    EXPECT_FALSE(allowAskForNoteAtEndOfConnection(session(), true)) << key;
    core.answers.erase(key);
  }
  // The loop erased this answer, so it is put back; the empty option is then the only reason no
  // note is asked.
  core.answers["will_session_close_close_session"] = true;
  core.localOptions["allow-ask-for-note"] = "";
  clientClose(session());  // the plain confirmation
  ASSERT_NE(top(), nullptr);
  EXPECT_EQ(top()->findChild<NoteEdit*>(), nullptr);
}

// The relay hints' dialogs offer their reconnects; while the note is being
// saved every button is off and Escape does nothing; then the session
// reconnects and the answer keeps it.
TEST_F(AuditTest, RelayHintsReconnectAfterSavingTheNote) {
  struct Case {
    const char* type;
    QStringList buttons;
  } cases[] = {{"relay-hint", {"OK", "Retry"}}, {"relay-hint2", {"OK", "Retry", "Connect via relay"}},
               {"error", {"OK"}}};
  for (const auto& c : cases) {
    AuditSession s = session();
    s.reconnect = [](bool) {};
    showConnEndAuditDialogCloseCanceled(s, [](bool) {}, c.type, "Connection Error", "Timeout");
    ASSERT_NE(top(), nullptr) << c.type;
    QStringList shown;
    // The names are compared as a list, so the order of the buttons counts as well as their
    // presence.
    for (auto* b : top()->findChildren<QPushButton*>()) shown << b->objectName();
    EXPECT_EQ(shown, c.buttons) << c.type;
    dialogs->dismissAll();
  }
  // With the server silent the save stays in progress, which gives time to check the disabled
  // buttons and Escape.
  server->set_hang(true);
  std::vector<bool> reconnects;
  // Optional, so that "not called yet" differs from "called with false".
  std::optional<bool> cancelled;
  AuditSession s = session();
  s.reconnect = [&](bool forceRelay) { reconnects.push_back(forceRelay); };
  showConnEndAuditDialogCloseCanceled(s, [&](bool c) { cancelled = c; }, "relay-hint2", "Connection Error", "Timeout");
  QTest::keyClicks(note(), "via relay");
  QTest::mouseClick(top()->findChild<QPushButton*>("Connect via relay"), Qt::LeftButton);
  for (auto* b : top()->findChildren<QPushButton*>()) EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  QTest::keyClick(top(), Qt::Key_Escape);
  EXPECT_FALSE(cancelled.has_value());
  // The request must have arrived before the clock moves, or the wait could run out with nothing
  // recorded.
  ASSERT_TRUE(guiUntil([&] { return server->count("/api/audit") == 1; }));
  EXPECT_EQ(server->requests("/api/audit")[0].body, R"({"guid":"G-1","note":"via relay"})");
  clock.advance(kAuditUploadWaitMs);
  settle();
  EXPECT_EQ(cancelled, true);
  // Exactly one reconnect, with the relay forced, as the pressed button asks.
  EXPECT_EQ(reconnects, std::vector<bool>{true});
  EXPECT_TRUE(dialogs->tags().isEmpty());
  server->set_hang(false);
}

// The note during a session: prefilled with the last one, Enter adds a line,
// OK sends it as typed through the core; Cancel and Escape send nothing.
TEST_F(AuditTest, TheSessionNoteDialogSendsTheNoteThroughTheCore) {
  core.answers["session_get_last_audit_note"] = "<b>old</b>";
  for (const char* how : {"Cancel", "Escape"}) {
    showAuditDialog(session());
    ASSERT_NE(note(), nullptr) << how;
    EXPECT_EQ(note()->toPlainText(), "<b>old</b>");
    if (QString(how) == "Escape") QTest::keyClick(note(), Qt::Key_Escape);
    else QTest::mouseClick(top()->findChild<QPushButton*>(how), Qt::LeftButton);
    settle();
    EXPECT_TRUE(dialogs->tags().isEmpty()) << how;
  }
  EXPECT_TRUE(core.argsOf("session_send_note").empty());
  showAuditDialog(session());
  // Puts the typing after the prefilled text, wherever the cursor starts.
  note()->moveCursor(QTextCursor::End);
  QTest::keyClick(note(), Qt::Key_Return);
  QTest::keyClicks(note(), "new");
  EXPECT_EQ(dialogs->tags().size(), 1);  // Enter stayed in the note
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(dialogs->tags().isEmpty());
  ASSERT_EQ(core.argsOf("session_send_note").size(), 1u);
  EXPECT_EQ(core.argsOf("session_send_note")[0], (QVariantList{QByteArray("session-id-bytes"), "<b>old</b>\nnew"}));
  // The note went through the core alone, with no web API request.
  EXPECT_EQ(server->count("/api/audit"), 0u);
}

TEST_F(AuditTest, AServerThatNeverAnswersIsGivenUpAfterSixSeconds) {
  server->set_hang(true);
  clientClose(session());
  ASSERT_NE(top(), nullptr);
  QTest::keyClicks(note(), "n");
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return server->count("/api/audit") == 1; }));
  // Checks both sides of the limit: one millisecond short the tab is still open, and the last
  // millisecond closes it although no reply came.
  clock.advance(kAuditUploadWaitMs - 1);
  EXPECT_EQ(tabs.length(), 1);
  clock.advance(1);
  settle();
  EXPECT_EQ(tabs.length(), 0);
  server->set_hang(false);
}

}  // namespace
}  // namespace veltrano::ui::testing
