#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <utility>

#include "shell_fixture.hpp"
#include "ui/common/connect.hpp"
#include "ui/common/url_links.hpp"
#include "tests/ui/support/manual_clock.hpp"

namespace veltrano::ui {
namespace {

TEST(UrlLinks, LinksBecomeConnectionArguments) {
  struct Case {
    QString link;
    std::optional<QStringList> args;
  };
  const QString big = "veltrano://connect/" + QString(4100, QLatin1Char('1'));
  const std::vector<Case> cases = {
      {"veltrano://connection/new/123", QStringList{"--connect", "123"}},
      {"veltrano://123/r", QStringList{"--connect", "123/r"}},
      {"veltrano://connect/123?password=x&request-approval=true", QStringList{"--connect", "123", "--request-approval"}},
      {"veltrano://connect/123?Password=x&relay=1&switch_uuid=u", QStringList{"--connect", "123", "--password", "x", "--switch_uuid", "u", "--relay"}},
      {"veltrano://file-transfer/9?key=k", QStringList{"--file-transfer", "9?key=k"}},
      {"veltrano://connect/..%2F..%2Fx", QStringList{"--connect", "..%2F..%2Fx"}},
      {"veltrano://", QStringList{}},
      {"veltrano:///", QStringList{}},
      {"veltrano://config/abc", std::nullopt},
      {"veltrano://password/abc", std::nullopt},
      {"veltrano://ab/x", std::nullopt},
      {"veltrano://123/other", std::nullopt},
      {"veltrano://connect/", std::nullopt},
      {big, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkTextToCmdArgs(c.link), c.args) << c.link.left(60).toStdString();
  }
}

LinkRequest req(UriLinkType kind, const QString& id, const QString& password = {}, const QString& switchUuid = {},
                const QString& loginMethod = {}, bool relay = false, bool admin = false) {
  LinkRequest r;
  r.kind = kind;
  r.peerId = id;
  r.password = password;
  r.switchUuid = switchUuid;
  r.loginMethod = loginMethod;
  r.forceRelay = relay;
  r.terminalAdmin = admin;
  return r;
}

TEST(UrlLinks, ArgumentScan) {
  struct Case {
    QStringList args;
    std::optional<LinkRequest> want;
  };
  const std::vector<Case> cases = {
      {{"--port-forward", "1", "--rdp", "2"}, req(UriLinkType::rdp, "2")},
      {{"--connect", "5", "--password", "p", "--relay", "--switch_uuid", "s"},
       req(UriLinkType::remoteDesktop, "5", "p", "s", {}, true)},
      {{"--connect", "5", "--password", "p", "--request-approval"},
       req(UriLinkType::remoteDesktop, "5", {}, {}, "request-approval")},
      {{"--terminal-admin", "7"}, req(UriLinkType::terminal, "7", {}, {}, {}, false, true)},
      {{"--password", "p"}, std::nullopt},
      {{"--connect"}, std::nullopt},  // a value flag at the end takes nothing
      {{"--file-transfer", "3", "--password"}, req(UriLinkType::fileTransfer, "3")},
  };
  for (const auto& c : cases) EXPECT_EQ(scanCmdArgs(c.args), c.want) << c.args.join(' ').toStdString();
}

TEST(UrlLinks, PasswordsAreRedactedForTheLog) {
  EXPECT_EQ(redactArgs({"--connect", "1", "--password", "secret"}), (QStringList{"--connect", "1", "--password", "***"}));
  EXPECT_EQ(redactText("veltrano://connect/1?PASSWORD=secret&relay=1"), "veltrano://connect/1?PASSWORD=***&relay=1");
  EXPECT_EQ(redactText(R"({"id":"1","password":"se\"cret","x":2})"), R"({"id":"1","password":"***","x":2})");
  EXPECT_EQ(redactArgs({"multi_window", "2", R"({"type":1,"Password":"s"})"})[2], R"({"type":1,"Password":"***"})");
}

// Every secret's key hides its value, whatever the value's form, and
// nothing else changes.
TEST(UrlLinks, SecretsAreRedactedByTheirKeys) {
  struct Case {
    QString in, want;
  };
  const std::vector<Case> cases = {
      {R"({"connToken":"{\"password\":[143,17]}","id":"9"})", R"({"connToken":"***","id":"9"})"},
      {R"({"password":[143, 17, 9],"x":{"access_token":{"a":[1]}},"y":1})", R"({"password":"***","x":{"access_token":"***"},"y":1})"},
      {R"({"args":"{\"switch_uuid\":\"u-1\",\"n\":2}"})", R"({"args":"{\"switch_uuid\":\"***\",\"n\":2}"})"},
      {"veltrano://connect/9?switch_uuid=u-1&key=K&Token=t", "veltrano://connect/9?switch_uuid=***&key=K&Token=***"},
      {R"({"isSharedPassword":true,"password":"p"})", R"({"isSharedPassword":true,"password":"***"})"},
      {R"({"id":"9","note":"password: none"})", R"({"id":"9","note":"password: none"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactText(c.in), c.want) << c.in.toStdString();
  EXPECT_EQ(redactArgs({"--connect", "9", "--switch_uuid", "u-1"}), (QStringList{"--connect", "9", "--switch_uuid", "***"}));
  const QVariantMap logged = redactValue(QVariantMap{{"id", "9"}, {"conn_token", "t"}, {"inner", QVariantMap{{"password", 1}}}}).toMap();
  EXPECT_EQ(logged.value("conn_token").toString(), "***");
  EXPECT_EQ(logged.value("inner").toMap().value("password").toString(), "***");
  EXPECT_EQ(logged.value("id").toString(), "9");
}

using testing::Shell;
using testing::waitFor;

// connect in a session window goes to the main window; blanks are removed
// and the relay marker the core strips forces a relay.
TEST(Connect, SessionWindowAsksTheMainWindow) {
  Shell s;
  s.core->answer = [](const QString& name, const QVariantList& a) -> QVariant {
    if (name == "main_handle_relay_id") return a[0].toString().remove("/r");
    return {};
  };
  QVariantMap got;
  int from = -1;
  s.host.setMethodHandler(0, [&](const QString& m, const QVariant& arg, int caller) {
    if (m == "connect") {
      got = arg.toMap();
      from = caller;
    }
    return QVariant();
  });
  UiEngine& e = s.openWindow(R"({"type":1,"id":"9"})");
  ASSERT_EQ(e.currentDesktopType, DesktopType::remote);
  ConnectOptions o;
  o.isFileTransfer = true;
  connect(e, "1 2 3/r", o);
  ASSERT_TRUE(testing::waitFor([&] { return !got.isEmpty(); }));
  EXPECT_EQ(got.value("id").toString(), "123");
  EXPECT_TRUE(got.value("forceRelay").toBool());
  EXPECT_TRUE(got.value("isFileTransfer").toBool());
  EXPECT_EQ(from, 1);
}

// Every session a link opens waits for the person's OK: a link that names a
// server or key other than the configured ones shows the peer's ID and that
// server; any other shows the session's kind and the peer's ID or address.
// Cancel opens nothing. A session the person starts in the window asks nothing.
TEST(Connect, EveryLinkAsksFirstAndCancelOpensNothing) {
  struct Case {
    QString link;
    QString question;       // the asking label's name; empty: none
    QStringList shown;      // what the question names
  };
  const QString foreign = "foreign-server-text", linked = "link-session-text";
  const std::vector<Case> cases = {
      {"veltrano://123456789@rv.example?key=K&password=pw", foreign, {"Session: Remote desktop", "123 456 789", "rv.example"}},
      {"veltrano://123456789?key=K", foreign, {"Session: Remote desktop", "123 456 789", "rv.mine"}},
      {"veltrano://file-transfer/123456789?key=K", foreign, {"Session: Transfer file", "rv.mine"}},
      {"veltrano://terminal-admin/123456789@rv.example?key=K", foreign,
       {"Session: Terminal (Run as administrator)", "rv.example"}},
      {"veltrano://123456789@rv.mine?key=MyKey", linked, {"Remote desktop", "ID: 123 456 789"}},
      {"veltrano://connect/123456789?password=pw", linked, {"Remote desktop", "ID: 123 456 789"}},
      {"veltrano://connect/10.0.0.7:21118?password=pw", linked, {"Remote desktop", "Address: 10.0.0.7:21118"}},
      {"veltrano://10.0.0.7:21118", linked, {"Remote desktop", "Address: 10.0.0.7:21118"}},
      {"veltrano://file-transfer/123456789", linked, {"Transfer file", "ID: 123 456 789"}},
      {"veltrano://view-camera/host.example:21118", linked, {"View camera", "Address: host.example:21118"}},
      {"veltrano://port-forward/123456789", linked, {"TCP tunneling"}},
      {"veltrano://rdp/123456789", linked, {"RDP"}},
      {"veltrano://terminal/123456789", linked, {"Terminal", "ID: 123 456 789"}},
      {"veltrano://terminal-admin/123456789", linked, {"Terminal (Run as administrator)"}},
      {"", {}, {}},  // the window's own connect
  };
  for (const auto& c : cases) {
    for (const bool ok : {true, false}) {
      SCOPED_TRACE((c.link + (ok ? " OK" : " Cancel")).toStdString());
      testing::ManualClock clock;  // outlives the shell, whose engine holds it
      Shell s;
      s.core->options["custom-rendezvous-server"] = "rv.mine";
      s.core->options["key"] = "MyKey";
      s.core->answer = [](const QString& name, const QVariantList& a) -> QVariant {
        if (name == "main_handle_relay_id") return a[0];
        return {};
      };
      s.app.clock = &clock;  // the home window's only
      UiEngine& main = s.start({});
      s.app.clock = &systemUiClock();
      s.host.setStarter([&s](int, const QStringList& args) { s.app.main(args); });
      if (c.link.isEmpty()) {
        connect(main, "123456789");
      } else {
        ASSERT_TRUE(handleUriLink(main, {}, c.link));
      }
      ASSERT_TRUE(waitFor([&] { return main.window() != nullptr; }));
      QWidget* w = main.window();
      const auto find = [&]() -> QLabel* {
        for (const QString& name : {foreign, linked})
          if (auto* l = w->findChild<QLabel*>(name)) return l;
        return nullptr;
      };
      // Either outcome ends the wait: the question, or the session's window.
      ASSERT_TRUE(waitFor([&] { return find() != nullptr || !s.host.subWindowIds().isEmpty(); }, 10000));
      auto* question = find();
      ASSERT_EQ(question != nullptr, !c.question.isEmpty());
      if (c.question.isEmpty()) {
        EXPECT_EQ(s.host.subWindowIds().size(), 1);
        break;
      }
      EXPECT_EQ(question->objectName(), c.question);
      EXPECT_TRUE(s.host.subWindowIds().isEmpty());
      for (const QString& part : c.shown) EXPECT_TRUE(question->text().contains(part)) << question->text().toStdString();
      clock.advance(kQuestionSeenMs);
      QPushButton* press = nullptr;
      const auto button = [&] {
        for (auto* b : w->findChildren<QPushButton*>())
          if (b->isVisibleTo(w) && b->text() == (ok ? "OK" : "Cancel")) press = b;
        return press != nullptr;
      };
      ASSERT_TRUE(waitFor(button, 10000));
      press->click();
      // The answer's barrier: the question has gone.
      EXPECT_TRUE(waitFor([&] { return find() == nullptr || !find()->isVisibleTo(w); }, 10000));
      if (ok) {
        EXPECT_TRUE(waitFor([&] { return s.host.subWindowIds().size() == 1; }, 10000));
      }
      EXPECT_EQ(s.host.subWindowIds().size(), ok ? 1 : 0);
    }
  }
}

// A question a link raises comes to the front while the person may be typing
// elsewhere: Enter, Space, or Tab and Enter open nothing, and OK stays off
// until the question has been shown for a while; then a click on OK opens the
// session. The question of this process's own flags keeps Enter for OK.
TEST(Connect, AQuestionALinkRaisedTakesNoKeysBySurprise) {
  for (const QString link : {"veltrano://connect/123456789?password=pw", "veltrano://123456789@rv.example?key=K"}) {
    SCOPED_TRACE(link.toStdString());
    testing::ManualClock clock;  // outlives the shell, whose engine holds it
    Shell s;
    s.core->options["custom-rendezvous-server"] = "rv.mine";
    s.core->options["key"] = "MyKey";
    s.app.clock = &clock;  // the home window's only
    UiEngine& main = s.start({});
    s.app.clock = &systemUiClock();
    s.host.setStarter([&s](int, const QStringList& args) { s.app.main(args); });
    ASSERT_TRUE(waitFor([&] { return main.window() != nullptr; }));
    QWidget* w = main.window();
    ASSERT_TRUE(handleUriLink(main, {}, link));
    const auto question = [&]() -> QLabel* {
      for (const char* name : {"foreign-server-text", "link-session-text"})
        if (auto* l = w->findChild<QLabel*>(name); l != nullptr && l->isVisibleTo(w)) return l;
      return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return question() != nullptr; }, 10000));
    QPushButton* ok = nullptr;
    for (auto* b : w->findChildren<QPushButton*>())
      if (b->isVisibleTo(w) && b->text() == "OK") ok = b;
    ASSERT_NE(ok, nullptr);
    // Keys typed for another program, into whatever has the keys now.
    const auto type = [&](std::initializer_list<Qt::Key> keys) {
      for (const auto key : keys) {
        QWidget* at = QApplication::focusWidget();
        if (at == nullptr || !w->isAncestorOf(at)) at = question();
        if (at != nullptr) QTest::keyClick(at, key);
      }
    };
    type({Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A, Qt::Key_Return});
    QTest::mouseClick(ok, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(s.host.subWindowIds().isEmpty()) << "a key or a first click opened the session";
    ASSERT_NE(question(), nullptr) << "a key answered the question";
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_FALSE(ok->isDefault() || ok->autoDefault());
    clock.advance(kQuestionSeenMs - 1);
    EXPECT_FALSE(ok->isEnabled());
    clock.advance(1);
    EXPECT_TRUE(ok->isEnabled());
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_TRUE(s.host.subWindowIds().isEmpty()) << "Enter opened the session";
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return s.host.subWindowIds().size() == 1; }, 10000));
    // Tab then Enter: the keys reach no OK that is still off.
    ASSERT_TRUE(handleUriLink(main, {}, "veltrano://file-transfer/987654321"));
    ASSERT_TRUE(waitFor([&] { return question() != nullptr; }, 10000));
    type({Qt::Key_Tab, Qt::Key_Return, Qt::Key_Space, Qt::Key_Tab, Qt::Key_Return});
    QCoreApplication::processEvents();
    EXPECT_EQ(s.host.subWindowIds().size(), 1) << "Tab and Enter opened the file transfer";
  }
  // The command line's own start: Enter says OK at once.
  Shell s;
  UiEngine& main = s.start({"--connect", "123456789"});
  s.host.setStarter([&s](int, const QStringList& args) { s.app.main(args); });
  ASSERT_TRUE(waitFor([&] { return main.window() != nullptr; }));
  QWidget* w = main.window();
  auto* asked = w->findChild<QLabel*>("link-session-text");
  ASSERT_TRUE(waitFor([&] {
    asked = w->findChild<QLabel*>("link-session-text");
    return asked != nullptr && asked->isVisibleTo(w);
  }, 10000));
  QWidget* at = QApplication::focusWidget();
  QTest::keyClick(at != nullptr && w->isAncestorOf(at) ? at : asked, Qt::Key_Return);
  EXPECT_TRUE(waitFor([&] { return s.host.subWindowIds().size() == 1; }, 10000));
}

