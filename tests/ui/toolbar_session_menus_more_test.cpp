// More of the remote toolbar's session menus through the real toolbar: the
// note entry over the session's login and note dialogs, the shortcut texts
// and the edit icon of the control entries, the codec in use, the switch to
// one display from all of them, the strip's switch button and a custom scale
// applied to a session that closed, a view style, a scale and the quality
// monitor chosen in the menu that the page shows at once, the window fitted
// to the picture, and the choice of an input source.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "tests/ui/toolbar_menus_fixture.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "ui/common/state_global.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/input/shortcut_actions.hpp"
#include "ui/models/quality_monitor_model.hpp"
#include "tests/ui/gui_wait.hpp"

namespace veltrano::ui::testing {
namespace {

class ToolbarMenusMoreTest : public ToolbarMenusTest {
 protected:
  static QWidget* trailingOf(PopupMenu* menu, const QString& text) {
    QPushButton* b = item(menu, text);
    return b == nullptr ? nullptr : b->findChild<QWidget*>("trailing");
  }
  template <class W>
  static W* shownWidget(const QString& name) {
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == name && w->isVisible())
        if (auto* t = qobject_cast<W*>(w)) return t;
    return nullptr;
  }
  QVariant lastArg(const QString& call, int index) const {
    const auto all = core.argsOf(call);
    return all.empty() ? QVariant() : all.back().value(index);
  }
};

// The full-screen button shows the way there, and once full screen the way
// back, however the window got there.
TEST_F(ToolbarMenusMoreTest, TheFullScreenButtonShowsTheWayBackInFullScreen) {
  openToolbar();
  const auto button = [&] { return toolbar->findChild<QToolButton*>("remote_toolbar_fullscreen"); };
  ASSERT_NE(button(), nullptr);
  EXPECT_EQ(button()->text(), QString::fromUtf8("\u2197"));
  QTest::mouseClick(button(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(engine.stateGlobal().isFullscreen());
  EXPECT_EQ(button()->text(), QString::fromUtf8("\u2199"));
  EXPECT_EQ(button()->toolTip(), "Exit Fullscreen");
  engine.stateGlobal().setFullscreen(false);
  settle();
  EXPECT_EQ(button()->text(), QString::fromUtf8("\u2197"));
}

TEST_F(ToolbarMenusMoreTest, NoteLogsInFirstWithoutATokenAndOpensTheSessionsNoteDialog) {
  openToolbar("Linux");
  PopupMenu* menu = openMenu("Control Actions");
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(item(menu, "Note"), nullptr);
  click(menu, "Note");
  EXPECT_NE(shownWidget<QWidget>("accountLogin"), nullptr);  // the account login, in this window
  EXPECT_EQ(shown<NoteEdit>(), 0);
  page->ffiModel().dialogs().dismissAll();
  settle();
  core.localOptions["access_token"] = "t";
  menu = openMenu("Control Actions");
  click(menu, "Note");
  ASSERT_EQ(shown<NoteEdit>(), 1);
  NoteEdit* note = nullptr;
  for (QWidget* w : QApplication::allWidgets())
    if (auto* n = qobject_cast<NoteEdit*>(w); n != nullptr && n->isVisible()) note = n;
  ASSERT_NE(note, nullptr);
  note->setPlainText("checked the backup");
  QPushButton* ok = nullptr;
  for (auto* b : QApplication::allWidgets())
    if (auto* p = qobject_cast<QPushButton*>(b); p != nullptr && p->isVisible() && p->text() == "OK") ok = p;
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  settle();
  ASSERT_EQ(calls("session_send_note"), 1);
  EXPECT_EQ(lastArg("session_send_note", 1).toString(), "checked the backup");
  // An account that is switched off offers no note.
  sync["is_disable_account"] = true;
  menu = openMenu("Control Actions");
  EXPECT_EQ(item(menu, "Note"), nullptr);
}

TEST_F(ToolbarMenusMoreTest, ControlEntriesShowTheirShortcutTextsAndTheOsPasswordEditIcon) {
  const QJsonObject lock{{"action", "insert_lock"}, {"mods", QJsonArray{"primary", "shift"}}, {"key", "l"}};
  auto bind = [this, &lock](bool enabled) {
    core.localOptions["keyboard-shortcuts"] = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"enabled", enabled}, {"bindings", QJsonArray{lock}}}).toJson(QJsonDocument::Compact));
  };
  bind(true);
  peerOptions["os-password"] = "secret";
  openToolbar("Linux");
  PopupMenu* menu = openMenu("Control Actions");
  ASSERT_NE(menu, nullptr);
  auto* shortcut = qobject_cast<QLabel*>(trailingOf(menu, "Insert Lock"));
  ASSERT_NE(shortcut, nullptr);
  EXPECT_EQ(shortcut->text(), shortcutDisplayText(lock));
  EXPECT_EQ(trailingOf(menu, "Refresh"), nullptr);        // no binding
  EXPECT_EQ(trailingOf(menu, "Transfer file"), nullptr);  // no action id
  EXPECT_GT(item(menu, "Insert Lock")->minimumWidth(), shortcut->sizeHint().width());
  // The edit icon opens the password dialog in its edit form and types nothing.
  auto* edit = qobject_cast<QToolButton*>(trailingOf(menu, "OS Password"));
  ASSERT_NE(edit, nullptr);
  QTest::mouseClick(edit, Qt::LeftButton);
  settle();
  EXPECT_NE(shownWidget<QWidget>("osPassword"), nullptr);
  EXPECT_EQ(calls("session_input_os_password"), 0);
  page->ffiModel().dialogs().dismissAll();
  settle();
  // The entry itself types the stored password.
  menu = openMenu("Control Actions");
  click(menu, "OS Password");
  ASSERT_EQ(calls("session_input_os_password"), 1);
  EXPECT_EQ(lastArg("session_input_os_password", 1).toString(), "secret");
  // Shortcuts switched off: no texts.
  bind(false);
  menu = openMenu("Control Actions");
  EXPECT_EQ(trailingOf(menu, "Insert Lock"), nullptr);
}

