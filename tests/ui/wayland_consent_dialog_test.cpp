// The Wayland keyboard consent dialog over a remote page: what is typed,
// stored and shown for each answer.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "tests/ui/remote_toolbar_fixture.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/input/wayland_keyboard_dialog.hpp"

namespace veltrano::ui::testing {
namespace {

// The consent dialog over a session page, the core's peer option store
// working or failing.
class WaylandConsentDialogTest : public RemoteToolbarTest {
 protected:
  // Wraps the base fixture's core answers before the page opens, so that calls made while opening
  // already pass through the wrapper. The clipboard text set at the end is what the typing checks
  // expect.
  void SetUp() override {
    base_ = core.answer;
    core.answer = [this](const QString& name, const QVariantList& args) -> QVariant {
      if (name == "main_set_peer_option") {
        // Stored under "peer:<id>:<option>". When the store is off the value is dropped but the
        // answer is the same empty one, so a failure shows only when the option is read back.
        if (storeWorks) core.options["peer:" + args.value(0).toString() + ":" + args.value(1).toString()] = args.value(2).toString();
        return QVariant();
      }
      return base_(name, args);
    };
    RemotePage::Args a;
    a.installInput = installRemotePageInput;
    openToolbar("Linux", std::move(a));
    QApplication::clipboard()->setText("clip text");
  }
  // Sets both halves of the condition; a Linux platform or the is_wayland flag alone brings up no
  // dialog.
  void wayland(bool on) {
    page->ffiModel().pi.platform = "Linux";
    page->ffiModel().pi.platformAdditions["is_wayland"] = on;
  }
  // The page goes first, while base_ and storeWorks still exist, because calls it makes on closing
  // can still reach the lambda that uses them.
  void TearDown() override { page.reset(); }
  QString tag() const { return waylandKeyboardDialogTag(page->sessionId()); }
  // Null while no consent dialog is open for this session, which the tests use as the check that
  // it closed.
  QWidget* dialog() const { return page->dialogs().view(tag()); }
  void press(const QString& name) {
    ASSERT_NE(dialog(), nullptr);
    auto* b = dialog()->findChild<QPushButton*>(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    settle();
  }
  // The texts sent to the peer in call order, gathered over the whole test and not since the last
  // check.
  QStringList typed() const {
    QStringList out;
    for (const auto& a : core.argsOf("session_input_string")) out << a.value(1).toString();
    return out;
  }
  QStringList toasts() const {
    QStringList out;
    for (auto* l : page->widget()->findChildren<QLabel*>()) {
      if (l->objectName() == "toast") out << l->text();
    }
    return out;
  }
  bool storeWorks = true;
  std::function<QVariant(const QString&, const QVariantList&)> base_;
};

TEST_F(WaylandConsentDialogTest, PeersWithoutWaylandGetTheClipboardTypedAtOnce) {
  // Each pair lacks one half of the condition: the first has the flag but not Linux, the second
  // Linux but not the flag.
  for (const auto& [platform, isWayland] : std::vector<std::pair<QString, bool>>{{"Mac OS", true}, {"Linux", false}}) {
    page->ffiModel().pi.platform = platform;
    page->ffiModel().pi.platformAdditions["is_wayland"] = isWayland;
    sendClipboardKeystrokes(page->ffiModel(), page->widget());
    settle();
    EXPECT_EQ(dialog(), nullptr);
  }
  // Two entries because the record grows over both passes, one for each platform.
  EXPECT_EQ(typed(), (QStringList{"clip text", "clip text"}));
}

TEST_F(WaylandConsentDialogTest, ConsentWithoutRememberSuppressesThisSessionAndStoresNothing) {
  wayland(true);
  sendClipboardKeystrokes(page->ffiModel(), page->widget());
  settle();
  ASSERT_NE(dialog(), nullptr);
  // Soft keyboard input is held back while the question is open and must return with the consent
  // below.
  EXPECT_FALSE(page->ffi().input->softKeyboardInput);
  EXPECT_TRUE(typed().isEmpty());
  press("OK");
  EXPECT_EQ(typed(), QStringList{"clip text"});
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_TRUE(page->ffi().input->softKeyboardInput);
  // Without "remember" the consent lives only in the suppression for this session, and the peer's
  // options stay untouched.
  EXPECT_TRUE(core.argsOf("main_set_peer_option").empty());
  EXPECT_TRUE(waylandPromptSuppression(engine).isSuppressed(page->sessionId().toStdString()));
  // The reset stores the false value, asks again and says so.
  resetWaylandKeyboardChoice(page->ffiModel(), page->widget());
  settle();
  ASSERT_EQ(core.argsOf("main_set_peer_option").size(), 1u);
  EXPECT_EQ(core.argsOf("main_set_peer_option")[0].value(2).toString(),
            bool2option(engine, kWaylandKeyboardOption, false));
  // The reset must lift the session's suppression as well as store the value, or the next attempt
  // would not ask again.
  EXPECT_FALSE(waylandPromptSuppression(engine).isSuppressed(page->sessionId().toStdString()));
  EXPECT_TRUE(toasts().contains("Successful"));
}

TEST_F(WaylandConsentDialogTest, RememberWithAFailingStoreTypesAndToastsFailed) {
  wayland(true);
  // Switched off after SetUp, so only the write made by "remember" is lost.
  storeWorks = false;
  sendClipboardKeystrokes(page->ffiModel(), page->widget());
  settle();
  ASSERT_NE(dialog(), nullptr);
  dialog()->findChild<QCheckBox*>("remember")->setChecked(true);
  settle();
  press("OK");
  // A failed store does not take back the consent: the text is typed and this session stays
  // suppressed, and only the toast tells of the failure.
  EXPECT_EQ(typed(), QStringList{"clip text"});
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_TRUE(waylandPromptSuppression(engine).isSuppressed(page->sessionId().toStdString()));
  EXPECT_TRUE(toasts().contains("Failed"));
}

TEST_F(WaylandConsentDialogTest, TheExplanationLinkOpensItsPageAndABrowserThatCannotIsLogged) {
  wayland(true);
  sendClipboardKeystrokes(page->ffiModel(), page->widget());
  settle();
  for (bool opens : {true, false}) {
    SCOPED_TRACE(opens);
    // A new capture in each pass, so the count starts at zero: no entry when the browser opens,
    // one when it cannot.
    LogCapture log;
    urlOpens = opens;
    press("Why this happens");
    EXPECT_EQ(log.count("Failed to open Wayland keyboard issue URL"), opens ? 0 : 1);
    EXPECT_NE(dialog(), nullptr);  // the dialog stays open
  }
  // Both passes tried to open the page, the failing one too. Following the link is no consent, so
  // nothing is typed.
  ASSERT_EQ(opened.size(), 2);
  EXPECT_TRUE(opened[0].contains("Wayland-keyboard-input"));
  EXPECT_TRUE(typed().isEmpty());
}

TEST_F(WaylandConsentDialogTest, CancelTypesNothing) {
  wayland(true);
  sendClipboardKeystrokes(page->ffiModel(), page->widget());
  settle();
  press("Cancel");
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_TRUE(typed().isEmpty());
  // Cancel leaves no suppression behind, so refusing once does not silence the question for the
  // session.
  EXPECT_FALSE(waylandPromptSuppression(engine).isSuppressed(page->sessionId().toStdString()));
}

}  // namespace
}  // namespace veltrano::ui::testing
