// The remote toolbar's session menus on a remote page, real widgets offscreen
// over the recording core: the control, keyboard and display menus
// are opened by clicks, their items clicked, and the core calls and shown
// entries checked; the shortcuts run what the shown entry would.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLayout>

#include "tests/ui/toolbar_menus_fixture.hpp"

namespace veltrano::ui::testing {
namespace {

TEST_F(ToolbarMenusTest, ControlMenuOfALinuxPeerInOrderAndItsItemsCallTheCore) {
  openToolbar("Linux");
  PopupMenu* menu = openMenu("Control Actions");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(texts(menu), (QStringList{"OS Password", "Send clipboard keystrokes", "Transfer file", "View camera",
                                      "Terminal (beta)", "TCP tunneling", "Note", "-", "Insert Ctrl + Alt + Del",
                                      "Restart remote device", "Insert Lock", "Switch Sides", "Refresh",
                                      "Take screenshot"}));
  // The toolbar's menu style: rows 6 in from the sides and 14 from the top, a frame in the toolbar's border colour.
  menu->layout()->activate();
  menu->scrollArea()->widget()->layout()->activate();
  EXPECT_EQ(item(menu, "OS Password")->pos(), QPoint(6, 14));
  const QColor frame = menu->grab().toImage().pixelColor(0, menu->height() / 2);
  const QColor border = ToolbarTheme::borderColor(), under = menu->palette().color(QPalette::Window);
  const auto over = [&border](int below, int c) { return c * border.alphaF() + below * (1 - border.alphaF()); };
  EXPECT_NEAR(frame.red(), over(under.red(), border.red()), 2);
  EXPECT_NEAR(frame.blue(), over(under.blue(), border.blue()), 2);
  // Its corners rounded at 7: the window's shape leaves the corner out, not the edge beside it.
  const QRegion shape = menu->mask();
  EXPECT_FALSE(shape.contains(QPoint(0, 0)));
  EXPECT_FALSE(shape.contains(QPoint(menu->width() - 1, menu->height() - 1)));
  EXPECT_TRUE(shape.contains(QPoint(ToolbarTheme::kMenuRadius, 0)));
  EXPECT_TRUE(shape.contains(QPoint(0, menu->height() / 2)));
  click(menu, "Insert Ctrl + Alt + Del");
  EXPECT_EQ(calls("session_ctrl_alt_del"), 1);
  menu = openMenu("Control Actions");
  click(menu, "Insert Lock");
  EXPECT_EQ(calls("session_lock_screen"), 1);
  menu = openMenu("Control Actions");
  click(menu, "Refresh");
  ASSERT_EQ(calls("session_refresh"), 1);
  EXPECT_EQ(core.argsOf("session_refresh")[0].value(1).toInt(), 0);
  // The restart asks first; OK sends it.
  menu = openMenu("Control Actions");
  click(menu, "Restart remote device");
  EXPECT_EQ(calls("session_restart_remote_device"), 0);
  EXPECT_TRUE(page->dialogs().tags().size() > 0);
}

// The peer's events through its session stream: "Request Elevation" is
// offered to a Windows peer without secure attention until it reports its
// portable service running, and each new peer info forgets the resolutions
// chosen before.
TEST_F(ToolbarMenusTest, ElevationGoesWhileThePortableServiceRunsAndAPeerInfoForgetsTheResolutions) {
  openToolbar("Windows");
  const auto send = [this](const QJsonObject& e) {
    stream(QVariantList{0, QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact))});
    settle();
  };
  const QJsonObject info{{"name", "peer_info"},        {"version", "1.5.5"},     {"username", "u"},
                         {"hostname", "h"},            {"platform", "Windows"},  {"sas_enabled", "false"},
                         {"current_display", "0"},     {"features", "{}"},
                         {"displays", R"([{"x":0,"y":0,"width":1920,"height":1080}])"}};
  const auto offered = [this] {
    PopupMenu* menu = openMenu("Control Actions");
    if (menu == nullptr) return false;
    const bool on = item(menu, "Request Elevation") != nullptr;
    menu->close();
    settle();
    return on;
  };
  send(info);
  EXPECT_TRUE(offered());
  engine.stateGlobal().setLastResolutionGroupValue("peer1", 0, "custom");
  send({{"name", "portable_service_running"}, {"running", "true"}});
  EXPECT_FALSE(offered());
  send(info);
  EXPECT_TRUE(offered());
  EXPECT_EQ(engine.stateGlobal().getLastResolutionGroupValue("peer1", 0), std::nullopt);
  QJsonObject sas = info;
  sas["sas_enabled"] = "true";  // the peer's secure attention already runs elevated
  send(sas);
  EXPECT_FALSE(offered());
}

// Picking another display puts the peer's pointer at that display's corner.
TEST_F(ToolbarMenusTest, SwitchingToAnotherDisplayMovesThePeersPointerToItsCorner) {
  openToolbar("Linux");
  peerDisplays({display(0, 0, 1920, 1080), display(1920, 40, 1280, 720)}, "Linux", 0);
  PopupMenu* menu = openMenu("Select Monitor");
  ASSERT_NE(menu, nullptr);
  auto* second = menu->findChild<IconMenuButton*>("monitor_2");
  ASSERT_NE(second, nullptr);
  const size_t before = core.argsOf("session_send_mouse").size();
  QTest::mouseClick(second, Qt::LeftButton);
  settle();
  const auto sent = core.argsOf("session_send_mouse");
  QStringList moves;  // the menu's own refresh of the pointer comes with it
  for (size_t i = before; i < sent.size(); ++i) moves << sent[i].value(1).toString();
  EXPECT_TRUE(moves.contains(R"({"x":"1920","y":"40"})")) << moves.join(" ").toStdString();
}

