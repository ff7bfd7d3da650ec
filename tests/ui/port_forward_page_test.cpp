// The port-forward page with its real widgets offscreen over a recording
// core whose peer record keeps the saved forwards as the core does: the port
// inputs' filter, Add and Remove, the "Listening ..." bar, the RDP table, the
// saved list read from the peer's settings, and the start of the session.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/pages/port_forward_page.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_event_dispatch.hpp"

namespace veltrano::ui::testing {
namespace {

class PortForwardPageTest : public UiFixture {
 protected:
  PortForwardPageTest() {
    becomeSessionWindow(2, WindowType::PortForward, DesktopType::portForward);
    core.answer = [this](const QString& name, const QVariantList& a) -> QVariant {
      if (name == "main_get_peer_sync") return peerRecord.isNull() ? record() : peerRecord;
      // The core keeps the first forward of a local port.
      if (name == "session_add_port_forward" &&
          std::none_of(saved.begin(), saved.end(), [&](const PortForward& f) { return f.localPort == a.value(1); }))
        saved.push_back({a.value(1).toInt(), a.value(2).toString(), a.value(3).toInt()});
      if (name == "session_remove_port_forward")
        std::erase_if(saved, [&](const PortForward& f) { return f.localPort == a.value(1).toInt(); });
      return {};
    };
  }
  ~PortForwardPageTest() override { page.reset(); }
  QString record() const {
    QJsonArray list;
    for (const auto& f : saved) list.append(QJsonArray{f.localPort, f.remoteHost, f.remotePort});
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"port_forwards", list}}).toJson(QJsonDocument::Compact));
  }
  void open(bool rdp = false) {
    PortForwardParams p;
    p.id = "p1";
    p.password = "pw";
    p.isRDP = rdp;
    page = std::make_unique<PortForwardPage>(engine, p);
    page->resize(800, 500);
    page->show();
    settle();
  }
  QLineEdit* field(const char* name) { return page->findChild<QLineEdit*>(name); }
  void type(const char* name, const QString& text) {
    field(name)->clear();
    QTest::keyClicks(field(name), text);
  }
  void addRow(const QString& local, const QString& host, const QString& remote) {
    type("localPortInput", local);
    type("remoteHostInput", host);
    type("remotePortInput", remote);
    QTest::mouseClick(page->findChild<QPushButton*>("addForward"), Qt::LeftButton);
    settle();
  }
  // What the table shows, one "local host remote" per row.
  QStringList shownRows() {
    QStringList out;
    for (QWidget* row : page->findChildren<QWidget*>("forwardRow")) {
      out << row->findChild<QLabel*>("forwardLocalPort")->text() + " " +
                 row->findChild<QLabel*>("forwardRemoteHost")->text() + " " +
                 row->findChild<QLabel*>("forwardRemotePort")->text();
    }
    return out;
  }
  bool barShown() { return page->findChild<QWidget*>("listeningBar")->isVisible(); }

  std::vector<PortForward> saved;
  QString peerRecord;  // when set, answered instead of the saved list
  std::unique_ptr<PortForwardPage> page;
};

TEST_F(PortForwardPageTest, PortInputsAdmitOnlyZeroTo65535WithoutLeadingZeros) {
  open();
  struct Case {
    QString typed, shown;
  };
  for (const Case& c : {Case{"0", "0"}, Case{"65535", "65535"}, Case{"123456", "12345"}, Case{"65536", "6553"},
                        Case{"01", "0"}, Case{"007", "0"}, Case{"8a0", "80"}, Case{"-1", "1"}, Case{" 22", "22"}}) {
    for (const char* name : {"localPortInput", "remotePortInput"}) {
      type(name, c.typed);
      EXPECT_EQ(field(name)->text(), c.shown) << name << " typed " << c.typed.toStdString();
    }
  }
  // A pasted text goes through the same rule.
  field("localPortInput")->clear();
  field("localPortInput")->insert("70000");
  EXPECT_EQ(field("localPortInput")->text(), "");
  EXPECT_TRUE(field("remoteHostInput")->validator() == nullptr);
  EXPECT_EQ(field("remoteHostInput")->placeholderText(), "localhost");
}

TEST_F(PortForwardPageTest, AddSendsTheTrimmedHostOrLocalhostAndSkipsIncompleteRows) {
  open();
  addRow("", "h", "80");       // no local port
  addRow("8080", "h", "");     // no remote port
  addRow("8080", "   ", "80");  // blanks only
  EXPECT_TRUE(core.argsOf("session_add_port_forward").empty());
  EXPECT_EQ(field("remoteHostInput")->text(), "   ") << "nothing happened, the inputs stay";

  addRow("8080", "", "80");
  addRow("0", "  db.lan ", "5432");
  const auto adds = core.argsOf("session_add_port_forward");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].value(0).toByteArray(), page->ffi().sessionIdBytes());
  EXPECT_EQ(adds[0].mid(1), (QVariantList{8080, "localhost", 80}));
  EXPECT_EQ(adds[1].mid(1), (QVariantList{0, "db.lan", 5432}));
  EXPECT_EQ(shownRows(), (QStringList{"8080 localhost 80", "0 db.lan 5432"}));
  for (const char* name : {"localPortInput", "remoteHostInput", "remotePortInput"}) EXPECT_EQ(field(name)->text(), "");
}

