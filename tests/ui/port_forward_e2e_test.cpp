// The port-forward window over a real `veltrano --server` of uid 65534 in its
// own temporary home, reached through the fake rendezvous server: a forward
// typed into the window's add row carries 1 MiB to an echo server that the
// server's side reaches and back unchanged; the same local port added again
// leaves one row, and Remove empties the table. Without a preset password
// the first local client brings the password dialog, and the busy dialog that
// follows it goes once the login is through. Dialled by address through a man
// in the middle who keeps the connection unsealed, the first client brings
// the insecure-connection question, and Continue there lets the bytes through.
// The tab shows the tunnel's connection while it lasts, and none once the
// peer has gone.
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/e2e/echo_server.hpp"
#include "tests/e2e/handshake_tamper.hpp"
#include "kmr_common/log/log.hpp"
#include "port_forward/listener.hpp"
#include "ux/bridge.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/port_forward_page.hpp"
#include "ui/desktop/pages/port_forward_tab_page.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "ui/models/peer_states.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;
using asio::ip::tcp;

constexpr char kPassword[] = "e2e-Pf-69";
constexpr size_t kBytes = 1u << 20;

class UiPortForwardE2eTest : public BridgeServerTest {
 protected:
  UiPortForwardE2eTest() : BridgeServerTest("640x480x24") {}
  void SetUp() override {
    BridgeServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The forwards' own connections go through the fake rendezvous server too.
    auto base = ux::bridge().session_env;
    ux::bridge().session_env = [base, this] {
      auto env = base();
      env.port_forward = [this](std::string peer, protocol::SecretBytes pw, int32_t lport, std::string host,
                                int32_t rport, client::SessionCommandReceiver commands, std::string key,
                                std::string token, std::shared_ptr<client::SessionInterface> session,
                                std::optional<port_forward::RdpCredentials> rdp) {
        port_forward::PortForwardEnv pe = port_forward::program_port_forward_env();
        use_fake_rendezvous(pe.reach);
        return port_forward::run_port_forward_listener(
            port_forward::ListenerArgs{std::move(peer), std::move(pw), lport, std::move(host), rport,
                                       std::move(commands), std::move(key), std::move(token), std::move(session),
                                       std::move(rdp)},
            std::move(pe));
      };
      return env;
    };
  }

  // A server with the test's password; its ID, or empty.
  QString startPeer() {
    start_server();
    if (!set_password_as_nobody(kPassword))
      return {};
    return QString::fromStdString(device_id());
  }
  // The port-forward window for the peer, shown, as the main window opens it.
  ui::PortForwardPage* openWindow(const QString& peer, const char* password) {
    window_.resize(900, 500);
    host_.own = &window_;
    engine_ = std::make_unique<ui::UiEngine>(ui::makeProcessCore(), host_);
    engine_->currentWindowId = 2;
    QVariantMap args{{"id", peer}, {"windowId", 2}, {"isRDP", false}};
    if (password != nullptr) args["password"] = password;
    tabs_ = std::make_unique<ui::PortForwardTabPage>(*engine_, args);
    QWidget* view = tabs_->buildView(&window_);
    view->setGeometry(0, 0, 900, 500);
    window_.show();
    ui::PortForwardPage* page = tabs_->page(peer);
    if (page == nullptr || !guiUntil([&] { return page->isVisible(); })) return nullptr;
    return page;
  }
  void add(ui::PortForwardPage* page, const QString& local, const QString& target, const QString& remote) {
    for (auto [name, text] : {std::pair{"localPortInput", local}, {"remoteHostInput", target}, {"remotePortInput", remote}}) {
      auto* f = page->findChild<QLineEdit*>(name);
      f->clear();
      QTest::keyClicks(f, text);
    }
    QTest::mouseClick(page->findChild<QPushButton*>("addForward"), Qt::LeftButton);
  }
  void TearDown() override {
    tabs_.reset();
    QCoreApplication::processEvents();
    BridgeServerTest::TearDown();
  }