TEST_F(ToolbarMenusTest, CameraViewGetsAtMostRefreshAndScreenshot) {
  openToolbar("Linux", true);
  PopupMenu* menu = openMenu("Control Actions");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(texts(menu), (QStringList{"Refresh", "Take screenshot"}));
  // No keyboard menu in a camera view.
  EXPECT_EQ(toolbar->root()->findChild<IconSubmenuButton*>("Keyboard Settings"), nullptr);
}

TEST_F(ToolbarMenusTest, ControlEntriesFollowPermissionsViewOnlyPlatformAndSessions) {
  struct Case {
    const char* what;
    std::function<void()> set;
    QStringList absent, present;
  };
  const std::vector<Case> cases{
      {"keyboard false", [this] { page->ffiModel().cachedPeerData.permissions["keyboard"] = false; },
       {"OS Password", "Send clipboard keystrokes", "Insert Ctrl + Alt + Del", "Insert Lock", "Switch Sides"},
       {"Refresh", "Restart remote device"}},
      {"view-only", [this] { page->ffiModel().viewOnly = true; },
       {"Insert Ctrl + Alt + Del", "Insert Lock"}, {"OS Password", "Switch Sides"}},
      {"two sessions", [this] { sessionsCount = 2; }, {"Switch Sides"}, {"Refresh"}},
      {"old peer", [this] { page->ffiModel().pi.version = "1.1.0"; }, {"Switch Sides"}, {"Refresh"}},
      {"no version", [this] { page->ffiModel().pi.version.clear(); }, {"Refresh"}, {}},
  };
  for (const Case& c : cases) {
    openToolbar("Linux");
    c.set();
    PopupMenu* menu = openMenu("Control Actions");
    ASSERT_NE(menu, nullptr) << c.what;
    for (const QString& a : c.absent) EXPECT_EQ(item(menu, a), nullptr) << c.what << " " << a.toStdString();
    for (const QString& p : c.present) EXPECT_NE(item(menu, p), nullptr) << c.what << " " << p.toStdString();
    menu->close();
    page.reset();
    settle();
  }
}

TEST_F(ToolbarMenusTest, HiddenKeyboardEntriesLeaveTheirShortcutsWithoutHandlers) {
  openToolbar("Linux");
  ASSERT_NE(openMenu("Control Actions"), nullptr);  // registers the handlers
  EXPECT_TRUE(shortcuts().hasHandler("send_ctrl_alt_del"));
  trigger("insert_lock");
  EXPECT_EQ(calls("session_lock_screen"), 1);
  page->ffiModel().cachedPeerData.permissions["keyboard"] = false;
  openMenu("Control Actions");
  EXPECT_FALSE(shortcuts().hasHandler("send_ctrl_alt_del"));
  EXPECT_FALSE(shortcuts().hasHandler("insert_lock"));
  trigger("insert_lock");
  EXPECT_EQ(calls("session_lock_screen"), 1);
}

