// The session models over a real `veltrano --server` of uid 65534 on a
// private 1280x800 X screen, reached through the fake rendezvous server: the
// core binding of this process, the session stream, the dispatcher, the
// peer info, the size told to the core and the waiting dialog closing at the
// first frame.
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/e2e/webrtc_only.hpp"
#include "tests/ui/log_capture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "ux/bridge.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QPushButton>
#include <QTest>
#include <QUuid>
#include <map>
#include <optional>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/models/session_event_dispatch.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/recording_core.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;

// The process's core binding, with the names and arguments of its calls kept.
class Recording final : public ui::CoreBridge {
 public:
  explicit Recording(std::shared_ptr<ui::CoreBridge> inner) : inner_(std::move(inner)) {}
  QVariant callSync(const QString& name, const QVariantList& args) override {
    calls.push_back({name, args});
    return wire().callSync(name, args);
  }
  ui::CallResult callSyncChecked(const QString& name, const QVariantList& args) override {
    calls.push_back({name, args});
    return wire().callSyncChecked(name, args);
  }
  void call(const QString& name, const QVariantList& args, Answer done) override {
    calls.push_back({name, args});
    wire().call(name, args, std::move(done));
  }
  void callChecked(const QString& name, const QVariantList& args, Outcome done) override {
    calls.push_back({name, args});
    wire().callChecked(name, args, std::move(done));
  }
  void startStream(const QString& name, const QVariantList& args, Answer item) override {
    calls.push_back({name, args});
    wire().startStream(name, args, std::move(item));
  }
  std::vector<std::pair<QString, QVariantList>> calls;

 private:
  ui::BridgeTransport& wire() { return ui::testing::byName(*inner_); }
  std::shared_ptr<ui::CoreBridge> inner_;
};

class UiSessionE2eTest : public BridgeServerTest {
 protected:
  UiSessionE2eTest() : BridgeServerTest("1280x800x24") {}
  // Runs the GUI loop until `done`, for at most 30 s.
};

// The process binding never waits for an asynchronous function: asked for
// at once it answers null straight away, and says so once per name.
TEST(UiCoreRules, AWrongKindCallIsRefusedAndLoggedOncePerName) {
  ui::testing::LogCapture log;
  auto core = ui::makeProcessCore();
  EXPECT_TRUE(ui::testing::byName(*core).callSync("main_get_api_server", {}).isNull());
  EXPECT_TRUE(ui::testing::byName(*core).callSync("main_get_api_server", {}).isNull());
  EXPECT_EQ(log.count("main_get_api_server is asynchronous"), 1);
  QVariant answer = "unset";
  bool answered = false;
  ui::testing::byName(*core).call("session_start", {QByteArray(), "1"}, [&](const QVariant& v) {
    answer = v;
    answered = true;
  });
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(answer.isNull());
  EXPECT_TRUE(log.has("session_start is a stream"));
}

// A checked call learns why the core refused it; a plain call of the same
// gets null, as before.
TEST(UiCoreRules, ACheckedCallCarriesTheCoresErrorText) {
  ui::testing::LogCapture log;
  auto core = ui::makeProcessCore();
  std::vector<ui::CallResult> got;
  auto keep = [&](const ui::CallResult& r) { got.push_back(r); };
  ui::testing::byName(*core).callChecked("main_remove_trusted_devices", {"{}"}, keep);
  ui::testing::byName(*core).callChecked("main_no_such_function", {}, keep);
  ui::testing::byName(*core).callChecked("session_start", {QByteArray(), "1"}, keep);  // a stream
  ui::testing::byName(*core).callChecked("main_get_trusted_devices", {"extra"}, keep);
  QVariant plain = "unset";
  bool answered = false;
  ui::testing::byName(*core).call("main_remove_trusted_devices", {"{}"}, [&](const QVariant& v) {
    plain = v;
    answered = true;
  });
  guiUntil([&] { return got.size() >= 4 && answered; });
  ASSERT_EQ(got.size(), 4u);
  QStringList errors;  // in the workers' order
  for (const auto& r : got) {
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.value.isNull());
    errors << r.error;
  }
  EXPECT_TRUE(errors.contains("Invalid trusted device ids: expected a JSON array")) << errors.join("|").toStdString();
  EXPECT_TRUE(errors.contains("The core has no bridge function main_no_such_function"));
  EXPECT_TRUE(errors.contains("main_get_trusted_devices was called with the wrong number of arguments"));
  EXPECT_EQ(errors.filter("session_start is a stream").size(), 1);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(plain.isNull());
}