  ui::testing::FakeHost host_;
  QWidget window_;
  std::unique_ptr<ui::UiEngine> engine_;
  std::unique_ptr<ui::PortForwardTabPage> tabs_;
};

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// One client of the local port on a thread of its own: writes kBytes while
// it reads them back, for two minutes at most; the failure's text, or empty.
std::string echoThrough(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  std::vector<uint8_t> out(kBytes), back(kBytes);
  for (size_t i = 0; i < kBytes; ++i) out[i] = pattern(i);
  std::string failure = "timed out";
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code ec) {
    if (ec) {
      failure = "connect: " + ec.message();
      return;
    }
    asio::async_write(s, asio::buffer(out), [](boost::system::error_code, size_t) {});
    asio::async_read(s, asio::buffer(back), [&](boost::system::error_code rec, size_t) {
      failure = rec ? "read: " + rec.message() : back == out ? std::string() : "the bytes came back changed";
      s.close();
    });
  });
  io.run_for(std::chrono::seconds(120));
  return failure;
}

// echoThrough on a thread of its own, so the window can be driven meanwhile.
class EchoClient {
 public:
  explicit EchoClient(uint16_t port) : thread_([this, port] {
    failure_ = echoThrough(port);
    done_ = true;
  }) {}
  ~EchoClient() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Its failure's text once it has ended, or empty.
  std::string joined() {
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  std::atomic<bool> done_{false};
  std::string failure_;
  std::thread thread_;  // last: it starts once the others are made
};

TEST_F(UiPortForwardE2eTest, AForwardAddedInTheWindowCarriesAMebibyteToTheEchoServerAndBack) {
  kmr_common::log::ScopedCapture capture;
  const QString peer = startPeer();
  ASSERT_FALSE(peer.isEmpty()) << logs();
  EchoServer echo;
  const uint16_t lport = free_port();

  ui::PortForwardPage* page = openWindow(peer, kPassword);
  ASSERT_NE(page, nullptr);
  const auto add = [&](const QString& l, const QString& t, const QString& r) { this->add(page, l, t, r); };
  const auto rows = [&] { return page->findChildren<QWidget*>("forwardRow"); };
  EXPECT_FALSE(page->findChild<QWidget*>("listeningBar")->isVisible());
  add(QString::number(lport), "127.0.0.1", QString::number(echo.port()));
  ASSERT_TRUE(guiUntil([&] { return rows().size() == 1; })) << logs();
  EXPECT_EQ(rows()[0]->findChild<QLabel*>("forwardLocalPort")->text(), QString::number(lport));
  EXPECT_TRUE(page->findChild<QWidget*>("listeningBar")->isVisible());
  const std::string listening = "listening on port 127.0.0.1:" + std::to_string(lport);
  ASSERT_TRUE(guiUntil([&] { return capture.contains(listening); })) << logs();

  EchoClient client(lport);
  guiUntil([&] { return client.done(); }, 130000);
  const std::string failure = client.joined();
  EXPECT_TRUE(failure.empty()) << failure << logs();

  // The same local port again: the core keeps the first forward.
  add(QString::number(lport), "", "1");
  const size_t addsBefore = capture.count("listening on port");
  ASSERT_TRUE(guiUntil([&] { return page->findChild<QLineEdit*>("localPortInput")->text().isEmpty(); }));
  EXPECT_EQ(rows().size(), 1);
  EXPECT_EQ(rows()[0]->findChild<QLabel*>("forwardRemoteHost")->text(), "127.0.0.1");
  EXPECT_EQ(capture.count("listening on port"), addsBefore);

  QTest::mouseClick(rows()[0]->findChild<QToolButton*>("removeForward"), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return rows().isEmpty(); }));
  EXPECT_FALSE(page->findChild<QWidget*>("listeningBar")->isVisible());
}