TEST_F(ToolbarMenusTest, AllDisplaysRefreshEachAndScreenshotShowsTheMergedScreenMessage) {
  openToolbar("Linux");
  peerDisplays({display(0, 0, 100, 100), display(100, 0, 100, 100), display(200, 0, 100, 100)}, "Linux", -1);
  PopupMenu* menu = openMenu("Control Actions");
  click(menu, "Refresh");
  ASSERT_EQ(calls("session_refresh"), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(core.argsOf("session_refresh")[i].value(1).toInt(), i);
  menu = openMenu("Control Actions");
  click(menu, "Take screenshot");
  EXPECT_EQ(calls("session_take_screenshot"), 0);
  EXPECT_TRUE(page->dialogs().tags().join(" ").contains("screenshot-merged-screen-not-supported-tip"));
}

TEST_F(ToolbarMenusTest, RunningScreenshotDisablesTheEntryAndItsShortcut) {
  openToolbar("Linux");
  PopupMenu* menu = openMenu("Control Actions");
  click(menu, "Take screenshot");
  ASSERT_EQ(calls("session_take_screenshot"), 1);
  menu = openMenu("Control Actions");
  ASSERT_NE(item(menu, "Taking screenshot ..."), nullptr);
  EXPECT_FALSE(enabledItem(menu, "Taking screenshot ..."));
  trigger("screenshot");
  EXPECT_EQ(calls("session_take_screenshot"), 1);
  clock.advance(30000);  // the timer ends: the entry is back
  menu = openMenu("Control Actions");
  EXPECT_NE(item(menu, "Take screenshot"), nullptr);
}

TEST_F(ToolbarMenusTest, NoteWithoutAccessTokenLogsInFirstAndStopsUnlessItSucceeds) {
  openToolbar("Linux");
  std::vector<std::function<void(bool)>> logins;
  int notes = 0;
  ToolbarSession s = toolbarSessionOf(*page);
  s.login = [&logins](std::function<void(bool)> done) { logins.push_back(std::move(done)); };
  s.openNote = [&notes] { ++notes; };
  auto find = [&] {
    for (const TTextMenu& t : toolbarControls(s))
      if (t.text == "Note") return t;
    return TTextMenu{};
  };
  TTextMenu note = find();
  ASSERT_TRUE(note.onPressed);
  note.onPressed();
  ASSERT_EQ(logins.size(), 1u);
  logins[0](false);
  EXPECT_EQ(notes, 0);
  note.onPressed();
  logins[1](true);
  EXPECT_EQ(notes, 1);
  core.localOptions["access_token"] = "t";
  note.onPressed();
  EXPECT_EQ(logins.size(), 2u);
  EXPECT_EQ(notes, 2);
  // Without the login hook the entry is not offered.
  s.login = nullptr;
  EXPECT_FALSE(find().onPressed);
}

TEST_F(ToolbarMenusTest, BlockInputFlipsItsLabelAtOnce) {
  openToolbar("Windows");
  PopupMenu* menu = openMenu("Control Actions");
  click(menu, "Block user input");
  ASSERT_EQ(calls("session_toggle_option"), 1);
  EXPECT_EQ(core.argsOf("session_toggle_option")[0].value(1).toString(), "block-input");
  menu = openMenu("Control Actions");
  click(menu, "Unblock user input");
  EXPECT_EQ(core.argsOf("session_toggle_option")[1].value(1).toString(), "unblock-input");
}

TEST_F(ToolbarMenusTest, WaylandConsentResetIsReachableFromTheControlMenu) {
  openToolbar("Linux");
  page->ffiModel().pi.platformAdditions["is_wayland"] = true;
  PopupMenu* menu = openMenu("Control Actions");
  EXPECT_EQ(item(menu, "wayland-keyboard-input-reset-choice-tip"), nullptr);  // nothing remembered yet
  menu->close();
  sync["main_get_peer_option_sync"] = "Y";
  menu = openMenu("Control Actions");
  click(menu, "wayland-keyboard-input-reset-choice-tip");
  ASSERT_GE(calls("main_set_peer_option"), 1);
  EXPECT_EQ(core.argsOf("main_set_peer_option").back().value(1).toString(), "allow-wayland-keyboard");
}

TEST_F(ToolbarMenusTest, KeyboardTogglesFollowPlatformViewOnlyAndPermission) {
  openToolbar("Mac OS");
  PopupMenu* menu = openMenu("Keyboard Settings");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(item(menu, "Swap control-command key"), nullptr);
  menu->close();
  page.reset();
  openToolbar("Windows");
  menu = openMenu("Keyboard Settings");
  ASSERT_NE(item(menu, "Swap control-command key"), nullptr);
  click(menu, "swap-left-right-mouse");
  EXPECT_EQ(core.argsOf("session_toggle_option").back().value(1).toString(), "swap-left-right-mouse");
  // "Trackpad speed" opens its dialog over the session (the waiting dialog gone).
  page->ffiModel().dialogs().dismissAll();
  settle();
  menu = openMenu("Keyboard Settings");
  ASSERT_TRUE(enabledItem(menu, "Trackpad speed"));
  click(menu, "Trackpad speed");
  for (int i = 0; i < 5; ++i) settle();
  // This second page is never shown: the dialog is made, not drawn.
  EXPECT_EQ(made<TrackpadSpeedWidget>(), 1);
  EXPECT_EQ(page->ffiModel().dialogs().tags().size(), 1u);
  page->ffiModel().dialogs().dismissAll();
  settle();
  // The shortcut flips the value the toggle showed.
  trigger("toggle_swap_ctrl_cmd");
  EXPECT_EQ(core.argsOf("session_toggle_option").back().value(1).toString(), "allow_swap_key");
  page->ffiModel().viewOnly = true;
  menu = openMenu("Keyboard Settings");
  EXPECT_FALSE(enabledItem(menu, "Swap control-command key"));
  EXPECT_FALSE(enabledItem(menu, "Reverse mouse wheel"));
  EXPECT_EQ(item(menu, "Relative mouse mode"), nullptr);
  EXPECT_TRUE(enabledItem(menu, "Show my cursor"));
  EXPECT_FALSE(enabledItem(menu, "Trackpad speed"));
  const int before = calls("session_toggle_option");
  trigger("toggle_swap_left_right_mouse");
  EXPECT_EQ(calls("session_toggle_option"), before);
  // Without the keyboard permission the menu button goes.
  page->ffiModel().cachedPeerData.permissions["keyboard"] = false;
  toolbar->rebuild();
  EXPECT_EQ(toolbar->root()->findChild<IconSubmenuButton*>("Keyboard Settings"), nullptr);
}

TEST_F(ToolbarMenusTest, KeyboardModesAndInputSources) {
  struct Case {
    const char* what;
    QString inputSource;
    bool wayland;
    QStringList supported, shown;
  };
  const std::vector<Case> cases{
      {"all", "Input source 1", false, {"legacy", "map", "translate"}, {"Legacy mode", "Map mode", "Translate mode beta"}},
      {"source 2 with map", "Input source 2", false, {"legacy", "map", "translate"}, {"Map mode"}},
      {"source 2 without map", "Input source 2", false, {"legacy", "translate"}, {"Legacy mode"}},
      {"wayland", "Input source 1", true, {"legacy", "map", "translate"}, {"Map mode"}},
  };
  for (const Case& c : cases) {
    openToolbar("Linux");
    supportedModes = c.supported;
    sync["main_get_input_source"] = c.inputSource;
    engine.stateGlobal().getInputSource(true);
    page->ffiModel().pi.platformAdditions["is_wayland"] = c.wayland;
    PopupMenu* menu = openMenu("Keyboard Settings");
    ASSERT_NE(menu, nullptr);
    QStringList modes;
    for (const QString& t : texts(menu))
      if (t.endsWith("mode") || t.endsWith("beta")) modes << t;
    EXPECT_EQ(modes, c.shown) << c.what;
    menu->close();
    page.reset();
    settle();
  }
  openToolbar("Linux");
  sync["main_supported_input_source"] = R"([["Input source 1","input_source_1_tip"]])";
  PopupMenu* menu = openMenu("Keyboard Settings");
  EXPECT_EQ(item(menu, "input_source_1_tip"), nullptr);
  menu->close();
  sync["main_supported_input_source"] =
      R"([["Input source 1","input_source_1_tip"],["Input source 2","input_source_2_tip"]])";
  menu = openMenu("Keyboard Settings");
  EXPECT_NE(item(menu, "input_source_2_tip"), nullptr);
  click(menu, "Map mode");
  ASSERT_EQ(calls("session_set_keyboard_mode"), 1);
  EXPECT_EQ(core.argsOf("session_set_keyboard_mode")[0].value(1).toString(), "map");
}

TEST_F(ToolbarMenusTest, ViewModeNeedsAPeerOf120AndShowMyCursorTurnsViewOnlyOn) {
  openToolbar("Linux");
  page->ffiModel().pi.version = "1.1.0";
  PopupMenu* menu = openMenu("Keyboard Settings");
  EXPECT_FALSE(enabledItem(menu, "View Mode"));
  // "Show my cursor" and "Trackpad speed" are drawn indented under "View Mode".
  const auto textStart = [menu](const char* text) {
    QPushButton* b = item(menu, text);
    if (b == nullptr) return -1;
    const QImage img = b->grab().toImage();
    const QRgb bg = img.pixel(1, img.height() / 2);
    for (int x = 0; x < img.width(); ++x)
      for (int y = 0; y < img.height(); ++y)
        if (img.pixel(x, y) != bg) return x;
    return -1;
  };
  const int viewMode = textStart("View Mode");
  ASSERT_GT(viewMode, 0);
  EXPECT_GE(textStart("Show my cursor") - viewMode, 20);
  EXPECT_LT(std::abs(textStart("Reverse mouse wheel") - viewMode), 6);
  EXPECT_GE(textStart("Trackpad speed"), 16 + 26 - 2);  // a row's label starts 16 in; this one 26 more
  menu->close();
  page->ffiModel().pi.version = "1.4.8";
  menu = openMenu("Keyboard Settings");
  toggles["show-my-cursor"] = true;
  toggles["view-only"] = true;
  click(menu, "Show my cursor");
  QStringList flipped;
  for (const auto& a : core.argsOf("session_toggle_option")) flipped << a.value(1).toString();
  EXPECT_EQ(flipped, (QStringList{"show-my-cursor", "view-only"}));
  EXPECT_TRUE(page->ffiModel().viewOnly);
  EXPECT_TRUE(page->ffiModel().showMyCursor);
}

TEST_F(ToolbarMenusTest, DisplayMenuViewStyleQualityAndCodec) {
  openToolbar("Linux");
  core.answers["session_get_image_quality"] = "balanced";
  core.answers["session_alternative_codecs"] = R"({"vp8":false,"av1":false,"h264":true,"h265":false})";
  peerOptions["codec-preference"] = "auto";
  PopupMenu* menu = openMenu("Display Settings");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(texts(menu), (QStringList{"Scale original", "Scale adaptive", "Scale custom", "-", "ScrollAuto",
                                      "Scrollbar", "ScrollEdge", "-", "Image Quality", "Codec", "-",
                                      "Show remote cursor", "-", "Show quality monitor", "Mute", "Disable clipboard",
                                      "Lock after session end"}));
  // The image fits the view: the scroll styles are shown but not offered.
  EXPECT_FALSE(enabledItem(menu, "ScrollAuto"));
  EXPECT_EQ(menu->findChild<EdgeThicknessControl*>(), nullptr);
  EXPECT_TRUE(checkedItem(menu, "Scale original"));
  EXPECT_EQ(menu->findChild<CustomScaleMenuControls*>(), nullptr);
  // "Scale custom" from "original" keeps the menu open, now with the scale controls.
  click(menu, "Scale custom");
  ASSERT_EQ(calls("session_set_view_style"), 1);
  EXPECT_EQ(core.argsOf("session_set_view_style")[0].value(1).toString(), "custom");
  menu = displayButton()->menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->isVisible());
  EXPECT_TRUE(checkedItem(menu, "Scale custom"));
  auto* scale = menu->findChild<CustomScaleMenuControls*>();
  ASSERT_NE(scale, nullptr);
  // Right under the view styles, before the scroll styles, and one divider after those.
  settle();
  const auto top = [&](QWidget* w) { return w->mapTo(menu, QPoint(0, 0)).y(); };
  EXPECT_GT(top(scale), top(item(menu, "Scale custom")));
  EXPECT_LT(top(scale), top(item(menu, "ScrollAuto")));
  const QStringList entries = texts(menu);
  EXPECT_EQ(entries.mid(entries.indexOf("ScrollEdge"), 3), (QStringList{"ScrollEdge", "-", "Image Quality"}));
  menu->close();
  menu = openMenu("Display Settings");
  menu->openSubMenu(static_cast<int>(texts(menu).indexOf("Codec")));
  ASSERT_NE(menu->subMenu(), nullptr);
  EXPECT_EQ(texts(menu->subMenu()), (QStringList{"Auto", "VP9", "H264"}));
  click(menu->subMenu(), "H264");
  ASSERT_EQ(calls("session_change_prefer_codec"), 1);
  EXPECT_EQ(core.argsOf("session_peer_option").back().value(2).toString(), "h264");
  // Image quality: a shortcut runs its value; "Custom" sends "custom".
  trigger("image_quality_best");
  EXPECT_EQ(core.argsOf("session_set_image_quality").back().value(1).toString(), "best");
  menu = openMenu("Display Settings");
  menu->openSubMenu(static_cast<int>(texts(menu).indexOf("Image Quality")));
  click(menu->subMenu(), "Custom");
  EXPECT_EQ(core.argsOf("session_set_image_quality").back().value(1).toString(), "custom");
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_EQ(shown<CustomImageQualityWidget>(), 1);  // and its dialog opens
}