// The tests' recording core refuses what this process's binding refuses,
// with the same text: a session id that is not the id's 16 bytes (the
// insecure question's Continue once sent the id's 36-character text), a name
// the table lacks, the wrong number of arguments, the wrong kind.
TEST(UiCoreRules, TheRecordingCoreRefusesWhatTheRealBridgeRefuses) {
  ui::testing::LogCapture log;
  const QString idText = QUuid::createUuid().toString(QUuid::WithoutBraces);
  struct Case {
    bool sync;
    QString name;
    QVariantList args;
    QString error;
  };
  const std::vector<Case> cases = {
      {false, "session_set_common", {idText, "continue-insecure-connection", "Y"},
       "a session id must be 16 bytes, got 36"},
      {false, "session_switch_display", {true, QByteArray(), QVariantList{}}, "a session id must be 16 bytes, got 0"},
      {true, "session_get_toggle_option_sync", {QByteArray("abc"), "x"},
       "PANIC_ERROR: a session id must be 16 bytes, got 3"},
      {false, "main_no_such_function", {}, "The core has no bridge function main_no_such_function"},
      {true, "main_no_such_function", {}, "The core has no bridge function main_no_such_function"},
      {false, "main_get_trusted_devices", {"extra"},
       "main_get_trusted_devices was called with the wrong number of arguments"},
      {false, "session_start", {QByteArray(16, '\1'), "1"},
       "The bridge function session_start is a stream: startStream it"},
      {true, "main_get_api_server", {},
       "The bridge function main_get_api_server is asynchronous: call it and take the answer in the callback"},
  };
  auto real = ui::makeProcessCore();
  ui::testing::RecordingCore recording;
  recording.expectRefused = recording.expectWrongKind = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    for (ui::CoreBridge* core : {static_cast<ui::CoreBridge*>(real.get()), static_cast<ui::CoreBridge*>(&recording)}) {
      std::optional<ui::CallResult> got;
      if (c.sync) {
        got = ui::testing::byName(*core).callSyncChecked(c.name, c.args);
      } else {
        ui::testing::byName(*core).callChecked(c.name, c.args, [&](const ui::CallResult& r) { got = r; });
        guiUntil([&] { return got.has_value(); });
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->error, c.error);
      EXPECT_TRUE(got->value.isNull());
    }
  }
  EXPECT_EQ(recording.refusedCalls.size() + recording.wrongKindCalls.size(), cases.size());
  EXPECT_TRUE(recording.changes().isEmpty());
}

// The UI orders versions as the core does, through this process's binding:
// a build number after "-" counts, as it does not for QVersionNumber.
TEST(UiCoreRules, VersionCmpIsTheCoresOrder) {
  ui::testing::FakeHost host;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  for (const Case& c : {Case{"1.1.9", "1.2.0", -1}, Case{"1.2.0", "1.2.0", 0}, Case{"1.2.4", "1.2.0", 1},
                        Case{"1.10.0", "1.9.9", 1}, Case{"1.2.0-2", "1.2.0", 1}, Case{"1.2.0", "1.2.0-2", -1}}) {
    const qint64 d = ui::versionCmp(engine, c.a, c.b);
    EXPECT_EQ((d > 0) - (d < 0), c.sign) << c.a << " against " << c.b;
  }
}