TEST_F(ToolbarMenusMoreTest, TrueColorAndTheAutoCodecFollowTheCodecTheSessionReports) {
  core.answers["session_alternative_codecs"] = R"({"vp8":false,"av1":true,"h264":false,"h265":false})";
  peerOptions["codec-preference"] = "auto";
  openToolbar("Linux");
  auto codecItems = [](PopupMenu* menu) {
    menu->openSubMenu(static_cast<int>(texts(menu).indexOf("Codec")));
    return menu->subMenu() != nullptr ? texts(menu->subMenu()) : QStringList{};
  };
  PopupMenu* menu = openMenu("Display Settings");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(item(menu, "True color (4:4:4)"), nullptr);  // nothing reported yet
  EXPECT_EQ(codecItems(menu).value(0), "Auto");
  menu->close();
  struct Case {
    const char* reported;
    bool trueColor;
  };
  for (const Case& c : std::vector<Case>{{"VP9", true}, {"AV1", true}, {"H264", false}}) {
    page->qualityMonitorModel().updateQualityStatus(QJsonObject{{"codec_format", c.reported}}, {true, 0, 1});
    menu = openMenu("Display Settings");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(item(menu, "True color (4:4:4)") != nullptr, c.trueColor) << c.reported;
    EXPECT_EQ(codecItems(menu).value(0), QString("Auto (%1)").arg(c.reported));
    menu->close();
    settle();
  }
  // Its shortcut follows the same state: refreshed, it acts on the codec now in use.
  registerToolbarShortcuts(*page);
  page->qualityMonitorModel().updateQualityStatus(QJsonObject{{"codec_format", "VP9"}}, {true, 0, 1});
  trigger("toggle_true_color");
  EXPECT_EQ(core.argsOf("session_toggle_option").empty() ? QString() : lastArg("session_toggle_option", 1).toString(),
            "i444");
}

TEST_F(ToolbarMenusMoreTest, ChoosingOneDisplayFromAllDropsTheCombinedPictureAndMovesThePointerOnlyFromTheMenu) {
  core.localOptions["allow-monitor-switch-main-toolbar"] = "Y";
  openToolbar("Linux");
  page->ffiModel().pi.isSupportMultiUiSession = true;
  peerDisplays({display(0, 0, 100, 100), display(100, 0, 100, 100)}, "Linux", -1);
  QImage combined(200, 100, QImage::Format_RGB32);
  combined.fill(Qt::red);
  page->imageModel().update(combined);
  settle();
  ASSERT_NE(page->imageModel().image(), nullptr);
  // The menu form: display 2 shown, the pointer moves into its origin.
  PopupMenu* menu = openMenu("Select Monitor");
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(menu->findChild<IconMenuButton*>("monitor_2"), nullptr);
  QTest::mouseClick(menu->findChild<IconMenuButton*>("monitor_2"), Qt::LeftButton);
  settle();
  EXPECT_EQ(page->imageModel().image(), nullptr);
  EXPECT_EQ(page->ffiModel().pi.currentDisplay, 1);
  EXPECT_EQ(page->cursorModel().offset(), QPointF(101, 1));
  // The switch button: display 1, the pointer stays where it was.
  page->imageModel().update(combined);
  settle();
  const QPointF before = page->cursorModel().offset();
  IconMenuButton* main = nullptr;
  toolbar->rebuild();
  for (auto* b : toolbar->root()->findChildren<IconMenuButton*>())
    if (b->objectName().startsWith("Switch display")) main = b;
  ASSERT_NE(main, nullptr);
  QTest::mouseClick(main, Qt::LeftButton);
  settle();
  EXPECT_EQ(page->ffiModel().pi.currentDisplay, 0);
  EXPECT_EQ(page->cursorModel().offset(), before);
  EXPECT_NE(page->imageModel().image(), nullptr);  // one display to another keeps the picture
}

