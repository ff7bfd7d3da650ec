/*
 * Drives the option helpers and the remote block with tables of stored values and compares what
 * they return, write or lock. The conversions between text and bool are checked as pure results,
 * while the other helpers talk to a recording core whose options, answers and log each test sets
 * up and reads back. Core answers arrive later, so a test calls settle() before it looks at their
 * effect. The remote block also depends on the manual clock, which has to be advanced past its
 * delayed check.
 */
#include <QLabel>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/common/options.hpp"

namespace veltrano::ui::testing {
namespace {

using OptionsTest = UiFixture;

// The row holds the stored text of one key and the bool it has to read as; key and value are
// printed when a row fails.
struct BoolCase {
  const char* key;
  const char* value;
  bool expected;
};

TEST(Option2Bool, ReadsEachKeyKind) {
  // The key decides how an unset value reads: "enable-keyboard" with "" is true, "stop-service"
  // with "" is false. For "force-always-relay" a stray "x" is still false, whereas "other" takes
  // any text but "N" as true.
  const BoolCase cases[] = {
      {"enable-keyboard", "", true},       {"keep-awake-during-outgoing-sessions", "", true},
      {"allow-remote-config-modification", "", false}, {"stop-service", "", false},
      {"direct-server", "Y", true},        {"force-always-relay", "x", false},
      {"enable-keyboard", "N", false},     {"allow-x", "N", false},
      {"other", "N", false},               {"other", "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(option2bool(c.key, c.value), c.expected) << c.key << "=" << c.value;
}

struct StoreCase {
  const char* key;
  bool value;
  const char* ordinary;
  const char* custom;
};

TEST_F(OptionsTest, Bool2OptionWritesExplicitDefaultsOnlyInACustomClient) {
  // In an ordinary client a value equal to the key's default is stored as "": "enable-keyboard"
  // true gives "", false gives "N". "enable-webrtc" true gives "Y" in spite of its prefix. The
  // custom column holds an explicit "Y" or "N" in every row.
  const StoreCase cases[] = {
      {"enable-keyboard", true, "", "Y"},   {"enable-keyboard", false, "N", "N"},
      {"enable-webrtc", true, "Y", "Y"},    {"enable-udp-punch", false, "N", "N"},
      {"allow-remote-config-modification", false, "", "N"}, {"allow-x", true, "Y", "Y"},
      {"stop-service", false, "", "N"},     {"other", true, "Y", "Y"},
  };
  for (bool custom : {false, true}) {
    core.customClient = custom;
    // The engine holds its own customClient value, which has to be dropped when the core's answer
    // changes, or the second pass could still work with the first one's.
    engine.customClient.reset();
    for (const auto& c : cases)
      EXPECT_EQ(bool2option(engine, c.key, c.value), custom ? c.custom : c.ordinary) << c.key << " custom=" << custom;
  }
}

TEST_F(OptionsTest, FailedToTextIsTranslatedPieceByPiece) {
  core.translations = {{"Failed to a", "A!"}, {"b", "B!"}, {"c", "C!"}, {"Failed to x", "X!"}};
  // The text is cut at ": " and each piece is looked up by itself, the first with its "Failed to"
  // prefix, then joined again with ": ".
  EXPECT_EQ(translate(engine, "Failed to a: b: c"), "A!: B!: C!");
  // Clearing the log here leaves just the lookups of the next call, which shows that a text with a
  // single piece is asked for once.
  core.log.clear();
  EXPECT_EQ(translate(engine, "Failed to x"), "X!");
  EXPECT_EQ(core.log, QStringList{"translate Failed to x"});
}

TEST_F(OptionsTest, WhitelistNotEmpty) {
  // A lone "," holds no address and therefore counts as empty.
  for (auto [value, expected] : {std::pair{"", false}, {",", false}, {"10.0.0.1", true}}) {
    core.options["whitelist"] = value;
    EXPECT_EQ(whitelistNotEmpty(engine), expected) << value;
  }
}

TEST_F(OptionsTest, StartServiceAsksForAdministratorRightsWhenInstalled) {
  core.installed = true;
  core.superUser = false;
  start_service(engine, true);
  settle();  // the prompt answers later
  // Without the rights the call ends at the permission check and no option is written.
  EXPECT_EQ(core.changes(), QStringList{"main_check_super_user_permission"});
  core.superUser = true;
  start_service(engine, true);
  settle();
  start_service(engine, false);
  settle();
  // The permission is asked for again on each call. Starting clears stop-service to "", stopping
  // stores "Y".
  EXPECT_EQ(core.changes(), (QStringList{"main_check_super_user_permission", "main_check_super_user_permission",
                                         "main_set_option stop-service=", "main_check_super_user_permission",
                                         "main_set_option stop-service=Y"}));
}

TEST_F(OptionsTest, CanBeBlockedFollowsAccessMode) {
  struct Case {
    const char* byPermissions;
    const char* mode;
    const char* allow;
    bool expected;
  } cases[] = {{"", "view", "Y", true},   {"", "custom", "Y", false}, {"", "custom", "", true},
               {"", "full", "", false},   {"", "", "Y", false},       {"true", "view", "", false},
               {"false", "full", "Y", true}};
  // A non-empty answer by permissions overrides the mode: "true" unblocks even "view", "false"
  // blocks even "full". With "" the mode decides: "view" blocks although changes are allowed,
  // "custom" blocks unless they are allowed with "Y", and "full" does not block.
  for (const auto& c : cases) {
    core.common["is-remote-modify-enabled-by-control-permissions"] = c.byPermissions;
    core.options["access-mode"] = c.mode;
    core.options["allow-remote-config-modification"] = c.allow;
    EXPECT_EQ(canBeBlocked(engine), c.expected) << c.byPermissions << " " << c.mode << " " << c.allow;
  }
}

TEST_F(OptionsTest, RemoteMouseJustBeforeThePointerEntersLocksTheView) {
  core.options["access-mode"] = "view";
  for (auto [sinceMouse, locks] : {std::pair{50, true}, {200, false}}) {
    auto* child = new QLabel("settings");
    std::unique_ptr<QWidget> view(buildRemoteBlock(engine, child, true, canBeBlocked));
    view->resize(200, 100);
    view->show();
    // By the time the delayed check runs, the last remote mouse is 50 + 120 = 170 ms old in the
    // first round and 200 + 120 = 320 ms in the second; only the first locks.
    core.mouseTime = clock.nowMs() - sinceMouse;
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(view.get(), &enter);
    EXPECT_TRUE(child->isEnabled());  // the check takes 120 ms
    clock.advance(120);
    settle();  // the last remote mouse time comes from the core later
    EXPECT_EQ(!child->isEnabled(), locks) << sinceMouse;
    auto* mask = view->findChild<QWidget*>("remoteBlockMask");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->isVisible(), locks);
    // Leaving unlocks at once, with no clock step in between, so a locked view cannot stay locked
    // after the pointer has gone.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view.get(), &leave);
    EXPECT_TRUE(child->isEnabled());
    EXPECT_FALSE(mask->isVisible());
  }
}

TEST_F(OptionsTest, AViewThatCannotBeBlockedNeverLocks) {
  core.options["access-mode"] = "full";
  auto* child = new QLabel("home");
  std::unique_ptr<QWidget> view(buildRemoteBlock(engine, child, false, canBeBlocked));
  // Remote mouse use at this very moment would be the strongest reason to lock, so only the access
  // mode can keep the view open.
  core.mouseTime = clock.nowMs();
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(view.get(), &enter);
  clock.advance(200);
  EXPECT_TRUE(child->isEnabled());
  // The core is not even asked for the mouse time when the view cannot be blocked.
  EXPECT_FALSE(core.log.contains("main_check_mouse_time"));
}

TEST(CommandKey, SuperIsCommandAndCtrlIsNot) {
  // Qt reports the Super or Windows key as MetaModifier, except on macOS, where it swaps Meta and
  // Control by default.
  EXPECT_TRUE(isCommandModifier(Qt::MetaModifier));
  EXPECT_FALSE(isCommandModifier(Qt::ControlModifier));
}

}  // namespace
}  // namespace veltrano::ui::testing
