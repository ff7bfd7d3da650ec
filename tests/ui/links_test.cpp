#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "ui/common/connect.hpp"
#include "ui/common/url_links.hpp"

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

using testing::Shell;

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

}  // namespace
}  // namespace veltrano::ui