TEST_F(ToolbarMenusTest, ScrollStyleSectionOnlyForOriginalAndCustomWithTheEdgeSliderForScrollEdge) {
  openToolbar("Linux");
  viewStyle = "adaptive";
  PopupMenu* menu = openMenu("Display Settings");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(item(menu, "ScrollAuto"), nullptr);
  menu->close();
  viewStyle = "original";
  core.answers["session_get_scroll_style"] = "scrolledge";
  core.answers["session_get_edge_scroll_edge_thickness"] = 40;
  core.translations["ScrollEdge"] = "Scroll at the edges";  // the label is the key's text, not the key
  menu = openMenu("Display Settings");
  EXPECT_TRUE(checkedItem(menu, "Scroll at the edges"));
  auto* slider = menu->findChild<EdgeThicknessControl*>();
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->value(), 40);
  slider->setValue(60);
  settle();
  ASSERT_EQ(calls("session_set_edge_scroll_edge_thickness"), 1);
  EXPECT_EQ(core.argsOf("session_set_edge_scroll_edge_thickness")[0].value(1).toInt(), 60);
}

TEST_F(ToolbarMenusTest, CodecItemsFromTheCoresAlternatives) {
  auto labels = [this](const QString& json, const QString& pref, const QString& inUse) {
    QStringList out;
    for (const TRadioMenu& r : codecItems(engine, json, pref, inUse, {})) out << r.text;
    return out;
  };
  EXPECT_TRUE(labels(R"({"vp8":false,"av1":false,"h264":false,"h265":false})", "auto", "").isEmpty());
  EXPECT_EQ(labels(R"({"h264":true})", "auto", "VP9"), (QStringList{"Auto (VP9)", "VP9", "H264"}));
  EXPECT_EQ(labels(R"({"vp8":true,"av1":true,"h264":true,"h265":true})", "vp8", "VP9"),
            (QStringList{"Auto", "VP8", "VP9", "AV1", "H264", "H265"}));
  LogCapture log;
  EXPECT_TRUE(labels("not json", "auto", "").isEmpty());
  EXPECT_TRUE(labels(R"({"h264":"yes"})", "auto", "").isEmpty());
  EXPECT_EQ(log.count("Show Codec Preference err="), 2);
}

