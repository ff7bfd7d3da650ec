// The connection icon in the tab of every session window kind, composed as
// the program composes the windows, over a recording core: what the core
// reports of the connection is what the tab shows, mark, picture and tool tip,
// until the core reports the connection ended.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/pages/session_window.hpp"
#include "ui/desktop/widgets/tabbar/connection_icon.hpp"

namespace veltrano::ui::testing {
namespace {

struct Kind {
  const char* name;
  WindowType window;
  DesktopType desktop;
};

struct Report {
  const char* why;
  QString peer;
  bool secure, direct;
  QString streamType;
  QString mark;
  QStringList tip;  // the tool tip's lines before the fingerprint
  QColor lock;      // the padlock's colour at its body
};

class ConnectionIconTest : public UiFixture {
 protected:
  // The tab's icon, if the window has drawn one.
  ConnectionIcon* icon() const { return window->findChild<ConnectionIcon*>("connectionIcon"); }
  void report(const Report& r) {
    const QJsonObject e{{"name", "connection_ready"},
                        {"secure", r.secure ? "true" : "false"},
                        {"direct", r.direct ? "true" : "false"},
                        {"stream_type", r.streamType},
                        {"by_address", r.peer.contains(':') ? "true" : "false"}};
    core.streams["session_start"](QVariantList{0, QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact))});
    settle();
  }
};

const QColor kGreen(0x32, 0xBE, 0xA6), kAmber(0xE8, 0x9B, 0x1A), kRed(0xE0, 0x4F, 0x5F), kGrey(0x8A, 0x8A, 0x8A);

bool near(QColor a, const QColor& b) {
  return a.alpha() > 200 && std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
         std::abs(a.blue() - b.blue()) < 24;
}

TEST_F(ConnectionIconTest, EveryWindowKindShowsTheConnectionTheCoreReports) {
  const std::vector<Kind> kinds = {{"remote", WindowType::RemoteDesktop, DesktopType::remote},
                                   {"view camera", WindowType::ViewCamera, DesktopType::viewCamera},
                                   {"file transfer", WindowType::FileTransfer, DesktopType::fileTransfer},
                                   {"port forward", WindowType::PortForward, DesktopType::portForward},
                                   {"terminal", WindowType::Terminal, DesktopType::terminal}};
  const std::vector<Report> reports = {
      {"sealed", "123456789", true, true, "TCP", "secure", {"Direct and encrypted connection (TCP)"}, kGreen},
      {"unsealed", "123456789", false, true, "TCP", "insecure", {"Direct and unencrypted connection (TCP)"}, kRed},
      {"relayed", "123456789", true, false, "Relay", "secure_relay", {"Relayed and encrypted connection (TCP)"},
       kGreen},
      {"dialled by address", "192.0.2.7:21118", true, true, "TCP", "secure_unverified",
       {"Direct and encrypted connection (TCP)", "Dialled by address: the peer's identity is not verified"}, kAmber},
  };
  for (const Kind& k : kinds) {
    for (const Report& r : reports) {
      const std::string where = std::string(k.name) + ", " + r.why;
      becomeSessionWindow(2, k.window, k.desktop);
      auto content = makeSessionWindowContent(engine, k.name, {{"id", r.peer}, {"windowId", 2}});
      ASSERT_NE(content, nullptr) << where;
      auto* lay = new QVBoxLayout(window.get());
      QWidget* view = content->buildView(window.get());
      lay->addWidget(view);
      window->resize(900, 600);
      window->show();
      settle();
      // Nothing is claimed before the core has told.
      ASSERT_NE(icon(), nullptr) << where;
      EXPECT_FALSE(icon()->isVisibleTo(window.get())) << where;
      report(r);
      ConnectionIcon* shown = icon();
      ASSERT_NE(shown, nullptr) << where;
      EXPECT_TRUE(shown->isVisibleTo(window.get())) << where;
      EXPECT_EQ(shown->mark(), r.mark) << where;
      QTextDocument tip;
      tip.setHtml(shown->toolTip());
      const QStringList lines = tip.toPlainText().split('\n');
      EXPECT_EQ(lines.mid(0, r.tip.size()), r.tip) << where;
      EXPECT_EQ(lines.mid(r.tip.size()), (QStringList{"Fingerprint:", "N/A"})) << where;
      // The picture: the padlock's body in its colour, the relay node only when relayed.
      const QImage picture = shown->grab().toImage();
      const bool relayed = !r.direct;
      EXPECT_TRUE(near(picture.pixelColor(relayed ? 7 : 10, 13), r.lock)) << where << " lock "
                                                                        << picture.pixelColor(10, 13).name().toStdString();
      EXPECT_EQ(near(picture.pixelColor(15, 12), kGrey), relayed) << where;
      // The connection ends (a stream that failed "decryption error", a peer
      // that went): the tab claims no connection, of any colour.
      const QJsonObject ended{{"name", "connection_ready"}, {"closed", "true"}};
      core.streams["session_start"](QVariantList{0, QString::fromUtf8(QJsonDocument(ended).toJson(QJsonDocument::Compact))});
      settle();
      EXPECT_FALSE(icon()->isVisibleTo(window.get())) << where << " after the end";
      EXPECT_TRUE(icon()->mark().isEmpty()) << where;
      content->detachPages();
      delete view;
      delete lay;
      settle();
    }
  }
}

}  // namespace
}  // namespace veltrano::ui::testing
