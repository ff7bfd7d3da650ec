// Keyboard shortcuts of a session: the catalogue and its platform filter,
// the stored bindings and their display texts, the key names (against the
// core's matcher), enabling with the core's defaults, and the triggered
// actions with their guards. A recording core, real widgets offscreen.
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "keyboard/shortcuts/shortcuts.hpp"
#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/shortcut_actions.hpp"
#include "ui/models/input/shortcut_model.hpp"
#include "ui/models/peer_states.hpp"
#include "vorix/keys/key_table.hpp"

namespace veltrano::ui::testing {
namespace {

const QUuid kUuid("1b4e28ba-2fa1-11d2-883f-0016d3cca427");

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

QJsonObject binding(const QString& action, const QStringList& mods, const QString& key) {
  return {{"action", action}, {"mods", QJsonArray::fromStringList(mods)}, {"key", key}};
}

TabInfo tab(const QString& key) {
  TabInfo t;
  t.key = key;
  t.label = key;
  return t;
}

QStringList idsOf(const std::vector<KeyboardShortcutActionGroup>& groups) {
  QStringList out;
  for (const auto& e : allActionEntries(groups)) out << e.id;
  return out;
}

TEST(ShortcutCatalogue, HoldsFiftyFiveActionsAndThisPlatformWithholdsOnlyResetCanvas) {
  const QStringList all = idsOf(keyboardShortcutActionGroups());
  EXPECT_EQ(all.size(), 55);
  EXPECT_EQ(QStringList(all).removeDuplicates(), 0);
  EXPECT_EQ(all.first(), "switch_display_next");
  EXPECT_EQ(all.last(), "switch_tab_prev");
  QStringList offered = idsOf(filterKeyboardShortcutActionGroupsForPlatform(currentPlatformCapabilities()));
  QStringList expected = all;
  expected.removeAll("reset_canvas");
  EXPECT_EQ(offered, expected);
}

TEST(ShortcutCatalogue, FilterDropsEmptySubgroupsAndGroups) {
  ShortcutPlatformCapabilities caps;
  caps.excluded = {"switch_display_next", "switch_display_prev", "switch_display_all", "plug_out_all_virtual_displays"};
  const auto groups = filterKeyboardShortcutActionGroupsForPlatform(caps);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front().title, "Control Actions");
  for (const auto& g : groups) {
    if (g.title != "Display") continue;
    for (const auto& c : g.children) {
      if (const auto* s = std::get_if<KeyboardShortcutActionSubgroup>(&c)) {
        EXPECT_NE(s->title, "Virtual display");
      }
    }
  }
  EXPECT_EQ(keyboardShortcutActionGroups().front().title, "Monitor");  // the catalogue itself stays
}

TEST(ShortcutBindings, ValidationKeepsOnlyWellFormedEntries) {
  const QJsonArray list{binding("a", {"shift", "primary"}, "digit1"),
                        binding("b", {"meta"}, "a"),
                        QJsonObject{{"action", "c"}, {"mods", QJsonArray{1}}, {"key", "a"}},
                        QJsonObject{{"action", "d"}, {"mods", QJsonArray{}}, {"key", 5}},
                        QJsonObject{{"action", "e"}, {"key", "a"}},
                        binding("f", {}, "b"),
                        "text"};
  QStringList kept;
  for (const auto& b : shortcutBindingMapsFrom(list)) kept << b.value("action").toString();
  EXPECT_EQ(kept, (QStringList{"a", "f"}));
  EXPECT_TRUE(shortcutBindingMapsFrom(QJsonObject{}).isEmpty());
  EXPECT_EQ(canonicalShortcutModsForSave({"shift", "meta", "primary", "alt"}), (QStringList{"primary", "alt", "shift"}));
}

TEST(ShortcutBindings, DisplayTexts) {
  struct Case {
    QStringList mods;
    QString key, shown;
  };
  const Case cases[] = {{{"shift", "primary"}, "digit1", "Cmd+Shift+1"}, {{"alt"}, "f5", "Option+F5"},
                        {{"ctrl"}, "page_down", "Control+PgDn"},        {{"ctrl", "alt"}, "delete", "Control+Option+Del"},
                        {{"primary"}, "a", "Cmd+A"},                    {{"shift"}, "arrow_left", "Shift+Left"}};
  for (const auto& c : cases) EXPECT_EQ(shortcutDisplayText(binding("x", c.mods, c.key)), c.shown) << c.key.toStdString();
}

TEST(ShortcutBindings, KeyNamesAgreeWithTheCoreOnEveryKeyRow) {
  int named = 0;
  for (const auto& row : vorix::key_rows()) {
    const auto core = marivolte::keyboard::shortcuts::key_name(marivolte::keyboard::LocalKey(row.key));
    if (row.hid == 0) {
      EXPECT_FALSE(core.has_value()) << static_cast<int>(row.key);
      continue;
    }
    const auto ui = physicalKeyName(0x70000u | row.hid);
    ASSERT_EQ(ui.has_value(), core.has_value()) << "hid " << row.hid;
    if (ui) {
      EXPECT_EQ(ui->toStdString(), std::string(*core)) << "hid " << row.hid;
      ++named;
    }
  }
  EXPECT_GE(named, 60);
  EXPECT_FALSE(physicalKeyName(0x70029).has_value());  // Escape
  EXPECT_FALSE(physicalKeyName(0x70036).has_value());  // comma
  EXPECT_FALSE(physicalKeyName(0x0C0004).has_value());  // another usage page
}

class ShortcutModelTest : public UiFixture {
 protected:
  void store(const QJsonObject& o) { core.localOptions[kKeyboardShortcutsOption] = compact(o); }
  QJsonObject stored() const {
    return QJsonDocument::fromJson(core.localOptions.value(kKeyboardShortcutsOption).toUtf8()).object();
  }
  FFI ffi{engine.platformFFI(), kUuid};
  FfiModel model{engine, ffi, *dialogs};
  ShortcutModel shortcuts{engine.core(), &ffi};
};

TEST_F(ShortcutModelTest, EnablingSeedsTheCoreDefaultsWithoutTheTwoWithheldActions) {
  core.answers["main_get_default_keyboard_shortcuts"] = QString::fromUtf8(QJsonDocument(QJsonArray{
          binding("send_ctrl_alt_del", {"primary", "alt", "shift"}, "delete"),
          binding("reset_canvas", {"primary", "alt", "shift"}, "r"),
          binding("toggle_fullscreen", {"primary", "alt", "shift"}, "f"),
          binding("bad", {"meta"}, "x")}).toJson());
  store({{"other", 7}});
  shortcuts.setEnabled(true);
  const QJsonObject o = stored();
  EXPECT_EQ(o.value("other").toInt(), 7);
  EXPECT_TRUE(o.value("enabled").toBool());
  ASSERT_EQ(o.value("bindings").toArray().size(), 1);
  EXPECT_EQ(o.value("bindings").toArray()[0].toObject().value("action").toString(), "toggle_fullscreen");
  EXPECT_EQ(core.names().filter("main_reload_keyboard_shortcuts").size(), 1);

  // Enabling again keeps the user's bindings, dropping malformed ones only.
  store({{"enabled", false}, {"bindings", QJsonArray{binding("close_tab", {"ctrl"}, "w"), binding("x", {"meta"}, "a")}}});
  shortcuts.setEnabled(true);
  ASSERT_EQ(stored().value("bindings").toArray().size(), 1);
  EXPECT_EQ(stored().value("bindings").toArray()[0].toObject().value("action").toString(), "close_tab");
  EXPECT_TRUE(shortcuts.isEnabled());
  shortcuts.setPassThrough(true);
  EXPECT_TRUE(shortcuts.isPassThrough());
}

TEST_F(ShortcutModelTest, ConfigOfUnreadableTextIsDisabledAndActiveFormDropsWithheldActions) {
  core.localOptions[kKeyboardShortcutsOption] = "{not json";
  EXPECT_FALSE(shortcuts.config().enabled);
  store({{"enabled", true},
         {"bindings", QJsonArray{binding("reset_canvas", {"ctrl"}, "r"), binding("own_action", {"ctrl"}, "o")}}});
  EXPECT_EQ(shortcuts.config().bindings.size(), 2);
  ASSERT_EQ(shortcuts.config(true).bindings.size(), 1);
  EXPECT_EQ(shortcuts.config(true).bindings[0].value("action").toString(), "own_action");
}

TEST_F(ShortcutModelTest, DisplayTextFollowsTheSwitches) {
  store({{"enabled", false}, {"bindings", QJsonArray{binding("toggle_chat", {"alt"}, "f5")}}});
  EXPECT_FALSE(ShortcutDisplay::formatFor(engine.core(), "toggle_chat").has_value());
  EXPECT_EQ(ShortcutDisplay::formatFor(engine.core(), "toggle_chat", false), "Option+F5");
  store({{"enabled", true}, {"pass_through", true}, {"bindings", QJsonArray{binding("toggle_chat", {"alt"}, "f5")}}});
  EXPECT_FALSE(ShortcutDisplay::formatFor(engine.core(), "toggle_chat").has_value());
  store({{"enabled", true}, {"bindings", QJsonArray{binding("toggle_chat", {"alt"}, "f5")}}});
  EXPECT_EQ(ShortcutDisplay::formatFor(engine.core(), "toggle_chat"), "Option+F5");
  core.localOptions[kKeyboardShortcutsOption] = "[1]";
  EXPECT_FALSE(ShortcutDisplay::formatFor(engine.core(), "toggle_chat", false).has_value());
}

TEST_F(ShortcutModelTest, TriggeredActionsRunQueuedAndRespectTheToolbarOptions) {
  QStringList ran;
  shortcuts.registerAction("toggle_view_only", [&] { ran << "view"; });
  shortcuts.registerAction("toggle_chat", [&] { ran << "chat"; });
  core.buildinOptions["hide-toolbar-keyboard-settings"] = "Y";
  shortcuts.onTriggered("toggle_view_only");
  shortcuts.onTriggered("toggle_chat");
  EXPECT_TRUE(ran.isEmpty());  // handlers run after onTriggered returns
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, QStringList{"chat"});