TEST_F(ToolbarMenusTest, PrivacyModeItemsFromThePeersImplementations) {
  openToolbar("Windows");
  auto& m = page->ffiModel();
  auto labels = [this] {
    QStringList out;
    for (const TToggleMenu& t : toolbarPrivacyMode(toolbarSessionOf(*page), QString())) out << t.text;
    return out;
  };
  EXPECT_EQ(labels(), QStringList{"Privacy mode"});  // an older peer: no list
  m.pi.platformAdditions["supported_privacy_mode_impl"] = QVariantList{};
  EXPECT_TRUE(labels().isEmpty());
  auto pair = [](const QString& k, const QString& l) { return QVariant(QVariantList{k, l}); };
  m.pi.platformAdditions["supported_privacy_mode_impl"] = QVariantList{pair("privacy_mode_impl_mag", "Mag")};
  EXPECT_EQ(labels(), QStringList{"Privacy mode"});
  m.pi.platformAdditions["supported_privacy_mode_impl"] =
      QVariantList{pair("privacy_mode_impl_mag", "Mag"), pair("privacy_mode_impl_virtual_display", "<b>Virtual</b>")};
  EXPECT_EQ(labels(), (QStringList{"Mag", "<b>Virtual</b>"}));
  // Peer lists are bounded: at most eight pairs, long keys and labels dropped.
  QVariantList many{pair(QString(65, 'k'), "long key"), pair("k", QString(129, 'l'))};
  for (int i = 0; i < 20; ++i) many << pair(QString("impl_%1").arg(i), QString("L%1").arg(i));
  m.pi.platformAdditions["supported_privacy_mode_impl"] = many;
  const QStringList bounded = labels();
  EXPECT_EQ(bounded.size(), kMaxPrivacyImpls);
  EXPECT_FALSE(bounded.contains("long key"));
  EXPECT_EQ(bounded.front(), "L0");
  // The old toggle: "privacy-mode" through the session option.
  m.pi.platformAdditions.remove("supported_privacy_mode_impl");
  m.pi.features.privacyMode = true;
  PopupMenu* menu = openMenu("Display Settings");
  click(menu, "Privacy mode");
  ASSERT_EQ(calls("session_toggle_option"), 1);
  EXPECT_EQ(core.argsOf("session_toggle_option")[0].value(1).toString(), "privacy-mode");
  // Without the permission and with privacy off there is none.
  m.cachedPeerData.permissions["privacy_mode"] = false;
  EXPECT_TRUE(labels().isEmpty());
}