TEST_F(ToolbarMenusMoreTest, TheStripsSwitchButtonNeedsBothOptionsSeveralDisplaysAndAllowedPrivacy) {
  struct Case {
    const char* what;
    QString mainOption, minOption;
    int displays;
    QString privacy;
    bool shown;
  };
  const std::vector<Case> cases{
      {"both options, three displays", "Y", "Y", 3, "", true},
      {"only the strip's option", "", "Y", 3, "", false},
      {"one display", "Y", "Y", 1, "", false},
      {"privacy mode of a Linux peer", "Y", "Y", 3, "privacy_mode_impl_mag", false},
  };
  for (const Case& c : cases) {
    core.localOptions["allow-monitor-switch-main-toolbar"] = c.mainOption;
    core.localOptions["allow-monitor-switch-min-toolbar"] = c.minOption;
    openToolbar("Linux");
    QList<Display> list;
    for (int i = 0; i < c.displays; ++i) list << display(100 * i, 0, 100, 100);
    peerDisplays(list, "Linux", 1 % c.displays);
    if (!c.privacy.isEmpty()) PrivacyModeState::find(engine, "peer1").value()->set(c.privacy);
    auto* collapse = toolbar->findChild<QToolButton*>("remote_toolbar_collapse");
    ASSERT_NE(collapse, nullptr) << c.what;
    QTest::mouseClick(collapse, Qt::LeftButton);
    settle();
    auto* b = toolbar->strip()->findChild<QToolButton*>("minimized_monitor_switch");
    EXPECT_EQ(b != nullptr, c.shown) << c.what;
    if (b != nullptr) {
      EXPECT_EQ(b->text(), "2");
      EXPECT_EQ(b->toolTip(), "Switch display (2/3)");
      QTest::mouseClick(b, Qt::LeftButton);
      settle();
      ASSERT_EQ(calls("session_switch_display"), 1);
      EXPECT_EQ(lastArg("session_switch_display", 2).toList(), (QVariantList{2}));
      b = toolbar->strip()->findChild<QToolButton*>("minimized_monitor_switch");
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->text(), "3");  // rebuilt with the display
    }
    if (!c.privacy.isEmpty()) PrivacyModeState::find(engine, "peer1").value()->set("");
    page.reset();
    settle();
  }
}

TEST_F(ToolbarMenusMoreTest, ACustomScaleAppliedToASessionThatClosesLogsTheFailure) {
  openToolbar("Linux");
  LogCapture log;
  applyCustomScale(toolbarSessionOf(*page), 150);
  page.reset();
  settle();
  EXPECT_EQ(log.count("[CustomScale] Apply failed: the session closed"), 1);
  ASSERT_EQ(calls("session_set_ux_option"), 1);
  EXPECT_EQ(calls("session_set_view_style"), 0);  // the later steps did not run
}

