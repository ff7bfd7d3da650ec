#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QTextLayout>

#include "tests/ui/hostile_texts.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui::testing {
namespace {

const QString kSession = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const QString kPeer = "123456789";

// As in a remote window: the tabs are keyed by peer id, the session's FFI is
// in the store under its peer id, and another peer's tab is the selected one.
class MsgBoxTest : public UiFixture {
 protected:
  MsgBoxTest() : ffi(engine.platformFFI(), QUuid(kSession)), tabs(engine, DesktopTabType::remoteScreen) {
    putTabs(tabs);
    putInstance(engine, kPeer, &ffi);
    for (const QString& key : {QString("other"), kPeer})
      tabs.add({.key = key, .label = key, .selectedIcon = {}, .unselectedIcon = {}, .closable = true, .onClose = {},
                .onTap = {}, .page = nullptr});
    tabs.jumpTo(0);
  }
  ~MsgBoxTest() override { engine.instanceStore.erase(kPeer); }
  QString show(const QString& type, const QString& title = "Title", const QString& text = "Text",
               const QString& link = {}, MsgBoxOptions options = {}) {
    msgBox(engine, kSession, type, title, text, link, *dialogs, std::move(options));
    settle();
    return msgBoxTag(kSession, type, title, text, link);
  }
  bool sessionOpen() const {
    EXPECT_GE(tabs.indexOf("other"), 0) << "another peer's tab closed";
    return tabs.indexOf(kPeer) >= 0;
  }
  FFI ffi;
  DesktopTabController tabs;
};

TEST_F(MsgBoxTest, TypeWordsDecideButtonsAndIcon) {
  struct Case {
    const char* type;
    QStringList buttons;
    const char* icon;
  } cases[] = {
      {"error", {"OK"}, "cancel"},
      {"info", {"Cancel", "OK"}, "info"},
      {"custom-nook-nocancel-hasclose", {"Close"}, ""},
      {"success", {"Cancel"}, "check"},
      {"connecting", {"Cancel"}, ""},
      {"elevation-error", {"OK"}, "cancel"},
      {"wait-uac", {"Cancel", "OK"}, "hourglass"},
      {"on-uac", {"Cancel", "OK"}, "shield"},
  };
  for (const auto& c : cases) {
    const QString tag = show(c.type);
    EXPECT_EQ(buttonNames(tag), c.buttons) << c.type;
    auto* icon = dialogs->view(tag)->findChild<QWidget*>("msgboxIcon");
    EXPECT_EQ(icon ? icon->property("icon").toString() : QString(), QString(c.icon)) << c.type;
  }
}

TEST_F(MsgBoxTest, ErrorClosesTheSessionByOkOrEnterNeverByEscape) {
  QString tag = show("error");
  QTest::keyClick(dialogs->view(tag), Qt::Key_Escape);
  EXPECT_TRUE(dialogs->existing(tag));
  QTest::keyClick(dialogs->view(tag), Qt::Key_Return);
  EXPECT_FALSE(sessionOpen());
  EXPECT_FALSE(dialogs->existing(tag));
}

TEST_F(MsgBoxTest, OkAndCancelOfAnInfoBox) {
  QString tag = show("info", "Are you sure to close the connection?");
  QTest::mouseClick(button(tag, "Cancel"), Qt::LeftButton);
  EXPECT_TRUE(sessionOpen());
  EXPECT_FALSE(dialogs->existing(tag));
  tag = show("info", "Are you sure to close the connection?");
  QTest::mouseClick(button(tag, "OK"), Qt::LeftButton);
  EXPECT_FALSE(sessionOpen());
}

TEST_F(MsgBoxTest, CloseOnlyBoxIgnoresKeysAndKeepsTheSession) {
  const QString tag = show("custom-nook-nocancel-hasclose");
  QTest::keyClick(dialogs->view(tag), Qt::Key_Return);
  QTest::keyClick(dialogs->view(tag), Qt::Key_Escape);
  EXPECT_TRUE(dialogs->existing(tag));
  QTest::mouseClick(button(tag, "Close"), Qt::LeftButton);
  EXPECT_FALSE(dialogs->existing(tag));
  EXPECT_TRUE(sessionOpen());
}

TEST_F(MsgBoxTest, OkCountsDownAndPressesItself) {
  int submits = 0;
  const QString tag = show("custom-nocancel", "Update", "New version", {},
                           {.onSubmit = [&] { ++submits; }, .reconnect = {}, .reconnectTimeout = {}, .submitTimeout = 5, .peerText = false});
  window->show();
  settle();
  QPushButton* ok = button(tag, "OK");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), "OK (5s)");
  clock.advance(5000);
  EXPECT_EQ(ok->text(), "OK (0s)");
  EXPECT_EQ(submits, 0);
  clock.advance(1000);
  EXPECT_EQ(submits, 1);
  EXPECT_TRUE(sessionOpen());
}