TEST_F(PortForwardPageTest, OneLocalPortTwiceLeavesOneRowAndRemoveDropsIt) {
  open();
  addRow("9000", "a", "1");
  addRow("9000", "b", "2");
  EXPECT_EQ(core.argsOf("session_add_port_forward").size(), 2u);
  EXPECT_EQ(shownRows(), QStringList{"9000 a 1"});
  addRow("9001", "c", "3");
  ASSERT_EQ(shownRows().size(), 2);
  // The first row is shaded, the second not.
  const auto rows = page->findChildren<QWidget*>("forwardRow");
  EXPECT_EQ(rows[0]->grab().toImage().pixelColor(2, 2).name(), "#f4f5f6");
  EXPECT_EQ(rows[1]->grab().toImage().pixelColor(2, 2), page->palette().color(QPalette::Window));

  QTest::mouseClick(rows[0]->findChild<QToolButton*>("removeForward"), Qt::LeftButton);
  settle();
  ASSERT_EQ(core.argsOf("session_remove_port_forward").size(), 1u);
  EXPECT_EQ(core.argsOf("session_remove_port_forward")[0].value(1), 9000);
  EXPECT_EQ(shownRows(), QStringList{"9001 c 3"});
}

TEST_F(PortForwardPageTest, BarHidesWithoutSavedForwardsUntilTheFirstAdd) {
  open();
  EXPECT_FALSE(barShown());
  addRow("8080", "", "80");
  EXPECT_TRUE(barShown());
  EXPECT_EQ(page->findChild<QLabel*>("listeningText")->text(), "Listening ...");
  EXPECT_EQ(page->findChild<QLabel*>("listeningTip")->text(), "not_close_tcp_tip");
  QTest::mouseClick(page->findChildren<QWidget*>("forwardRow")[0]->findChild<QToolButton*>("removeForward"),
                    Qt::LeftButton);
  settle();
  EXPECT_FALSE(barShown());
}

TEST_F(PortForwardPageTest, SavedForwardsShowAtStartAndABadRecordKeepsTheRows) {
  saved = {{22, "<b>host</b>", 2222}, {80, "web", 8080}};
  open();
  EXPECT_TRUE(barShown());
  EXPECT_EQ(shownRows(), (QStringList{"22 <b>host</b> 2222", "80 web 8080"}));
  EXPECT_EQ(page->findChildren<QWidget*>("forwardRow")[0]->findChild<QLabel*>("forwardRemoteHost")->textFormat(),
            Qt::PlainText);

  LogCapture log;
  for (const QString& bad : {QString(R"({"port_forwards":[[1,"h"]]})"), QString(R"({"port_forwards":[["1","h",2]]})"),
                             QString(R"({"port_forwards":[[1.5,"h",2]]})"), QString(R"({"port_forwards":[[1,2,3]]})"),
                             QString(R"({"port_forwards":{"a":1}})"), QString("not json")}) {
    peerRecord = bad;
    page->refreshTunnelConfig();
    EXPECT_EQ(shownRows().size(), 2) << bad.toStdString();
  }
  EXPECT_TRUE(log.has("[PortForwardPage] cannot read the saved forwards of p1"));
  peerRecord = "{}";  // no list: no forwards
  page->refreshTunnelConfig();
  EXPECT_TRUE(shownRows().isEmpty());
}

TEST_F(PortForwardPageTest, StartsAPortForwardSessionAndClosesItWithThePage) {
  LogCapture log;
  open();
  ASSERT_EQ(core.argsOf("session_add_sync").size(), 1u);
  const QVariantList a = core.argsOf("session_add_sync")[0];
  EXPECT_EQ(a.value(1), "p1");
  EXPECT_EQ(a.value(4), true);   // is_port_forward
  EXPECT_EQ(a.value(5), false);  // is_rdp
  EXPECT_EQ(a.value(9), "pw");
  EXPECT_EQ(core.argsOf("session_start").size(), 1u);
  EXPECT_TRUE(log.has("Port forward page init success with id p1"));
  // A port the core cannot listen on comes back as the session's message box, over the page.
  dispatchSessionEvent(page->ffiModel(), "p1",
                       QJsonObject{{"name", "msgbox"}, {"type", "error"}, {"title", "Error"},
                                   {"text", "Failed to listen on 8080: <b>in use</b>"}, {"link", ""}, {"hasRetry", ""}});
  settle();
  ASSERT_EQ(page->dialogs().tags().size(), 1);
  bool shown = false;
  for (QLabel* l : page->dialogs().view(page->dialogs().tags().first())->findChildren<QLabel*>())
    shown = shown || (l->text().contains("Failed to listen on 8080: <b>in use</b>") && l->textFormat() == Qt::PlainText);
  EXPECT_TRUE(shown);
  page.reset();
  EXPECT_EQ(core.argsOf("session_close").size(), 1u);
}

TEST_F(PortForwardPageTest, RdpAlwaysShowsTheBarNeverReadsTheSavedListAndAsksForRdp) {
  saved = {{22, "h", 22}};
  open(true);
  EXPECT_TRUE(barShown());
  EXPECT_TRUE(core.argsOf("main_get_peer_sync").empty());
  EXPECT_EQ(core.argsOf("session_add_sync")[0].value(5), true);
  EXPECT_EQ(page->findChild<QLineEdit*>("localPortInput"), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("rdpHost")->text(), "localhost");
  EXPECT_EQ(page->findChild<QLabel*>("rdpPort")->text(), "RDP");
  QTest::mouseClick(page->findChild<QPushButton*>("newRdp"), Qt::LeftButton);
  ASSERT_EQ(core.argsOf("session_new_rdp").size(), 1u);
  EXPECT_EQ(core.argsOf("session_new_rdp")[0].value(0).toByteArray(), page->ffi().sessionIdBytes());
}

}  // namespace
}  // namespace veltrano::ui::testing