// The administrator's terminal of a link is armed for the terminal that link
// opens only: answered OK, that terminal starts as the administrator's; a
// Cancel, to the question about its server or about the session, leaves the
// next plain terminal plain. The core's switch serves the next terminal
// session added, as the recorded calls replay it.
TEST(Connect, ACancelledAdministratorTerminalLeavesTheNextTerminalPlain) {
  struct Case {
    QString link, question;
    bool ok;
    QString armed;  // what the first terminal session finds
  };
  const std::vector<Case> cases = {
      {"veltrano://terminal-admin/123456789@rv.example?key=K", "foreign-server-text", true, "Y"},
      {"veltrano://terminal-admin/123456789", "link-session-text", true, "Y"},
      {"veltrano://terminal-admin/123456789@rv.example?key=K", "foreign-server-text", false, ""},
      {"veltrano://terminal-admin/123456789", "link-session-text", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.link + (c.ok ? " OK" : " Cancel")).toStdString());
    testing::ManualClock clock;  // outlives the shell, whose engine holds it
    Shell s;
    s.core->options["custom-rendezvous-server"] = "rv.mine";
    s.core->options["key"] = "MyKey";
    s.app.clock = &clock;  // the home window's only
    UiEngine& main = s.start({});
    s.app.clock = &systemUiClock();
    s.host.setStarter([&s](int, const QStringList& args) { s.app.main(args); });
    ASSERT_TRUE(waitFor([&] { return main.window() != nullptr; }));
    QWidget* w = main.window();
    // Answers the question of that name, once it shows, and waits until it has gone.
    const auto answer = [&](const QString& name, bool ok) {
      const auto question = [&] { return w->findChild<QLabel*>(name); };
      ASSERT_TRUE(waitFor([&] { return question() != nullptr && question()->isVisibleTo(w); }, 10000)) << name.toStdString();
      clock.advance(kQuestionSeenMs);
      QPushButton* press = nullptr;
      ASSERT_TRUE(waitFor([&] {
        for (auto* b : w->findChildren<QPushButton*>())
          if (b->isVisibleTo(w) && b->text() == (ok ? "OK" : "Cancel")) press = b;
        return press != nullptr;
      }, 10000));
      press->click();
      ASSERT_TRUE(waitFor([&] { return question() == nullptr || !question()->isVisibleTo(w); }, 10000));
    };
    ASSERT_TRUE(handleUriLink(main, {}, c.link));
    answer(c.question, c.ok);
    if (!c.ok) {
      ASSERT_TRUE(handleUriLink(main, {}, "veltrano://terminal/123456789"));
      answer("link-session-text", true);
    }
    // The switch each terminal session finds when it is added.
    const auto found = [&] {
      QStringList out;
      QString armed;
      for (const auto& call : s.core->calls) {
        if (call.name == "main_set_env" && call.args.value(0) == "IS_TERMINAL_ADMIN") armed = call.args.value(1).toString();
        if (call.name == "session_add_sync" && call.args.value(6).toBool()) out << std::exchange(armed, QString());
      }
      return out;
    };
    ASSERT_TRUE(waitFor([&] { return !found().isEmpty(); }, 10000));
    EXPECT_EQ(found().first(), c.armed);
  }
}