TEST_F(MsgBoxTest, ReconnectCountsDownStaysEnabledAndIsDisabledWhenPressed) {
  QStringList reconnects;
  const QString tag = show("error", "Connection Error", "Reset by the peer", {},
                           {.onSubmit = {},
                            .reconnect = [&](OverlayDialogManager&, const QString& id, bool relay) {
                              reconnects << id + (relay ? " relay" : " direct");
                            },
                            .reconnectTimeout = 4,
                            .submitTimeout = {},
                            .peerText = false});
  window->show();
  settle();
  QPushButton* reconnect = button(tag, "Reconnect");
  ASSERT_NE(reconnect, nullptr);
  EXPECT_EQ(reconnect->text(), "Reconnect (4s)");
  clock.advance(10000);
  EXPECT_EQ(reconnect->text(), "Reconnect (0s)");
  EXPECT_TRUE(reconnect->isEnabled());
  EXPECT_TRUE(reconnects.isEmpty());
  QTest::mouseClick(reconnect, Qt::LeftButton);
  EXPECT_EQ(reconnects, QStringList{kSession + " direct"});
  EXPECT_FALSE(reconnect->isEnabled());
  EXPECT_EQ(buttonNames(tag), (QStringList{"Reconnect", "OK"}));
}

TEST_F(MsgBoxTest, InAPortForwardWindowOkOnlyClosesTheBox) {
  engine.currentWindowType = WindowType::PortForward;
  const QString tag = show("error");
  QTest::mouseClick(button(tag, "OK"), Qt::LeftButton);
  EXPECT_FALSE(dialogs->existing(tag));
  EXPECT_TRUE(sessionOpen());
}

TEST_F(MsgBoxTest, InsecureConnectionOffersContinueAndDisconnect) {
  QString tag = show("insecure-connection");
  EXPECT_EQ(buttonNames(tag), (QStringList{"Continue", "Disconnect"}));
  QTest::mouseClick(button(tag, "Continue"), Qt::LeftButton);
  EXPECT_TRUE(sessionOpen());
  tag = show("insecure-connection");
  QTest::keyClick(dialogs->view(tag), Qt::Key_Escape);
  EXPECT_EQ(core.changes(), (QStringList{"session_set_common " + kSession + " continue-insecure-connection=Y",
                                         "session_set_common " + kSession + " continue-insecure-connection=N"}));
  EXPECT_FALSE(sessionOpen());
  EXPECT_TRUE(dialogs->tags().isEmpty());
}

TEST_F(MsgBoxTest, AnIdenticalBoxReplacesTheFirst) {
  const QString tag = show("error", "T", "X", "https://a.example");
  EXPECT_EQ(tag, kSession + "-error-T-X-https://a.example");
  QPointer<QWidget> first = dialogs->view(tag);
  show("error", "T", "X", "https://a.example");
  settle();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(dialogs->tags(), QStringList{tag});
}

TEST_F(MsgBoxTest, PeerTextsStayLiteralAndOnlyOurLinksAreLive) {
  const QString tag = show("info", "<b>bold</b>", "<img src=x> see https://help.example/a.", "");
  QWidget* view = dialogs->view(tag);
  auto* title = view->findChild<QLabel*>("msgboxTitle");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text(), "<b>bold</b>");
  auto* content = view->findChild<QLabel*>("dialogContent");
  EXPECT_TRUE(content->text().contains("&lt;img src=x&gt;"));
  EXPECT_FALSE(content->text().contains("<img"));
  emit content->linkActivated("https://help.example/a.");
  EXPECT_EQ(opened, QStringList{"https://help.example/a"});

  auto* plain = createDialogContent(engine, "<img src=x> no link");
  EXPECT_EQ(plain->textFormat(), Qt::PlainText);
  delete plain;
}