// An entry answers in the kind the UI calls it in: an asynchronous one in its
// callback, a synchronous one asked for later on the next turn, each through
// this process's binding.
TEST(UiCoreRules, EntriesAnswerInTheKindTheyAreCalledIn) {
  ui::testing::FakeHost host;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  std::map<QString, QVariant> got;
  for (const char* name : {"main_get_version", "main_get_app_name"})
    ui::testing::byName(engine.core()).call(name, {}, [&got, name](const QVariant& v) { got[name] = v; });
  guiUntil([&] { return got.size() == 2; });
  ASSERT_EQ(got.size(), 2u);
  const QVariant version = got["main_get_version"];
  EXPECT_FALSE(version.toString().isEmpty());
  EXPECT_EQ(got["main_get_app_name"], ui::testing::byName(engine.core()).callSync("main_get_app_name_sync", {}));
  QVariant later;
  bool answered = false;
  ui::testing::byName(engine.core()).call("version_to_number", {version}, [&](const QVariant& v) {
    later = v;
    answered = true;
  });
  EXPECT_FALSE(answered);  // not within the call
  ASSERT_TRUE(guiUntil([&] { return answered; }));
  EXPECT_EQ(later, ui::testing::byName(engine.core()).callSync("version_to_number", {version}));
}

TEST_F(UiSessionE2eTest, PeerInfoSizeAndTheWaitingDialogOverARealServer) {
  start_server();
  ASSERT_TRUE(set_password_as_nobody("e2e-Ui-65")) << logs();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();

  auto core = std::make_shared<Recording>(ui::makeProcessCore());
  ui::testing::FakeHost host;
  QWidget window;
  window.resize(800, 600);
  host.own = &window;
  ui::UiEngine engine(core, host);
  ui::OverlayDialogManager dialogs(engine);
  dialogs.setOverlayHost(&window);
  ui::FFI ffi(engine.platformFFI());
  ui::FfiModel model(engine, ffi, dialogs);
  ui::initSharedStates(engine, peer);
  ui::ConnectionTypeState::init(engine, peer);
  QStringList events;  // for the failure messages
  QString versionAtWait, platformAtWait;
  bool waitingShown = false;
  ffi.onEvent = [&, dispatch = ui::startEventListener(model, peer)](const QJsonObject& e) {
    events << e.value("name").toString() + ":" + e.value("type").toString();
    dispatch(e);
    if (e.value("text").toString() == "Connected, waiting for image...") {
      versionAtWait = model.pi.version;
      platformAtWait = model.pi.platform;
      waitingShown = dialogs.existing(model.sessionId() + "-waiting-for-image");
    }
  };
  int frames = 0;
  bool waitingAtFirstFrame = false;
  ffi.onFrame = [&](int display, qsizetype) {
    if (frames == 0) waitingAtFirstFrame = dialogs.existing(model.sessionId() + "-waiting-for-image");
    model.onFirstFrame();
    ++frames;
    core->session_next_rgba(ffi.sessionIdBytes(), static_cast<quint64>(display));
  };
  ui::FFI::Start start;
  start.password = "wrong-password";
  ffi.start(peer, start);

  // A wrong password opens the re-input dialog; its Retry asks again, and
  // the right password typed there connects.
  const auto find = [&](auto pick) -> decltype(pick(static_cast<QWidget*>(nullptr))) {
    for (const QString& t : dialogs.tags())
      if (QWidget* v = dialogs.view(t))
        if (auto* w = pick(v)) return w;
    return nullptr;
  };
  // Cancel, then Retry (their labels are the core's translations).
  const auto retry = [](QWidget* v) -> QPushButton* {
    const auto b = v->findChildren<QPushButton*>();
    return b.size() == 2 ? b.back() : nullptr;
  };
  const auto field = [](QWidget* v) { return v->findChild<QLineEdit*>(); };
  const auto buttons = [&] {
    QStringList out;
    for (const QString& t : dialogs.tags())
      if (QWidget* v = dialogs.view(t))
        for (auto* b : v->findChildren<QPushButton*>()) out << t + ":" + b->text();
    return out.join(",").toStdString();
  };
  ASSERT_TRUE(guiUntil([&] { return find(retry) != nullptr || model.pi.isSet; })) << buttons() << logs();
  ASSERT_FALSE(model.pi.isSet);
  QTest::mouseClick(find(retry), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return find(field) != nullptr; })) << dialogs.tags().join(",").toStdString();
  find(field)->setText("e2e-Ui-65");
  QTest::keyClick(find(field), Qt::Key_Return);

  ASSERT_TRUE(guiUntil([&] { return model.pi.isSet && frames > 0; })) << logs();
  EXPECT_EQ(versionAtWait, "1.5.5");
  EXPECT_EQ(platformAtWait, "Mac OS");
  // The server's display announcement after the login keeps what the login gave.
  EXPECT_EQ(model.pi.version, "1.5.5");
  EXPECT_EQ(model.pi.platform, "Mac OS");
  ASSERT_EQ(model.pi.displaysCount(), 1);
  EXPECT_EQ(model.pi.displays[0].width, 1280);
  EXPECT_EQ(model.pi.displays[0].height, 800);
  bool sized = false;
  for (const auto& [name, args] : core->calls)
    sized |= name == "session_set_size" && args.value(1).toInt() == 0 && args.value(2).toInt() == 1280 &&
             args.value(3).toInt() == 800;
  EXPECT_TRUE(sized);
  EXPECT_TRUE(waitingShown);
  EXPECT_TRUE(waitingAtFirstFrame) << events.join(",").toStdString();
  EXPECT_FALSE(dialogs.existing(model.sessionId() + "-waiting-for-image"));
  ffi.close();
  model.clear();
}