TEST_F(ToolbarMenusTest, PrivacyModeOnTheSecondDisplayOfAnOldWindowsPeerAsksToSwitchFirst) {
  openToolbar("Windows");
  auto& m = page->ffiModel();
  peerDisplays({display(0, 0, 100, 100), display(100, 0, 100, 100)}, "Windows", 1);
  m.pi.version = "1.4.7";
  auto pair = [](const QString& k, const QString& l) { return QVariant(QVariantList{k, l}); };
  m.pi.platformAdditions["supported_privacy_mode_impl"] = QVariantList{pair("privacy_mode_impl_mag", "Mag")};
  auto items = toolbarPrivacyMode(toolbarSessionOf(*page), QString());
  ASSERT_EQ(items.size(), 1u);
  items[0].onChanged(true);
  settle();
  EXPECT_EQ(calls("session_toggle_privacy_mode"), 0);
  EXPECT_TRUE(page->dialogs().tags().join(" ").contains("Please switch to Display 1 first"));
  // A Mac peer proceeds.
  m.pi.platform = "Mac OS";
  items = toolbarPrivacyMode(toolbarSessionOf(*page), QString());
  items[0].onChanged(true);
  settle();
  ASSERT_EQ(calls("session_toggle_privacy_mode"), 1);
  EXPECT_EQ(core.argsOf("session_toggle_privacy_mode")[0].value(2).toBool(), true);
}

TEST_F(ToolbarMenusTest, ViewOnlyShowsDisableClipboardOnAndDisabled) {
  openToolbar("Linux");
  page->ffiModel().viewOnly = true;
  PopupMenu* menu = openMenu("Display Settings");
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(checkedItem(menu, "Disable clipboard"));
  EXPECT_FALSE(enabledItem(menu, "Disable clipboard"));
  trigger("toggle_disable_clipboard");
  EXPECT_EQ(calls("session_toggle_option"), 0);
  // A shortcut runs its group's refresher first: the handler acts on fresh state.
  page->ffiModel().viewOnly = false;
  registerToolbarShortcuts(*page);
  trigger("toggle_disable_clipboard");
  ASSERT_EQ(calls("session_toggle_option"), 1);
  EXPECT_EQ(core.argsOf("session_toggle_option")[0].value(1).toString(), "disable-clipboard");
}

TEST_F(ToolbarMenusTest, CustomScaleMappingSnapsAroundOneHundredPercent) {
  struct Case {
    int step, percent;
  };
  for (const Case& c : {Case{325, 98}, Case{326, 100}, Case{331, 100}, Case{337, 100}, Case{338, 109}, Case{0, 5},
                        Case{995, 1000}}) {
    const double pos = snapNormalizedPos(double(c.step) / kCustomScaleSteps);
    EXPECT_EQ(mapPosToPercent(pos), c.percent) << c.step;
  }
  EXPECT_EQ(mapPosToPercent(0.5), 325);
  EXPECT_NEAR(mapPercentToPos(50), 0.1579, 0.00005);
  EXPECT_EQ(mapPercentToPos(5), 0);
  EXPECT_EQ(mapPercentToPos(1000), 1);
  EXPECT_EQ(mapPercentToPos(1), 0);  // clamped
}

TEST_F(ToolbarMenusTest, CustomScaleStoresOnlyTheLastMoveAndSwitchesToCustom) {
  openToolbar("Linux");
  CustomScaleMenuControls row(toolbarSessionOf(*page));
  settle();
  EXPECT_EQ(row.valueText(), "100%");
  row.slider()->setValue(500);
  clock.advance(100);
  row.slider()->setValue(600);
  clock.advance(100);
  row.slider()->setValue(700);
  EXPECT_EQ(row.valueText(), QString::number(mapPosToPercent(700.0 / kCustomScaleSteps)) + "%");
  clock.advance(kCustomScaleDebounceMs - 1);
  EXPECT_EQ(calls("session_set_ux_option"), 0);
  clock.advance(1);
  settle();
  ASSERT_EQ(calls("session_set_ux_option"), 1);
  EXPECT_EQ(core.argsOf("session_set_ux_option")[0].value(2).toString(),
            QString::number(mapPosToPercent(700.0 / kCustomScaleSteps)));
  EXPECT_EQ(core.argsOf("session_set_view_style").back().value(1).toString(), "custom");
  // The buttons stop at the ends.
  row.controls().setInitial(1000);
  QTest::mouseClick(row.findChild<QToolButton*>("Increase"), Qt::LeftButton);
  EXPECT_EQ(row.controls().scale(), 1000);
  row.controls().setInitial(5);
  QTest::mouseClick(row.findChild<QToolButton*>("Decrease"), Qt::LeftButton);
  EXPECT_EQ(row.controls().scale(), 5);
}

