// The insecure-connection question over this process's core binding, against
// a real `veltrano --server` of uid 65534 dialled by address through a man in
// the middle who cuts the device's signed id short: the box the session's
// window shows asks first; Continue clicked there goes on to the login, and
// Disconnect ends the stream with nothing of the login sent.
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/e2e/handshake_tamper.hpp"

#include <QApplication>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/session_event_dispatch.hpp"
#include "tests/ui/support/fake_host.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;
namespace ui = veltrano::ui;

constexpr char kPassword[] = "e2e-Insecure-114";

class InsecureQuestionE2eTest : public BridgeServerTest {
 protected:
  InsecureQuestionE2eTest() : BridgeServerTest("800x600x24") {}
  void SetUp() override {
    BridgeServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_server();
    ASSERT_TRUE(set_password_as_nobody(kPassword)) << logs();
  }
  // The visible button of that name in the window's dialogs, if any.
  static QPushButton* button(QWidget& window, const char* name) {
    for (auto* b : window.findChildren<QPushButton*>(name))
      if (b->isVisibleTo(&window)) return b;
    return nullptr;
  }
  static bool sent(const HandshakeTamper& t, bool (*what)(const kmr::Message&)) {
    const auto got = t.from_controlling();
    return std::any_of(got.begin(), got.end(), what);
  }
  static bool isLogin(const kmr::Message& m) { return m.has_login_request(); }
};

TEST_F(InsecureQuestionE2eTest, ContinueInTheRemoteWindowGoesOnToTheLoginAndDisconnectSendsNothing) {
  for (const char* answer : {"Continue", "Disconnect"}) {
    SCOPED_TRACE(answer);
    HandshakeTamper tamper(port_, Tamper::kCutShort);
    ui::testing::FakeHost host;
    QWidget window;
    window.resize(800, 600);
    host.own = &window;
    ui::UiEngine engine(ui::makeProcessCore(), host);
    ui::RemotePage::Args args;
    args.id = QString("127.0.0.1:%1").arg(tamper.port());
    args.password = QString::fromLatin1(kPassword);
    auto page = std::make_unique<ui::RemotePage>(engine, args);
    auto* lay = new QVBoxLayout(&window);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(page->widget());
    window.show();
    ASSERT_TRUE(guiUntil([&] { return button(window, answer) != nullptr; })) << logs();
    EXPECT_FALSE(sent(tamper, isLogin)) << "the login went before the answer";
    QTest::mouseClick(button(window, answer), Qt::LeftButton);
    if (std::string_view(answer) == "Continue") {
      ASSERT_TRUE(guiUntil([&] { return page->ffiModel().pi.isSet; })) << logs();
      EXPECT_TRUE(sent(tamper, isLogin));
    } else {
      ASSERT_TRUE(guiUntil([&] { return tamper.controlling_closed(); })) << logs();
      EXPECT_FALSE(sent(tamper, isLogin));
      EXPECT_FALSE(page->ffiModel().pi.isSet);
    }
    page.reset();
    QCoreApplication::processEvents();
  }
}

// The file-transfer session's models, as its window composes them.
TEST_F(InsecureQuestionE2eTest, ContinueInAFileTransferGoesOnToTheLogin) {
  HandshakeTamper tamper(port_, Tamper::kCutShort);
  const QString peer = QString("127.0.0.1:%1").arg(tamper.port());
  ui::testing::FakeHost host;
  QWidget window;
  window.resize(800, 600);
  host.own = &window;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  ui::OverlayDialogManager dialogs(engine);
  dialogs.setOverlayHost(&window);
  ui::FFI ffi(engine.platformFFI());
  ui::FfiModel model(engine, ffi, dialogs);
  ui::initSharedStates(engine, peer);
  ui::ConnectionTypeState::init(engine, peer);
  ffi.onEvent = [dispatch = ui::startEventListener(model, peer)](const QJsonObject& e) { dispatch(e); };
  window.show();
  ui::FFI::Start start;
  start.password = QString::fromLatin1(kPassword);
  start.isFileTransfer = true;
  ffi.start(peer, start);
  ASSERT_TRUE(guiUntil([&] { return button(window, "Continue") != nullptr; })) << logs();
  EXPECT_FALSE(sent(tamper, isLogin));
  QTest::mouseClick(button(window, "Continue"), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return sent(tamper, isLogin) && model.pi.isSet; })) << logs();
  ffi.close();
  model.clear();
}

}  // namespace
}  // namespace marivolte::e2e