// The remote page through this process's core and the fake rendezvous
// server: "Connecting..." shows while the peer has not answered; with the
// device's WebRTC answer lost on the way, the password request comes
// promptly, not after the WebRTC wait; an unknown ID is told as such.
TEST_F(UiSessionE2eTest, ConnectingThenPromptlyThePasswordRequestAndAnUnknownId) {
  // WebRTC beside the TCP punch on both sides; its wait would be 30 s.
  auto stun = use_webrtc_only(options_);
  ASSERT_TRUE(stun.ok()) << stun.error();
  kmr_common::config::LocalConfig::set_option("enable-tcp-punch", "");
  kmr_common::config::LocalConfig::set_option("relay-fallback-delay", "30");
  start_server();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();
  ui::testing::FakeHost host;
  QWidget window;
  window.resize(1000, 700);
  host.own = &window;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  auto* lay = new QVBoxLayout(&window);
  lay->setContentsMargins(0, 0, 0, 0);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A text of the page a person sees: shown, and nothing over its middle.
  const auto shows = [&window](const QString& text) {
    for (auto* l : window.findChildren<QLabel*>()) {
      if (!l->text().contains(text) || !l->isVisible()) continue;
      if (window.childAt(l->mapTo(&window, l->rect().center())) == l) return true;
    }
    return false;
  };
  const auto texts = [&window] {
    QStringList out;
    for (auto* l : window.findChildren<QLabel*>())
      if (l->isVisible()) out << l->text();
    return out.join("|").toStdString();
  };
  const auto open = [&](const QString& id) {
    ui::RemotePage::Args args;
    args.id = id;
    auto page = std::make_unique<ui::RemotePage>(engine, args);
    lay->addWidget(page->widget());
    return page;
  };

  rz_->set_brokering_silent(true);
  auto page = open(peer);
  ASSERT_TRUE(guiUntil([&] { return shows("Connecting..."); })) << texts();
  ASSERT_TRUE(guiUntil([&] { return first_of(RzCase::kPunchHoleRequest).has_value(); })) << logs();
  QCoreApplication::processEvents();
  EXPECT_TRUE(shows("Connecting...")) << "while the request is out";
  page.reset();
  // The close reaches the core on its worker pool, the next page's add at
  // once: opened before the close lands, that page would join the session
  // still waiting on the silent request instead of starting its own.
  ASSERT_TRUE(guiUntil([] { return ux::registry().all_sessions().empty(); })) << logs();

  rz_->set_brokering_silent(false);
  rz_->set_webrtc_answer_routed(false);
  QElapsedTimer took;
  took.start();
  page = open(peer);
  ASSERT_TRUE(guiUntil([&] { return shows("Password Required"); })) << texts() << logs();
  EXPECT_LT(took.elapsed(), 10000) << "2 s expected on loopback";
  page.reset();

  page = open("999999999");
  EXPECT_TRUE(guiUntil([&] { return shows("ID does not exist"); })) << texts();
  page.reset();
}

}  // namespace
}  // namespace marivolte::e2e