TEST_F(UiPortForwardE2eTest, TheTabShowsTheTunnelsConnectionUntilThePeerGoes) {
  kmr_common::log::ScopedCapture capture;
  const pid_t server = start_server();
  ASSERT_TRUE(set_password_as_nobody(kPassword)) << logs();
  const QString peer = QString::fromStdString(device_id());
  EchoServer echo;
  const uint16_t lport = free_port();
  ui::PortForwardPage* page = openWindow(peer, kPassword);
  ASSERT_NE(page, nullptr);
  add(page, QString::number(lport), "127.0.0.1", QString::number(echo.port()));
  ASSERT_TRUE(guiUntil([&] { return capture.contains("listening on port 127.0.0.1:" + std::to_string(lport)); }))
      << logs();
  EchoClient client(lport);
  guiUntil([&] { return client.done(); }, 130000);
  const std::string failure = client.joined();
  ASSERT_TRUE(failure.empty()) << failure << logs();
  const auto shown = [&] {
    auto* t = ui::ConnectionTypeState::find(*engine_, peer);
    return t != nullptr && t->isValid() ? t->secure.value() : QString();
  };
  EXPECT_TRUE(guiUntil([&] { return shown() == "secure"; })) << shown().toStdString();
  // The client has gone, the tunnel stays: so does the report.
  EXPECT_EQ(shown(), "secure");
  stop(server);
  EXPECT_TRUE(guiUntil([&] { return shown().isEmpty(); }, 30000)) << "still shown: " << shown().toStdString();
}

TEST_F(UiPortForwardE2eTest, ThePasswordTypedForTheFirstClientLogsInAndTheBusyDialogGoes) {
  kmr_common::log::ScopedCapture capture;
  const QString peer = startPeer();
  ASSERT_FALSE(peer.isEmpty()) << logs();
  EchoServer echo;
  const uint16_t lport = free_port();
  ui::PortForwardPage* page = openWindow(peer, nullptr);
  ASSERT_NE(page, nullptr);
  add(page, QString::number(lport), "127.0.0.1", QString::number(echo.port()));
  ASSERT_TRUE(guiUntil([&] { return capture.contains("listening on port 127.0.0.1:" + std::to_string(lport)); }))
      << logs();

  EchoClient client(lport);
  const auto field = [&] {
    auto* f = window_.findChild<ui::DialogTextField*>("password");
    return f != nullptr && f->isVisible() ? f : nullptr;
  };
  const bool asked = guiUntil([&] { return field() != nullptr; }, 30000);
  if (asked) {
    QTest::keyClicks(field()->edit(), kPassword);
    QTest::keyClick(field()->edit(), Qt::Key_Return);
  }
  guiUntil([&] { return client.done(); }, 130000);
  const std::string failure = client.joined();
  ASSERT_TRUE(asked) << logs();
  EXPECT_TRUE(failure.empty()) << failure << logs();
  const auto busy = [&] {
    for (auto* l : window_.findChildren<QLabel*>()) {
      if (l->isVisible() && l->text().contains("Logging in...")) return true;
    }
    return false;
  };
  EXPECT_TRUE(guiUntil([&] { return !busy(); })) << "the busy dialog stays over a tunnel that works";
}

TEST_F(UiPortForwardE2eTest, ContinueAtTheInsecureQuestionLetsTheForwardCarry) {
  kmr_common::log::ScopedCapture capture;
  ASSERT_FALSE(startPeer().isEmpty()) << logs();
  HandshakeTamper tamper(port_, Tamper::kCutShort);
  EchoServer echo;
  const uint16_t lport = free_port();
  ui::PortForwardPage* page = openWindow(QString("127.0.0.1:%1").arg(tamper.port()), kPassword);
  ASSERT_NE(page, nullptr);
  add(page, QString::number(lport), "127.0.0.1", QString::number(echo.port()));
  ASSERT_TRUE(guiUntil([&] { return capture.contains("listening on port 127.0.0.1:" + std::to_string(lport)); }))
      << logs();
  EchoClient client(lport);
  const auto cont = [&]() -> QPushButton* {
    for (auto* b : window_.findChildren<QPushButton*>("Continue"))
      if (b->isVisible()) return b;
    return nullptr;
  };
  const bool asked = guiUntil([&] { return cont() != nullptr; }, 30000);
  if (asked) QTest::mouseClick(cont(), Qt::LeftButton);
  guiUntil([&] { return client.done(); }, 130000);
  const std::string failure = client.joined();
  ASSERT_TRUE(asked) << logs();
  EXPECT_TRUE(failure.empty()) << failure << logs();
  const auto got = tamper.from_controlling();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const kmr::Message& m) { return m.has_login_request(); }));
}

}  // namespace
}  // namespace marivolte::e2e