TEST_F(ToolbarMenusMoreTest, AViewStyleOrScaleChosenInTheMenuIsWhatTheShownImageTakes) {
  openToolbar("Linux");  // one 1920 x 1080 display in a smaller view
  park(0, 64, 32, 0xff102030u);
  stream({1, 0});
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return page->imageModel().image() != nullptr; }, 5000)) << "page->imageModel().image() != nullptr";
  CanvasModel& canvas = page->canvasModel();
  ASSERT_EQ(canvas.viewStyle().style, "original");
  const QSizeF size = canvas.size();
  ASSERT_LT(size.width(), 1920);
  click(openMenu("Display Settings"), "Scale adaptive");
  EXPECT_EQ(canvas.viewStyle().style, "adaptive");
  EXPECT_DOUBLE_EQ(canvas.scale(), std::min(size.width() / 1920, size.height() / 1080));
  // "Scale custom" with a stored percentage, then the menu's slider.
  uxOptions["custom_scale_percent"] = "150";
  click(openMenu("Display Settings"), "Scale custom");
  EXPECT_EQ(canvas.viewStyle().style, "custom");
  EXPECT_DOUBLE_EQ(canvas.scale(), 1.5);
  auto* scaleRow = displayButton()->menu()->findChild<CustomScaleMenuControls*>();
  ASSERT_NE(scaleRow, nullptr);
  scaleRow->slider()->setValue(scaleRow->slider()->minimum());
  clock.advance(kCustomScaleDebounceMs);
  settle();
  EXPECT_EQ(uxOptions.value("custom_scale_percent").toString(), "5");
  EXPECT_DOUBLE_EQ(canvas.scale(), 0.05);
}

// "Adjust Window" fits the window so that the picture shows pixel for
// pixel: afterwards the picture's view is exactly the peer's display.
TEST_F(ToolbarMenusMoreTest, AdjustWindowMakesThePicturesViewThePeersDisplaySize) {
  openToolbar("Linux");
  auto* lay = new QVBoxLayout(window.get());  // the page follows its window, as in the session window
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(page->widget());
  window->resize(700, 500);  // within the screen, the fitted window too
  peerDisplays({display(0, 0, 500, 350)}, "Linux");
  park(0, 64, 32, 0xff102030u);
  stream({1, 0});
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return page->imageModel().image() != nullptr; }, 5000));
  settle();
  ASSERT_EQ(page->canvasModel().viewStyle().style, "original");
  ASSERT_DOUBLE_EQ(page->canvasModel().scale(), 1.0);
  ASSERT_NE(page->view().size(), QSize(500, 350));
  click(openMenu("Display Settings"), "Adjust Window");
  settle();
  EXPECT_EQ(page->view().size(), QSize(500, 350)) << "the window is " << window->width() << "x" << window->height();
}

TEST_F(ToolbarMenusMoreTest, TheQualityMonitorToggledInTheMenuShowsAndHides) {
  openToolbar("Linux");
  ASSERT_NE(page->qualityMonitor(), nullptr);
  EXPECT_FALSE(page->qualityMonitor()->isVisible());
  for (const bool on : {true, false}) {
    PopupMenu* menu = openMenu("Display Settings");
    toggles["show-quality-monitor"] = on;  // what the core holds once it toggled
    click(menu, "Show quality monitor");
    EXPECT_EQ(calls("session_toggle_option"), on ? 1 : 2);
    EXPECT_EQ(page->qualityMonitor()->isVisible(), on);
  }
}

// The core takes the session's 16-byte id, and the keyboard mode is fitted to
// the source just chosen, not to the one before it.
TEST_F(ToolbarMenusMoreTest, AnInputSourceChosenInTheKeyboardMenuReachesTheCoreAndFitsTheKeyboardMode) {
  core.answers["main_supported_input_source"] =
      R"([["Input source 1","input_source_1_tip"],["Input source 2","input_source_2_tip"]])";
  core.answers["main_get_input_source"] = "Input source 1";
  core.answers["session_get_keyboard_mode"] = "legacy";
  openToolbar("Linux");
  ASSERT_EQ(engine.stateGlobal().getInputSource(true), "Input source 1");
  PopupMenu* menu = openMenu("Keyboard Settings");
  ASSERT_TRUE(checkedItem(menu, "input_source_1_tip"));
  const int modeSets = calls("session_set_keyboard_mode");
  core.answers["main_get_input_source"] = "Input source 2";  // what the core holds once it stored the choice
  click(menu, "input_source_2_tip");
  ASSERT_EQ(calls("main_set_input_source"), 1);
  const QVariantList args = core.argsOf("main_set_input_source")[0];
  EXPECT_EQ(args.value(0).typeId(), QMetaType::QByteArray);
  EXPECT_EQ(args.value(0).toByteArray(), page->ffi().sessionIdBytes());
  EXPECT_EQ(args.value(1).toString(), "Input source 2");
  EXPECT_EQ(engine.stateGlobal().getInputSource(), "Input source 2");
  ASSERT_EQ(calls("session_set_keyboard_mode"), modeSets + 1);
  EXPECT_EQ(core.argsOf("session_set_keyboard_mode").back().value(1).toString(), "map");
  EXPECT_TRUE(checkedItem(openMenu("Keyboard Settings"), "input_source_2_tip"));
}

}  // namespace
}  // namespace veltrano::ui::testing