TEST_F(ToolbarMenusTest, ResolutionsSubmenuOffersAndRequestsSizes) {
  openToolbar("Linux");
  auto& m = page->ffiModel();
  auto menuOf = [this] { return resolutionsMenu(toolbarSessionOf(*page), {}, {}); };
  m.pi.resolutions = {Resolution{1920, 1080}};
  EXPECT_FALSE(menuOf()) << "one supported size on a physical display";
  m.pi.resolutions = {Resolution{2880, 1800}, Resolution{1920, 1080}, Resolution{1440, 900}};
  m.pi.currentDisplay = -1;
  EXPECT_FALSE(menuOf()) << "all displays shown";
  // A display at scale 2: its 2880 x 1800 rectangle is the size 1440 x 900.
  Display hi = display(0, 0, 2880, 1800);
  hi.scale = 2;
  peerDisplays({hi}, "Linux", 0);
  m.rect = QRectF(0, 0, 2880, 1800);
  auto menu = menuOf();
  ASSERT_TRUE(menu);
  QStringList checked;
  for (const MenuEntry& e : menu->entries)
    if (e.checked.value_or(false)) checked << e.text;
  EXPECT_EQ(checked, QStringList{"1440x900"});
  // The size shown sends nothing; another one is asked for the shown display.
  for (const MenuEntry& e : menu->entries)
    if (e.text == "1440x900") e.action();
  settle();
  EXPECT_EQ(calls("session_change_resolution"), 0);
  for (const MenuEntry& e : menu->entries)
    if (e.text == "1920x1080") e.action();
  settle();
  ASSERT_EQ(calls("session_change_resolution"), 1);
  EXPECT_EQ(core.argsOf("session_change_resolution")[0].mid(1), (QVariantList{0, 1920, 1080}));
}

TEST_F(ToolbarMenusTest, CustomResolutionOnAVirtualDisplayAndTheRefitThreeSecondsLater) {
  openToolbar("Linux");
  auto& m = page->ffiModel();
  Display v = display(0, 0, 1280, 720);
  v.originalWidth = 0;
  v.originalHeight = 0;
  peerDisplays({v}, "Linux", 0);
  m.rect = QRectF(0, 0, 1280, 720);
  int fits = 0;
  auto menu = resolutionsMenu(toolbarSessionOf(*page), {}, [&fits] { ++fits; });
  ASSERT_TRUE(menu) << "a virtual display always gets the submenu";
  auto* popup = new PopupMenu(menu->entries, window.get());  // deletes itself once closed
  popup->show();
  auto* w = popup->findChild<QLineEdit*>("customWidth");
  auto* h = popup->findChild<QLineEdit*>("customHeight");
  ASSERT_NE(w, nullptr);
  ASSERT_NE(h, nullptr);
  w->clear();
  QTest::keyClicks(w, "19200x");  // digits only, at most four
  EXPECT_EQ(w->text(), "1920");
  h->clear();
  QTest::keyClicks(h, "1080");
  click(popup, "resolution_custom_tip");
  ASSERT_EQ(calls("session_change_resolution"), 1);
  EXPECT_EQ(core.argsOf("session_change_resolution")[0].mid(2), (QVariantList{1920, 1080}));
  EXPECT_EQ(engine.stateGlobal().getLastResolutionGroupValue("peer1", 0), std::optional<QString>("custom"));
  clock.advance(kResolutionRefitMs - 1);
  m.rect = QRectF(0, 0, 1920, 1080);
  EXPECT_EQ(fits, 0);
  clock.advance(1);
  EXPECT_EQ(fits, 1);
  // An empty field sends nothing.
  auto again = resolutionsMenu(toolbarSessionOf(*page), {}, {});
  auto* popup2 = new PopupMenu(again->entries, window.get());
  popup2->show();
  popup2->findChild<QLineEdit*>("customHeight")->clear();
  click(popup2, "resolution_custom_tip");
  EXPECT_EQ(calls("session_change_resolution"), 1);
}

TEST_F(ToolbarMenusTest, VirtualDisplaysOfBothDriversWithBoundedPeerValues) {
  openToolbar("Windows");
  auto& add = page->ffiModel().pi.platformAdditions;
  add["idd_impl"] = "veltrano_idd";
  EXPECT_FALSE(showVirtualDisplayMenu(toolbarSessionOf(*page))) << "not installed";
  add["is_installed"] = true;
  add["veltrano_virtual_displays"] = QVariantList{2, 9, -1, 0};  // only 2 is a display number
  auto entries = virtualDisplayMenuChildren(toolbarSessionOf(*page), {});
  QStringList on;
  for (const MenuEntry& e : entries)
    if (e.checked.value_or(false)) on << e.text;
  EXPECT_EQ(on, QStringList{"Virtual display 2"});
  entries[0].action();  // display 1 on
  entries.back().action();  // plug out all
  settle();
  ASSERT_EQ(calls("session_toggle_virtual_display"), 2);
  EXPECT_EQ(core.argsOf("session_toggle_virtual_display")[0].mid(1), (QVariantList{1, true}));
  EXPECT_EQ(core.argsOf("session_toggle_virtual_display")[1].mid(1), (QVariantList{-1, false}));
  // The other driver: its count clamped to 0-4, plus off at 4, minus and "Plug out all" off at 0.
  add["idd_impl"] = "amyuni_idd";
  struct Case {
    int given, shown;
    bool minus, plus;
  };
  for (const Case& c : {Case{9, 4, true, false}, Case{0, 0, false, true}, Case{-3, 0, false, true}}) {
    add["amyuni_virtual_displays"] = c.given;
    auto list = virtualDisplayMenuChildren(toolbarSessionOf(*page), {});
    auto* popup = new PopupMenu(list, window.get());
    EXPECT_EQ(popup->findChild<QLabel*>("amyuniCount")->text(), QString::number(c.shown));
    EXPECT_EQ(popup->findChild<QToolButton*>("-")->isEnabled(), c.minus) << c.given;
    EXPECT_EQ(popup->findChild<QToolButton*>("+")->isEnabled(), c.plus) << c.given;
    EXPECT_EQ(bool(list.back().action), c.shown != 0);
    delete popup;
  }
  // Privacy mode on disables them all.
  PrivacyModeState::find(engine, "peer1").value()->set("privacy_mode_impl_mag");
  add["idd_impl"] = "veltrano_idd";
  for (const MenuEntry& e : virtualDisplayMenuChildren(toolbarSessionOf(*page), {})) {
    if (e.kind == MenuEntry::Kind::button) {
      EXPECT_FALSE(e.enabled) << e.text.toStdString();
    }
  }
}