  LogCapture log;
  shortcuts.onTriggered("pin_toolbar");
  QCoreApplication::processEvents();
  EXPECT_EQ(log.count("shortcut_triggered: no handler for pin_toolbar"), 1);
}

TEST_F(ShortcutModelTest, ARefresherReplacedWhileItRunsStopsTheHandler) {
  QStringList ran;
  shortcuts.registerAction("toggle_mute", [&] { ran << "mute"; });
  shortcuts.registerRefresher({"toggle_mute"}, [&] {
    ran << "refresh";
    shortcuts.registerRefresher({"toggle_mute"}, [&] { ran << "refresh2"; });
  });
  shortcuts.onTriggered("toggle_mute");
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, QStringList{"refresh"});
  shortcuts.onTriggered("toggle_mute");
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, (QStringList{"refresh", "refresh2", "mute"}));
  ffi.close(false);
  shortcuts.onTriggered("toggle_mute");
  QCoreApplication::processEvents();
  EXPECT_EQ(ran.size(), 3);  // a closed session runs nothing
}

TEST_F(ShortcutModelTest, SessionActionsStepDisplaysAndTabsAndToggleViewOnly) {
  ffi.start("p1", {});
  model.pi.displays = {Display{}, Display{}, Display{}};
  model.pi.currentDisplay = 2;
  model.pi.isSupportMultiUiSession = true;
  QList<int> shown;
  DesktopTabController tabs(engine, DesktopTabType::remoteScreen);
  for (const char* k : {"p1", "p2", "p3"}) tabs.add(tab(k));
  tabs.jumpTo(0);
  SessionShortcutTargets t;
  t.tabController = &tabs;
  t.openDisplay = [&](int d, bool) { shown << d; };
  registerSessionShortcutActions(shortcuts, model, t);
  const auto fire = [&](const QString& a) {
    shortcuts.onTriggered(a);
    QCoreApplication::processEvents();
  };
  fire("switch_display_next");  // wraps from the last display
  model.pi.currentDisplay = -1;
  fire("switch_display_prev");  // all displays shown: the last one
  fire("switch_display_next");
  EXPECT_EQ(shown, (QList<int>{0, 2, 0}));
  fire("switch_tab_prev");
  EXPECT_EQ(tabs.selected(), 2);

  core.answer = [](const QString& n, const QVariantList& a) -> QVariant {
    if (n == "session_get_toggle_option_sync" && a.value(1) == "view-only") return true;
    return {};
  };
  model.pi.version = "1.5.0";
  fire("toggle_view_only");
  settle();  // the new state is read on the core's answer
  EXPECT_TRUE(model.viewOnly);
  EXPECT_EQ(core.argsOf("session_toggle_option").back().value(1).toString(), "view-only");
}

