// The terminal model over a recording core: input held until "opened",
// output held until the view has a size, replayed output muted, the open
// time-out, event readers, OSC 52 under the session's permission, and the
// consent notice's coordinator.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QJsonObject>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/mobile/pages/terminal_page.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/terminal_model.hpp"
#include "ui/models/terminal_session.hpp"

namespace veltrano::ui::testing {
namespace {

// Drives a TerminalModel with hand-made peer events and checks what reaches the recording core,
// the terminal's lines and the callbacks. Events enter through the session, which hands each to
// the model registered under its terminal_id; typed text leaves as session_send_terminal_input
// calls. Two gates decide the timing: input waits for a successful "opened", output waits for the
// first layout(). Work queued to the event loop shows only after settle(), so a check placed
// before it sees the state from before delivery. The last test needs no fixture and covers the
// clipboard permission and the notice coordinator alone.
class TerminalModelTest : public UiFixture {
 protected:
  TerminalModelTest() {
    session = std::make_unique<TerminalSession>(engine, window.get());
    session->start("123456789", {});
    model = std::make_unique<TerminalModel>(*session, 1);
    session->registerTerminalModel(1, model.get());
  }
  // The model was built from a reference to the session, so it has to go first.
  ~TerminalModelTest() override {
    model.reset();
    session.reset();
  }
  void event(const QJsonObject& e) { session->routeTerminalResponse(e); }
  // Fields in `more` are written over the defaults by key, so a test can add a flag or change a
  // default field.
  void opened(const QJsonObject& more = {}) {
    QJsonObject e{{"type", "opened"}, {"terminal_id", 1}, {"success", true}, {"message", "Terminal opened"}};
    for (auto it = more.begin(); it != more.end(); ++it) e[it.key()] = it.value();
    event(e);
    settle();
    settle();
  }
  void data(const QByteArray& bytes) {
    event({{"type", "data"}, {"terminal_id", 1}, {"data", QString::fromLatin1(bytes.toBase64())}});
  }
  // One entry per call, taken from the third argument (index 2), so tests see both the order of
  // the input and how it was split.
  QStringList sent() {
    QStringList out;
    for (const auto& a : core.argsOf("session_send_terminal_input")) out << a.value(2).toString();
    return out;
  }
  // The first call gives the view its size and so releases held output; tests that check the
  // holding put it off.
  void layout() {
    model->terminal().resize(80, 24, 8, 17);
    settle();
  }
  std::unique_ptr<TerminalSession> session;
  std::unique_ptr<TerminalModel> model;
};

TEST_F(TerminalModelTest, InputBeforeOpenedGoesOutInOrderAfterIt) {
  model->terminal().textInput("l");
  model->terminal().textInput("s");
  model->terminal().textInput("\r");
  EXPECT_TRUE(sent().isEmpty());
  // A failed open must not release the typed text: it stays held for a later success. The failure
  // message is output, so it shows only after layout().
  event({{"type", "opened"}, {"terminal_id", 1}, {"success", false}, {"message", "no shell"}});
  EXPECT_TRUE(sent().isEmpty());
  layout();
  settle();
  EXPECT_EQ(model->terminal().lineText(0), "Failed to open terminal: no shell");
  opened();
  settle();
  EXPECT_EQ(sent(), (QStringList{"l", "s", "\r"}));
  // Once opened, input is passed on directly, which is why no settle() stands before the check.
  model->terminal().textInput("x");
  EXPECT_EQ(sent().back(), "x");
}

// The latched on-screen Ctrl and Alt of a touch front end change one typed
// character and are used up by it; other text passes as typed.
TEST_F(TerminalModelTest, LatchedCtrlAndAltApplyToOneCharacter) {
  opened();
  bool ctrl = false, alt = false;
  int ctrlUsed = 0, altUsed = 0;
  model->ctrlModifierActive = [&] { return ctrl; };
  model->altModifierActive = [&] { return alt; };
  model->onCtrlModifierUsed = [&] { ++ctrlUsed; };
  model->onAltModifierUsed = [&] { ++altUsed; };
  // Ctrl turns "c" (0x63) into its low five bits, 0x03; Alt puts an escape in front; with both,
  // the escape precedes the control character. "ls" is two characters and "\r" has no Ctrl form
  // here, so both pass unchanged and leave the latches unused. The literal "\x1b" "b" is split
  // because the b would otherwise be read as another hex digit.
  struct Case {
    bool ctrl, alt;
    QString typed, sent;
    int ctrlUsed, altUsed;
  } cases[] = {
      {false, false, "c", "c", 0, 0},     {true, false, "c", "\x03", 1, 0}, {false, true, "b", "\x1b" "b", 0, 1},
      {true, true, "c", "\x1b\x03", 1, 1}, {true, true, "ls", "ls", 0, 0},  {true, false, "\r", "\r", 0, 0},
  };
  for (const auto& c : cases) {
    ctrl = c.ctrl;
    alt = c.alt;
    ctrlUsed = altUsed = 0;
    model->terminal().textInput(c.typed);
    EXPECT_EQ(sent().back(), c.sent) << c.typed.toStdString();
    EXPECT_EQ(ctrlUsed, c.ctrlUsed) << c.typed.toStdString();
    EXPECT_EQ(altUsed, c.altUsed) << c.typed.toStdString();
  }
}

// The touch page's Command-V pastes the clipboard while a paste flag is set.
TEST_F(TerminalModelTest, TheTouchPastesOnCommandV) {
  opened();
  int cleared = 0;
  // The callback only counts, so nothing in the test itself resets the paste flag between the key
  // presses.
  TouchTerminalKeys keys(*model, [&] { ++cleared; });
  QGuiApplication::clipboard()->setText("pasted");
  auto key = [&](Qt::Key k, Qt::KeyboardModifiers m, bool repeat = false) {
    return keys.handleTerminalKeyEvent(QKeyEvent(QEvent::KeyPress, k, m, QString(), repeat));
  };
  EXPECT_FALSE(key(Qt::Key_V, Qt::MetaModifier));  // no flag set
  keys.otherPasteShortcutFlag = true;
  EXPECT_FALSE(key(Qt::Key_V, Qt::MetaModifier | Qt::ShiftModifier));
  EXPECT_FALSE(key(Qt::Key_V, Qt::ControlModifier));
  EXPECT_FALSE(key(Qt::Key_C, Qt::MetaModifier));
  EXPECT_TRUE(sent().isEmpty());
  EXPECT_TRUE(key(Qt::Key_V, Qt::MetaModifier));
  EXPECT_TRUE(key(Qt::Key_V, Qt::MetaModifier, true));
  EXPECT_EQ(sent(), (QStringList{"pasted", "pasted"}));
  EXPECT_EQ(cleared, 2);
  QGuiApplication::clipboard()->clear();
  EXPECT_TRUE(key(Qt::Key_V, Qt::MetaModifier));  // handled, nothing to paste
  EXPECT_EQ(sent().size(), 2);
}

TEST_F(TerminalModelTest, HeldInputIsCappedAndLoggedOnce) {
  LogCapture log;
  // Ten pieces make 10000 characters, of which 8000 arrive; the log has one line although 2000
  // were dropped. The sum is taken after twelve more rounds, so input that goes out over several
  // turns is counted in full.
  for (int i = 0; i < 10; ++i) model->terminal().textInput(QString(1000, 'a'));
  opened();
  for (int i = 0; i < 12; ++i) settle();
  EXPECT_EQ(sent().join("").size(), 8000);
  EXPECT_EQ(log.count("dropping more input"), 1);
}

TEST_F(TerminalModelTest, OutputBeforeTheFirstLayoutKeepsItsTail) {
  QByteArray big(10000, 'a');
  big.replace(10000 - 8192, 1, "B");
  data(big);
  EXPECT_EQ(model->bufferedOutputChars(), 8192);
  // 8192 + 5000 is over the limit, so the older piece goes as a whole instead of being trimmed:
  // 5000 stay, and the next 100 make 5100.
  data(QByteArray(5000, 'c'));
  data(QByteArray(100, 'd'));
  EXPECT_EQ(model->bufferedOutputChars(), 5100);

  model = std::make_unique<TerminalModel>(*session, 2);
  session->registerTerminalModel(2, model.get());
  // The data() helper always writes id 1, which would not reach this second model.
  auto d = [&](const QByteArray& b) {
    event({{"type", "data"}, {"terminal_id", 2}, {"data", QString::fromLatin1(b.toBase64())}});
  };
  d(big);
  layout();
  settle();
  EXPECT_TRUE(model->viewReady());
  EXPECT_EQ(model->terminal().lineText(0).left(1), "B");
}

TEST_F(TerminalModelTest, AFloodOfShortLinesKeepsTheLast10000) {
  layout();
  // Each line takes three bytes, so the chunk ends at 65520 bytes with n at 21840. That is a
  // multiple of ten, so the digits run on without a break from chunk to chunk, and the last two
  // lines are 9 and 8.
  QByteArray chunk;
  int n = 0;
  while (chunk.size() < 64 * 1024 - 16) chunk += QByteArray::number(n++ % 10) + "\r\n";
  const QString b64 = QString::fromLatin1(chunk.toBase64());
  qsizetype total = 0;
  // 2 MiB: some 700000 lines, seventy times what is kept.
  for (int i = 0; total < 2 * 1024 * 1024; ++i, total += chunk.size()) {
    event({{"type", "data"}, {"terminal_id", 1}, {"data", b64}});
    if (i % 8 == 7) settle();  // the UI catches up now and then
  }
  settle();
  auto& t = model->terminal();
  EXPECT_EQ(t.scrollbackLines(), static_cast<int>(VeltranoTerminal::kMaxScrollback));
  // The tail: the last line written is the last digit before the cursor line.
  EXPECT_EQ(t.lineText(t.lineCount() - 2), QString::number((n - 1) % 10));
  EXPECT_EQ(t.lineText(t.lineCount() - 3), QString::number((n - 2) % 10));
}

TEST_F(TerminalModelTest, ReplayedOutputAnswersNoQuery) {
  layout();
  opened({{"replay_terminal_output", true}});
  // The query asks for the cursor position. Its answer would reach the shell as typed input, so
  // the replayed one is muted; the same query in the next data event is live and answered.
  data("\x1b[6n");
  settle();
  EXPECT_TRUE(sent().isEmpty());
  data("\x1b[6n");
  settle();
  EXPECT_EQ(sent(), QStringList{"\x1b[1;1R"});
}

TEST_F(TerminalModelTest, AnOpenWithoutAnswerTimesOut) {
  layout();
  model->openTerminal();
  ASSERT_EQ(core.argsOf("session_open_terminal").size(), 1u);
  // mid(1) skips the session id. The core takes rows before columns, the reverse of resize().
  EXPECT_EQ(core.argsOf("session_open_terminal")[0].mid(1), (QVariantList{1, 24, 80}));
  // The manual clock runs timers due at or before the new time, at once and without the event
  // loop. The core's answer is still queued there, so the time-out comes first.
  clock.advance(5000);  // before the queued answer
  settle();
  settle();
  EXPECT_EQ(model->terminal().lineText(0), "Failed to open terminal: Connection timeout");
}

TEST_F(TerminalModelTest, ReadersTolerateTextAndBadValues) {
  EXPECT_EQ(TerminalModel::getTerminalIdFromEvt({{"terminal_id", "3"}}), 3);
  EXPECT_EQ(TerminalModel::getTerminalIdFromEvt({{"terminal_id", "abc"}}), 0);
  EXPECT_EQ(TerminalModel::getTerminalIdFromEvt({{"terminal_id", QJsonArray{}}}), 0);
  EXPECT_EQ(TerminalModel::getTerminalIdFromEvt({}), 0);
  EXPECT_TRUE(TerminalModel::getSuccessFromEvt({{"success", "TRUE"}}));
  EXPECT_FALSE(TerminalModel::getSuccessFromEvt({{"success", 1}}));
  EXPECT_EQ(TerminalModel::getExitCodeFromEvt({{"exit_code", -2}}), -2);
  layout();
  event({{"type", "data"}, {"terminal_id", "abc"}, {"data", "eA=="}});  // id 0: not this model's
  settle();
  EXPECT_EQ(model->terminal().lineText(0), "");
  // An id given as text still finds the model, and data that does not decode is shown as it came.
  event({{"type", "data"}, {"terminal_id", "1"}, {"data", "not base64!"}});
  settle();
  EXPECT_EQ(model->terminal().lineText(0), "not base64!");
}

TEST_F(TerminalModelTest, ResizeReachesThePeerOnlyOnceOpened) {
  layout();
  EXPECT_TRUE(core.argsOf("session_resize_terminal").empty());
  opened();
  model->terminal().resize(100, 30, 8, 17);
  ASSERT_EQ(core.argsOf("session_resize_terminal").size(), 1u);
  EXPECT_EQ(core.argsOf("session_resize_terminal")[0].mid(1), (QVariantList{1, 30, 100}));
  // A reconnect opens again with the current size.
  session->onRow("peer_info", {});
  EXPECT_EQ(core.argsOf("session_open_terminal").back().mid(1), (QVariantList{1, 30, 100}));
}

TEST_F(TerminalModelTest, Osc52FollowsTheStoredDecisionAndThePeersClipboard) {
  struct Case {
    const char* name;
    QString option;
    bool askable, peerClipboard, clipboardOk;
    QStringList written, blocked;
  };
  const std::vector<Case> cases = {
      {"allowed", "Y", true, true, true, {"hi"}, {}},
      {"denied", "N", true, true, true, {}, {}},
      {"undecided", "", true, true, true, {}, {"hi"}},
      {"undecided, nobody to ask", "", false, true, true, {}, {}},
      {"peer clipboard off", "Y", true, false, true, {}, {}},
      {"clipboard fails", "Y", true, true, false, {"hi"}, {"hi"}},
  };
  // One model serves all cases, so the result must follow the option and permission as they are at
  // the time of the write. The callbacks capture this pass's locals by reference and have to be
  // replaced before data arrives.
  for (const auto& c : cases) {
    core.localOptions["allow-terminal-clipboard-write"] = c.option;
    session->model().updatePermission({{"clipboard", c.peerClipboard ? "true" : "false"}}, "123456789");
    QStringList written, blocked;
    model->clipboardWriter = [&](const QString& t) {
      written << t;
      return c.clipboardOk;
    };
    model->onClipboardWriteBlocked = c.askable ? std::function<void(const QString&)>([&](const QString& t) {
      blocked << t;
    })
                                               : nullptr;
    layout();
    // The payload decodes to "hi". When the clipboard fails, the text is in both lists: the write
    // was tried, then reported as blocked.
    data("\x1b]52;c;aGk=\a");
    settle();
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(blocked, c.blocked) << c.name;
  }
}

TEST(TerminalClipboard, PermissionAndCoordinator) {
  using P = TerminalClipboardWritePermission;
  // The arguments are the stored decision, whether someone can be asked, and whether the peer's
  // clipboard is on. The last overrules even "Y"; an unknown text counts as a refusal, not as
  // undecided.
  EXPECT_EQ(terminalClipboardWritePermission("Y", false, false), P::denied);
  EXPECT_EQ(terminalClipboardWritePermission("Y", false, true), P::allowed);
  EXPECT_EQ(terminalClipboardWritePermission("", true, true), P::unconfigured);
  EXPECT_EQ(terminalClipboardWritePermission("", false, true), P::denied);
  EXPECT_EQ(terminalClipboardWritePermission("maybe", true, true), P::denied);
  EXPECT_EQ(toText(P::unconfigured), "TerminalClipboardWritePermission.unconfigured");

  TerminalClipboardNoticeCoordinator c;
  auto yes = [](const TerminalClipboardSource&) { return true; };
  const TerminalClipboardSource a{"p", "p_1", 1}, b{"p", "p_2", 2};
  EXPECT_FALSE(c.recordBlocked(yes, "N", a, "x"));
  auto first = c.recordBlocked(yes, "", a, "one");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->needsConsent);
  // Nothing is returned because a notice is already showing, yet its text and source are replaced.
  EXPECT_FALSE(c.recordBlocked(yes, "Y", b, "two"));  // the notice now acts on the newer write
  ASSERT_TRUE(c.current());
  EXPECT_EQ(c.current()->text, "two");
  EXPECT_TRUE(c.current()->needsConsent);  // carried over while showing
  EXPECT_TRUE(c.currentForSource(b));
  EXPECT_FALSE(c.currentForSource(a));
  // The claim holds the notice fixed until releaseAction(), so the action works on the text the
  // user saw.
  auto claimed = c.claimCurrentAction();
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(c.claimCurrentAction());                 // a double click
  EXPECT_FALSE(c.recordBlocked(yes, "", a, "three"));  // dropped while the action runs
  EXPECT_EQ(c.current()->text, "two");
  c.releaseAction();
  EXPECT_TRUE(c.beginClose());
  c.clear();
  EXPECT_FALSE(c.beginClose());

  QStringList stored;
  // The decision is stored only when the first check passes and the write succeeds; either failure
  // leaves it as it was.
  EXPECT_FALSE(completeTerminalClipboardWrite([] { return false; }, "x", [&] { stored << "Y"; },
                                              [](const QString&) { return true; }));
  EXPECT_FALSE(completeTerminalClipboardWrite([] { return true; }, "x", [&] { stored << "Y"; },
                                              [](const QString&) { return false; }));
  EXPECT_TRUE(stored.isEmpty());
  EXPECT_TRUE(completeTerminalClipboardWrite([] { return true; }, "x", [&] { stored << "Y"; },
                                             [](const QString&) { return true; }));
  EXPECT_EQ(stored, QStringList{"Y"});
}

}  // namespace
}  // namespace veltrano::ui::testing