TEST_F(ToolbarMenusTest, CursorTogglesFollowingForcesTheRemoteCursorShownAndLocked) {
  openToolbar("Windows");
  peerDisplays({display(0, 0, 100, 100), display(100, 0, 100, 100)}, "Windows", 0);
  auto labels = [](const std::vector<TToggleMenu>& v) {
    QStringList out;
    for (const TToggleMenu& t : v) out << t.text;
    return out;
  };
  EXPECT_EQ(labels(toolbarCursor(toolbarSessionOf(*page), false, "original")),
            (QStringList{"Show remote cursor", "Follow remote cursor", "Follow remote window focus"}));
  EXPECT_EQ(labels(toolbarCursor(toolbarSessionOf(*page), true, "adaptive")), QStringList{"Zoom cursor"});
  // Follow on, show off: the first build still shows the old values, the next one shows it on and locked.
  toggles["follow-remote-cursor"] = true;
  auto first = toolbarCursor(toolbarSessionOf(*page), false, "original");
  EXPECT_FALSE(first[0].value.value_or(true));
  toggles["show-remote-cursor"] = true;  // the core's value once toggled
  settle();
  ASSERT_EQ(calls("session_toggle_option"), 1);
  EXPECT_EQ(core.argsOf("session_toggle_option")[0].value(1).toString(), "show-remote-cursor");
  auto next = toolbarCursor(toolbarSessionOf(*page), false, "original");
  EXPECT_TRUE(next[0].value.value_or(false));
  EXPECT_FALSE(next[0].onChanged) << "locked while following";
  // View-only disables it too.
  page->ffiModel().viewOnly = true;
  toggles["follow-remote-cursor"] = false;
  EXPECT_FALSE(toolbarCursor(toolbarSessionOf(*page), false, "original")[0].onChanged);
}

TEST(ScreenAdjust, AdjustedFrameKeepsTheCentreInsideTheScreen) {
  struct Case {
    const char* what;
    QRectF frame;
    QSizeF view, display;
    std::optional<QRectF> want;
  };
  const QRectF screen(0, 0, 1920, 1080);
  const std::vector<Case> cases{
      {"fits, centred", {400, 200, 1000, 700}, {1000, 672}, {800, 600}, QRectF(500, 236, 800, 628)},
      {"200 x 200 is below 300", {400, 200, 200, 200}, {200, 200}, {200, 200}, std::nullopt},
      {"view larger than frame", {400, 200, 1000, 700}, {1001, 700}, {800, 600}, std::nullopt},
      {"larger than the screen", {0, 0, 1000, 700}, {1000, 700}, {2000, 600}, std::nullopt},
      {"crosses the right edge", {1500, 100, 400, 400}, {400, 400}, {800, 600}, QRectF(1120, 0, 800, 600)},
  };
  for (const Case& c : cases) {
    AdjustInput in;
    in.frame = c.frame;
    in.view = c.view;
    in.display = c.display;
    in.screen = screen;
    EXPECT_EQ(adjustedWindowFrame(in), c.want) << c.what;
  }
}

TEST(ScreenAdjust, OfferedOnlyForOriginalWithOneTabAndFitsFromFullScreenAfterWaiting) {
  ManualClock clock;
  bool fullscreen = true;
  QRectF frame(0, 0, 1920, 1080);
  QSizeF view(1920, 1080);
  QString style = "original";
  int tabs = 1;
  std::optional<QRectF> set;
  ScreenAdjustorHooks h;
  h.windowFrame = [&] { return std::optional<QRectF>(frame); };
  h.setWindowFrame = [&](const QRectF& f) {
    set = f;
    return true;
  };
  h.viewSize = [&] { return view; };
  h.visibleScreenFrame = [] { return std::optional<QRectF>(QRectF(0, 0, 1920, 1080)); };
  h.fullscreen = [&] { return fullscreen; };
  h.leaveFullscreen = [&] {
    fullscreen = false;
    frame = QRectF(100, 100, 1000, 800);  // the window is back, with its own size
  };
  h.workArea = [] { return std::optional<QSizeF>(QSizeF(1920, 1050)); };
  h.viewStyle = [&] { return style; };
  h.remoteCount = [&] { return tabs; };
  h.displaySize = [] { return QSizeF(800, 600); };
  ScreenAdjustor a(clock, h);
  EXPECT_TRUE(a.isWindowCanBeAdjusted());
  style = "adaptive";
  EXPECT_FALSE(a.isWindowCanBeAdjusted());
  style = "original";
  tabs = 2;
  EXPECT_FALSE(a.isWindowCanBeAdjusted());
  tabs = 1;
  a.doAdjustWindow();
  EXPECT_FALSE(fullscreen);
  view = QSizeF(1000, 772);  // after leaving full screen
  clock.advance(kLeaveFullscreenWaitMs - 1);
  EXPECT_FALSE(set);
  clock.advance(1);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), QSizeF(800, 628));  // the display, plus what the window holds around the view
}

}  // namespace
}  // namespace veltrano::ui::testing
