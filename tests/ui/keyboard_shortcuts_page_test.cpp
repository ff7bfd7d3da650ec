// The shortcut recording dialog fed real key events (X keycodes, Super as
// Command) and the settings page that stores its answers.
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "tests/ui/key_table_answers.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/pages/keyboard_shortcuts_page.hpp"
#include "ui/desktop/widgets/shortcuts/shortcut_recording.hpp"
#include "ui/models/input/shortcut_actions.hpp"

namespace veltrano::ui::testing {
namespace {

// X keycodes (evdev + 8).
constexpr quint32 kXK = 45, kX1 = 10, kXMinus = 20, kXTab = 23;

// Fixture that drives the recording dialog with raw key events. record opens the dialog for the
// first action and returns at once; key feeds it events; the callback later leaves the answer in
// result and done.
class ShortcutsTest : public UiFixture {
 protected:
  ShortcutsTest() {
    // Wraps the answer function the core holds at this moment. A test that assigns core.answer
    // afterwards would replace the wrapper and lose the keycode mapping.
    answerKeyTable(core);
    window->show();
    // The ids come from the list filtered for this platform, so the actions used are ones offered
    // here. The list must hold at least two entries.
    const auto entries = allActionEntries(filterKeyboardShortcutActionGroupsForPlatform(currentPlatformCapabilities()));
    first = entries.at(0).id;
    second = entries.at(1).id;
  }
  // Returns the dialog opened last, or null when none is open. key, text and save use the result
  // directly, so call them only while a dialog is up.
  QWidget* top() {
    for (int i = 0; i < 3; ++i) settle();
    return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back());
  }
  void key(int qtKey, Qt::KeyboardModifiers mods, quint32 xKeycode, const QString& text = {}) {
    QWidget* box = top()->findChild<QLabel*>("combo");
    // The X keycode travels as the native scan code, which QTest's key helpers cannot set; that is
    // why the events are built by hand. sendEvent delivers them before it returns, so they can
    // live on the stack.
    QKeyEvent down(QEvent::KeyPress, qtKey, mods, xKeycode, 0, 0, text);
    QApplication::sendEvent(box, &down);
    QKeyEvent up(QEvent::KeyRelease, qtKey, mods, xKeycode, 0, 0, text);
    QApplication::sendEvent(box, &up);
  }
  QString text(const char* name) { return top()->findChild<QLabel*>(name)->text(); }
  QPushButton* save() { return top()->findChild<QPushButton*>("Save"); }
  // Parses the option afresh on each call, so it shows what the page has written so far. An absent
  // option gives an empty object.
  QJsonObject stored() {
    return QJsonDocument::fromJson(core.localOptions.value("keyboard-shortcuts").toUtf8()).object();
  }
  void record(const QList<QJsonObject>& existing = {}) {
    showRecordingDialog(engine, *dialogs, first, "First", [](const QString& id) { return "label of " + id; }, existing,
                        [this](std::optional<RecordingResult> r) { result = r; done = true; });
  }
  QString first, second;
  std::optional<RecordingResult> result;
  // Tells a cancelled dialog from one still open: result is empty in both cases, but done is set
  // only once the callback has run.
  bool done = false;
};

TEST_F(ShortcutsTest, CommandKIsValidAndSavesThePrimaryBinding) {
  record();
  EXPECT_FALSE(save()->isEnabled());
  // Command alone (as X reports it: the state before the press): shown, waiting.
  key(Qt::Key_Meta, Qt::NoModifier, 133);
  EXPECT_EQ(text("combo"), "Cmd");
  EXPECT_EQ(text("status"), "shortcut-recording-press-keys-tip");
  EXPECT_FALSE(save()->isEnabled());
  key(Qt::Key_K, Qt::MetaModifier, kXK, "k");
  EXPECT_EQ(text("combo"), "Cmd+K");
  EXPECT_TRUE(text("status").endsWith("Valid"));
  ASSERT_TRUE(save()->isEnabled());
  QTest::mouseClick(save(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(done && result);
  // Command is stored as "primary", not under its Qt or label name, and the key as its table name:
  // Meta with keycode 45 gives mods ["primary"] and key "k".
  EXPECT_EQ(result->binding, (QJsonObject{{"action", first}, {"mods", QJsonArray{"primary"}}, {"key", "k"}}));
  EXPECT_FALSE(result->clearActionId);
}

TEST_F(ShortcutsTest, KeysByTable) {
  struct Case {
    int qtKey;
    Qt::KeyboardModifiers mods;
    quint32 xKeycode;
    const char* text;
    const char* combo;
    bool canSave;
    const char* statusPart;
  };
  // The key is named by its keycode, not by the typed text: keycode 10 with Shift types "!" but
  // shows as 1. A bare K is shown but cannot be saved, and the unsupported minus leaves just the
  // held modifier, "Cmd".
  for (const Case& c :
       {Case{Qt::Key_1, Qt::ShiftModifier | Qt::MetaModifier, kX1, "!", "Cmd+Shift+1", true, "Valid"},
        Case{Qt::Key_K, Qt::NoModifier, kXK, "k", "K", false, "shortcut-must-include-modifiers"},
        Case{Qt::Key_Minus, Qt::MetaModifier, kXMinus, "-", "Cmd", false, "shortcut-key-not-supported"},
        Case{Qt::Key_Tab, Qt::ControlModifier, kXTab, "\t", "Control+Tab", true, "Valid"}}) {
    record();
    key(c.qtKey, c.mods, c.xKeycode, c.text);
    EXPECT_EQ(text("combo"), c.combo) << c.combo;
    EXPECT_EQ(save()->isEnabled(), c.canSave) << c.combo;
    EXPECT_TRUE(text("status").contains(c.statusPart)) << text("status").toStdString();
    // Of the two cases that can be saved, only the digit is; Control+Tab goes to the other branch,
    // which shows that Escape drops even a valid combination.
    if (c.canSave && c.xKeycode == kX1) {
      QTest::mouseClick(save(), Qt::LeftButton);
      settle();
      EXPECT_EQ(result->binding.value("mods").toArray(), (QJsonArray{"primary", "shift"}));
      EXPECT_EQ(result->binding.value("key").toString(), "digit1");
    } else {
      QTest::keyClick(top()->findChild<QLabel*>("combo"), Qt::Key_Escape);
      settle();
      EXPECT_TRUE(done && !result);  // Escape: no result
    }
    // Both must be cleared before the next dialog. With a leftover done and an empty result, the
    // Escape check would pass although no callback had run.
    done = false;
    result.reset();
  }
  // Tab alone records nothing.
  record();
  key(Qt::Key_Tab, Qt::NoModifier, kXTab, "\t");
  // With nothing recorded the prompt stands in the combo label itself; with Command held alone it
  // moves to the status label, as the first test expects.
  EXPECT_EQ(text("combo"), "shortcut-recording-press-keys-tip");
}

// Cmd+Shift+K equals the binding of the action being recorded, so Save stays. It also shares its
// key with the second action's Cmd+K, and a comparison that ignored Shift would report a conflict
// there. Cmd+K then matches that binding exactly and offers Replace.
TEST_F(ShortcutsTest, AConflictOffersReplaceOnlyForAnotherActionAndExactMods) {
  const QJsonObject other{{"action", second}, {"mods", QJsonArray{"primary"}}, {"key", "k"}};
  const QJsonObject same{{"action", first}, {"mods", QJsonArray{"primary", "shift"}}, {"key", "k"}};
  record({other, same});
  key(Qt::Key_K, Qt::MetaModifier | Qt::ShiftModifier, kXK, "K");
  EXPECT_EQ(save()->text(), "Save");  // bound to this same action: no conflict
  key(Qt::Key_K, Qt::MetaModifier, kXK, "k");
  EXPECT_EQ(save()->text(), "Replace");
  EXPECT_TRUE(text("status").contains("\"label of " + second + "\""));
  QTest::mouseClick(save(), Qt::LeftButton);
  settle();
  // The result names the action that must give up its binding; removing it from the stored list is
  // left to whoever opened the dialog.
  EXPECT_EQ(result->clearActionId, second);
}

TEST_F(ShortcutsTest, ThePageStoresReplacesClearsAndResets) {
  const QJsonObject other{{"action", second}, {"mods", QJsonArray{"primary"}}, {"key", "k"}};
  // Stored before the page is built, with enabled set to true, since a page with shortcuts
  // disabled shows no action rows.
  core.localOptions["keyboard-shortcuts"] = QString::fromUtf8(
      QJsonDocument(QJsonObject{{"enabled", true},
                                {"pass_through", true},
                                {"bindings", QJsonArray{other, QJsonObject{{"action", first}, {"mods", QJsonArray{"cmd"}}, {"key", "a"}}}}})
          .toJson(QJsonDocument::Compact));
  // Three defaults, of which the reset at the end is expected to keep just the one for the first
  // action.
  core.answers["main_get_default_keyboard_shortcuts"] =
      QString(R"([{"action":"send_ctrl_alt_del","mods":["primary"],"key":"delete"},)"
              R"({"action":"reset_canvas","mods":["primary"],"key":"r"},)"
              R"({"action":")" + first + R"(","mods":["primary","alt"],"key":"f1"}])");
  KeyboardShortcutsPageBody page(engine, *dialogs);
  page.show();
  EXPECT_EQ(page.findChild<QWidget*>("row:reset_canvas"), nullptr);
  auto* firstRow = page.findChild<QWidget*>("row:" + first);
  ASSERT_NE(firstRow, nullptr);
  EXPECT_EQ(firstRow->findChild<QLabel*>("binding")->text(), "\u2014");  // the "cmd" binding is malformed
  QTest::mouseClick(firstRow->findChild<QToolButton*>("edit"), Qt::LeftButton);
  key(Qt::Key_K, Qt::MetaModifier, kXK, "k");
  ASSERT_EQ(save()->text(), "Replace");
  QTest::mouseClick(save(), Qt::LeftButton);
  settle();
  // Two entries became one: the second action lost Cmd+K to the first, and the first action's
  // malformed entry was replaced, not kept beside the new one.
  EXPECT_EQ(stored().value("bindings").toArray(),
            (QJsonArray{QJsonObject{{"action", first}, {"mods", QJsonArray{"primary"}}, {"key", "k"}}}));
  EXPECT_TRUE(core.names().contains("main_reload_keyboard_shortcuts"));
  // Rows are looked up again by name after each change, not through firstRow, so the checks hold
  // even if the page rebuilds its rows.
  EXPECT_EQ(page.findChild<QWidget*>("row:" + first)->findChild<QLabel*>("binding")->text(), "Cmd+K");
  // The second action has no binding left, so its row offers nothing to clear.
  EXPECT_EQ(page.findChild<QWidget*>("row:" + second)->findChild<QToolButton*>("clear"), nullptr);
  QTest::mouseClick(page.findChild<QWidget*>("row:" + first)->findChild<QToolButton*>("clear"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(stored().value("bindings").toArray().isEmpty());
  page.resetToDefaultsWithConfirm();
  // The reset asks first, so the question must be answered before the stored option is read.
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);
  settle();
  const QJsonObject o = stored();
  // Resetting replaces the bindings alone; the two switches keep the values stored at the start.
  EXPECT_EQ(o.value("enabled"), true);
  EXPECT_EQ(o.value("pass_through"), true);
  EXPECT_EQ(o.value("bindings").toArray(),
            (QJsonArray{QJsonObject{{"action", first}, {"mods", QJsonArray{"primary", "alt"}}, {"key", "f1"}}}));
}

// No shortcuts option is written here, and its absence counts as disabled.
TEST_F(ShortcutsTest, DisabledShortcutsShowOnlyTheDescription) {
  KeyboardShortcutsPageBody page(engine, *dialogs);
  EXPECT_NE(page.findChild<QLabel*>("description"), nullptr);
  EXPECT_EQ(page.findChild<QWidget*>("row:" + first), nullptr);
}

}  // namespace
}  // namespace veltrano::ui::testing