TEST_F(ShortcutModelTest, CloseTabRunsAndKeyboardModeTranslateIsRefusedWithTheOwnInputSource) {
  ffi.start("p1", {});
  DesktopTabController tabs(engine, DesktopTabType::remoteScreen);
  tabs.add(tab("p1"));
  tabs.add(tab("p2"));
  SessionShortcutTargets t;
  t.tabController = &tabs;
  registerSessionShortcutActions(shortcuts, model, t);
  shortcuts.onTriggered("close_tab");
  QCoreApplication::processEvents();
  EXPECT_EQ(tabs.indexOf("p1"), -1);

  core.answers["main_get_input_source"] = "Input source 2";
  core.answers["session_is_keyboard_mode_supported"] = true;
  shortcuts.onTriggered("keyboard_mode_translate");
  QCoreApplication::processEvents();
  EXPECT_TRUE(core.argsOf("session_set_keyboard_mode").empty());
  shortcuts.onTriggered("keyboard_mode_map");
  QCoreApplication::processEvents();
  ASSERT_EQ(core.argsOf("session_set_keyboard_mode").size(), 1u);
}

// Privacy mode, virtual displays and the toolbar pin by shortcut.
TEST_F(ShortcutModelTest, PrivacyVirtualDisplayAndPinActions) {
  ffi.start("p1", {});
  initSharedStates(engine, "p1");
  model.pi.platform = "Linux";  // its privacy mode keeps the first display
  model.pi.features.privacyMode = true;
  model.pi.displays = {Display{}, Display{}};
  model.pi.currentDisplay = 0;
  ToolbarState toolbar;
  SessionShortcutTargets t;
  t.toolbarState = &toolbar;
  registerSessionShortcutActions(shortcuts, model, t);
  const auto fire = [&](const QString& a) {
    shortcuts.onTriggered(a);
    QCoreApplication::processEvents();
  };
  fire("pin_toolbar");
  EXPECT_TRUE(toolbar.pin());

  // A peer without an implementation list: the one privacy option.
  fire("privacy_mode_1");
  ASSERT_EQ(core.argsOf("session_toggle_option").size(), 1u);
  EXPECT_EQ(core.argsOf("session_toggle_option")[0].value(1).toString(), "privacy-mode");

  model.pi.platformAdditions["supported_privacy_mode_impl"] = QVariantList{
      QVariantList{"privacy_mode_impl_mag", "privacy_mode_impl_mag_tip"},
      QVariantList{"privacy_mode_impl_virtual_display", "privacy_mode_impl_virtual_display_tip"}};
  fire("privacy_mode_2");
  ASSERT_EQ(core.argsOf("session_toggle_privacy_mode").size(), 1u);
  EXPECT_EQ(core.argsOf("session_toggle_privacy_mode")[0].mid(1),
            (QVariantList{"privacy_mode_impl_virtual_display", true}));
  // Switching off the active one needs no display check; on another display a new one is refused.
  PrivacyModeState::find(engine, "p1").value()->set("privacy_mode_impl_virtual_display");
  model.pi.currentDisplay = 1;
  fire("privacy_mode_2");
  fire("privacy_mode_1");
  ASSERT_EQ(core.argsOf("session_toggle_privacy_mode").size(), 2u);
  EXPECT_EQ(core.argsOf("session_toggle_privacy_mode")[1].mid(1),
            (QVariantList{"privacy_mode_impl_virtual_display", false}));
  model.cachedPeerData.permissions["privacy_mode"] = false;
  PrivacyModeState::find(engine, "p1").value()->set(QString());
  fire("privacy_mode_1");  // the permission is off
  EXPECT_EQ(core.argsOf("session_toggle_privacy_mode").size(), 2u);

  // Plugging out needs a Windows peer with an installed driver, and an Amyuni driver a display to plug out.
  model.pi.platform = "Windows";
  fire("plug_out_all_virtual_displays");
  model.pi.platformAdditions["is_installed"] = true;
  model.pi.platformAdditions["idd_impl"] = "amyuni_idd";
  model.pi.platformAdditions["amyuni_virtual_displays"] = 0;
  fire("plug_out_all_virtual_displays");
  EXPECT_TRUE(core.argsOf("session_toggle_virtual_display").empty());
  model.pi.platformAdditions["amyuni_virtual_displays"] = 2;
  fire("plug_out_all_virtual_displays");
  ASSERT_EQ(core.argsOf("session_toggle_virtual_display").size(), 1u);
  EXPECT_EQ(core.argsOf("session_toggle_virtual_display")[0].mid(1), (QVariantList{-1, false}));
}

}  // namespace
}  // namespace veltrano::ui::testing