// A session window opens every second session kind of its peer with the
// connection token, as its toolbar does: the token (the password's hash and
// a shared book's password) and the typed password appear in no log line,
// while the calls and windows are logged.
TEST(Connect, SecondSessionsLogNoSecret) {
  testing::LogCapture log;
  Shell s;
  const QString token = R"({"password":[143,17,201,88,3],"password_source":{"SharedAb":"Book-Secret-5"}})";
  s.core->answer = [&](const QString& name, const QVariantList& a) -> QVariant {
    if (name == "main_handle_relay_id") return a[0];
    if (name == "session_get_conn_token") return token;
    return {};
  };
  s.start({});
  UiEngine& remote = s.openWindow(R"({"type":1,"id":"123456789","password":"Typed-Secret-4"})");
  const std::vector<bool ConnectOptions::*> kinds = {&ConnectOptions::isFileTransfer, &ConnectOptions::isTerminal,
                                                    &ConnectOptions::isTcpTunneling, &ConnectOptions::isViewCamera};
  for (auto kind : kinds) {
    const auto before = s.app.engines().size();
    ConnectOptions o;
    o.*kind = true;
    o.password = "Typed-Secret-4";
    o.connToken = token;
    connect(remote, "123456789", o);
    ASSERT_TRUE(testing::waitFor([&] { return s.app.engines().size() > before; })) << log.lines.join('\n').toStdString();
  }
  const auto count = [&](const QString& part) { return int(log.lines.filter(part).size()); };
  EXPECT_EQ(count("[Main] call connect with args"), int(kinds.size()));
  EXPECT_GE(count("launch args: multi_window"), int(kinds.size()) + 1);
  for (const QString& secret : {QString("143,17"), QString("143, 17"), QString("Book-Secret-5"), QString("Typed-Secret-4")})
    for (const QString& line : log.lines) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}

}  // namespace
}  // namespace veltrano::ui