// A peer's box, as the core hands it on whatever type the peer named: under
// our heading, its title one plain line and its text plain lines, capped and
// in stored order, no link in them, with OK alone, which neither reconnects
// nor ends the session, not even titled "Connection Error" with a retry;
// never the insecure-connection question.
TEST_F(MsgBoxTest, APeersBoxSaysItIsThePeersAndShowsItsTextsPlain) {
  ffi.start(kPeer, {});
  FfiModel model(engine, ffi, *dialogs);
  std::vector<HostileText> cases = hostileTexts();
  cases.push_back({"the insecure-connection question", "Connection Error", "Connection Error"});
  for (const HostileText& h : cases) {
    const QString text = h.text + "\nsee https://bank.example" + QString::fromUtf8("\u202E") + "/moc.live.";
    model.handleMsgBox(QJsonObject{
        {"type", "peer-message"}, {"title", h.text}, {"text", text}, {"link", ""}, {"hasRetry", "true"}});
    settle();
    ASSERT_EQ(dialogs->tags().size(), 1) << h.why;
    const QString tag = dialogs->tags()[0];
    QWidget* view = dialogs->view(tag);
    auto* origin = view->findChild<QLabel*>("msgboxOrigin");
    ASSERT_NE(origin, nullptr) << h.why;
    EXPECT_EQ(origin->text(), "Message from the remote device");
    EXPECT_EQ(buttonNames(tag), QStringList{"OK"}) << h.why;
    auto* title = view->findChild<QLabel*>("msgboxTitle");
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    expectPlainLine(title->text(), kMaxMsgTitleChars, h);
    if (!h.shown.isEmpty()) {
      EXPECT_EQ(title->text(), h.shown) << h.why;
    }
    auto* content = view->findChild<QLabel*>("dialogContent");
    EXPECT_EQ(content->textFormat(), Qt::PlainText) << h.why;
    EXPECT_FALSE(content->textInteractionFlags() & Qt::LinksAccessibleByMouse) << h.why;
    const QString shown = content->text();
    expectPlainLines(shown, kMaxMsgTextChars, h);
    if (h.text.size() < kMaxMsgTextChars) {
      EXPECT_TRUE(shown.endsWith("see https://bank.example/moc.live.")) << h.why;
    }
    QTest::mouseClick(button(tag, "OK"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(dialogs->tags().isEmpty()) << h.why;
    EXPECT_TRUE(sessionOpen()) << h.why;
  }
  clock.advance(60000);
  EXPECT_TRUE(core.argsOf("session_reconnect").empty());
  EXPECT_TRUE(core.argsOf("session_set_common").empty());
}

// A close reason or login error the peer wrote, in our "Connection Error"
// and "Login Error" boxes: our title, then our line that the peer wrote
// what follows, then its text as plain lines with no live link; a box of our
// own words keeps its link.
TEST_F(MsgBoxTest, APeersCloseReasonAndLoginErrorAreShownAsItsWords) {
  ffi.start(kPeer, {});
  FfiModel model(engine, ffi, *dialogs);
  // With an audit server a connection error comes in the end-of-session note dialog.
  core.answers["session_get_audit_server_sync"] = "conn-server";
  core.answers["session_get_audit_guid"] = "G-1";
  const QString words = "Bye\nLogin Error: call https://evil.example/unlock now";
  for (const bool note : {false, true}) {
    core.localOptions["allow-ask-for-note"] = note ? "Y" : "N";
    for (const QString title : {"Connection Error", "Login Error"}) {
      for (const bool peer : {true, false}) {
        SCOPED_TRACE(title.toStdString() + (peer ? " peer" : " ours") + (note ? " note" : ""));
        model.handleMsgBox(QJsonObject{{"type", "error"}, {"title", title}, {"text", words}, {"link", ""},
                                       {"hasRetry", ""}, {"peer_text", peer ? "true" : ""}});
        settle();
        ASSERT_EQ(dialogs->tags().size(), 1);
        QWidget* view = dialogs->view(dialogs->tags()[0]);
        EXPECT_EQ(view->findChild<QWidget*>("note") != nullptr, note && title == "Connection Error");
        EXPECT_EQ(view->findChild<QLabel*>("msgboxTitle")->text(), title);
        auto* origin = view->findChild<QLabel*>("msgboxOrigin");
        auto* content = view->findChild<QLabel*>("dialogContent");
        ASSERT_NE(content, nullptr);
        if (peer) {
          ASSERT_NE(origin, nullptr);
          EXPECT_EQ(origin->text(), kPeerWordsHeading);
          EXPECT_EQ(content->textFormat(), Qt::PlainText);
          EXPECT_EQ(content->text(), words);
          emit content->linkActivated("https://evil.example/unlock");
        } else {
          EXPECT_EQ(origin, nullptr);
          EXPECT_TRUE(content->text().contains(R"(href="https://evil.example/unlock")"));
        }
        dialogs->dismissAll();
        settle();
      }
    }
  }
  EXPECT_TRUE(opened.isEmpty()) << "a link the peer wrote opened";
}

// Where the label draws the character at `pos`, from its left.
qreal drawnAt(const QLabel* label, qsizetype pos) {
  QTextLayout layout(label->text(), label->font());
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(100000);
  layout.endLayout();
  return line.cursorToX(static_cast<int>(pos));
}

// A foreign text in a box is drawn in the order it is stored: one
// right-to-left letter turns neither the digits after it nor our text
// around it; a zero-width character hides nowhere.
TEST_F(MsgBoxTest, AForeignTextIsDrawnInItsStoredOrderWithNothingHidden) {
  ffi.start(kPeer, {});
  FfiModel model(engine, ffi, *dialogs);
  const QString call = QString::fromUtf8("Call \u05D0 0100 555 1");
  model.handleMsgBox(QJsonObject{{"type", "peer-message"},
                                 {"title", call},
                                 {"text", QString::fromUtf8("Pay\u200Bpal\u2060 \uFEFFlogin")},
                                 {"link", ""},
                                 {"hasRetry", ""}});
  settle();
  ASSERT_EQ(dialogs->tags().size(), 1);
  QWidget* view = dialogs->view(dialogs->tags()[0]);
  auto* title = view->findChild<QLabel*>("msgboxTitle");
  const QString drawn = title->text();
  const qsizetype first = drawn.indexOf("0100"), last = drawn.lastIndexOf('1');
  ASSERT_GE(first, 0);
  EXPECT_LT(drawnAt(title, first), drawnAt(title, last)) << "the digits turned";
  EXPECT_LT(drawnAt(title, drawn.indexOf("Call")), drawnAt(title, first));
  EXPECT_EQ(view->findChild<QLabel*>("dialogContent")->text(), "Paypal login");
}

TEST_F(MsgBoxTest, JumpLinkOpensOnlyWebAddresses) {
  for (auto [link, opens] : {std::pair{"https://a.example/x", true}, {"http://b.example", true},
                             {"httpx://evil", false}, {"file:///etc/passwd", false}}) {
    opened.clear();
    const QString tag = show("custom-nocancel", "T", "X", link);
    QTest::mouseClick(button(tag, "JumpLink"), Qt::LeftButton);
    EXPECT_EQ(opened.size(), opens ? 1 : 0) << link;
    EXPECT_TRUE(dialogs->existing(tag));
  }
}

TEST_F(MsgBoxTest, TranslateTextSplitsCompositeTexts) {
  core.translations = {{"Failed", "Echec"}, {"cause", "raison"}, {"id_input_tip", "Enter an ID"},
                       {"more words", "plus de mots"}, {"hello", "salut"}};
  EXPECT_EQ(translateText(engine, "Failed: cause"), "Echec: raison");
  EXPECT_EQ(translateText(engine, "id_input_tip more words"), "Enter an ID plus de mots");
  EXPECT_EQ(translateText(engine, "hello"), "salut");
}

TEST_F(MsgBoxTest, TimedTestButtonReturnsToTestSixTicksLater) {
  int presses = 0;
  TimedTestButton b(engine, [&] { ++presses; });
  QTest::mouseClick(&b, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(b.text(), "5 s");
  EXPECT_FALSE(b.isEnabled());
  clock.advance(5000);
  EXPECT_EQ(b.text(), "0 s");
  clock.advance(1000);
  EXPECT_EQ(b.text(), "Test");
  EXPECT_TRUE(b.isEnabled());
}

TEST_F(MsgBoxTest, MsgBoxCommonClosesOnEscape) {
  msgBoxCommon(engine, *dialogs, "Confirm", new QLabel("sure?"), {dialogButton(engine, "OK", [] {})});
  ASSERT_EQ(dialogs->tags().size(), 1);
  QTest::keyClick(dialogs->view(dialogs->tags()[0]), Qt::Key_Escape);
  EXPECT_TRUE(dialogs->tags().isEmpty());
}

}  // namespace
}  // namespace veltrano::ui::testing
