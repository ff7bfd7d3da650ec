// The named rules of entered texts, their chips, and the password strength
// with its bars.
#include <QLabel>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/common/widgets/audio_input.hpp"
#include "ui/common/widgets/password_rules.hpp"

namespace veltrano::ui::testing {
namespace {

class PasswordRulesTest : public UiFixture {};

TEST_F(PasswordRulesTest, ChangeIdRulesFailByTable) {
  const auto rules = changeIdRules(engine);
  struct Case {
    const char* id;
    QStringList failing;
  };
  // Names come back in the order of the rules, and a text can fail several: "" fails all three.
  // "1bcdef" has a valid length of 6 and fails only by its first character, while the accented
  // letter in the last row is not an allowed character.
  for (const Case& c : {Case{"abc_d-1", {}}, Case{"1bcdef", {"starts with a letter"}},
                        Case{"ab", {"length 6 to 16"}}, Case{"abc de", {"allowed characters"}},
                        Case{"", {"starts with a letter", "length 6 to 16", "allowed characters"}},
                        Case{"abcdéf", {"allowed characters"}}}) {
    EXPECT_EQ(failingRuleNames(rules, c.id), c.failing) << c.id;
  }
}

TEST_F(PasswordRulesTest, PermanentPasswordRulesFailByTable) {
  const auto rules = permanentPasswordRules(engine);
  struct Case {
    QString pw;
    QStringList failing;
  };
  // "Abcdef1" has 7 characters and fails by length alone. The last row passes because accented
  // capitals and small letters count for their case, and its length is exactly 8 characters.
  for (const Case& c : {Case{"Abcdefg1", {}}, Case{"abcdefgh", {"digit", "uppercase"}},
                        Case{"12345678", {"uppercase", "lowercase"}}, Case{"Abcdef1", {"length>=8"}},
                        // a character without case counts neither way
                        Case{QString::fromUtf8("\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d1"), {"uppercase", "lowercase"}},
                        Case{QString::fromUtf8("\u00c9\u00e91aaaaa"), {}}}) {
    EXPECT_EQ(failingRuleNames(rules, c.pw), c.failing) << c.pw.toStdString();
  }
}

TEST_F(PasswordRulesTest, ChipsFollowTheTextInTheirColours) {
  ValidationRuleChips chips(changeIdRules(engine));
  chips.setText("ab1cd");
  // Chips are indexed like the rules: 0 is the first letter, 1 the length. "ab1cd" starts with a
  // letter but has only 5 characters.
  EXPECT_TRUE(chips.chip(0)->property("passed").toBool());
  EXPECT_FALSE(chips.chip(1)->property("passed").toBool());
  EXPECT_TRUE(chips.chip(1)->styleSheet().contains("#C6569D"));
  EXPECT_TRUE(chips.chip(1)->styleSheet().contains("#F7CDE8"));
  EXPECT_TRUE(chips.chip(0)->styleSheet().contains("#0A9471"));
  // The sixth character meets the length rule, and the same chip changes in place rather than
  // being built again.
  chips.setText("ab1cde");
  EXPECT_TRUE(chips.chip(1)->property("passed").toBool());
}

TEST_F(PasswordRulesTest, StrengthBarsAndWordsByTable) {
  PasswordStrengthIndicator ind(engine);
  auto* word = ind.findChild<QLabel*>("strengthText");
  // Reads the colours from the bars' barColor property, left to right, so no pixels have to be
  // compared. It runs afresh for each password.
  auto colours = [&] {
    QStringList out;
    for (int i = 0; i < 3; ++i) out << ind.findChild<QWidget*>(QString("bar%1").arg(i))->property("barColor").toString();
    return out;
  };
  struct Case {
    const char* pw;
    StrengthLevel level;
    const char* word;
    int lit;
  };
  // One row for each level; the number of lit bars rises with it from 0 to 3.
  for (const Case& c : {Case{"", StrengthLevel::kEmpty, "", 0}, Case{"password", StrengthLevel::kWeak, "Weak", 1},
                        Case{"Tr0ub4dour&3", StrengthLevel::kMedium, "Medium", 2},
                        Case{"correct horse battery staple", StrengthLevel::kStrong, "Strong", 3}}) {
    ind.setPassword(c.pw);
    EXPECT_EQ(ind.level(), c.level) << c.pw;
    EXPECT_EQ(word->text(), c.word) << c.pw;
    const QStringList col = colours();
    // Lit bars fill up from the left and #9E9E9E is the unlit colour: at "Medium" bars 0 and 1
    // differ from it and bar 2 equals it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(col[i] != "#9E9E9E", i < c.lit) << c.pw << " bar " << i;
  }
  EXPECT_LE(passwordStrength(QString(100000, 'x')), 1.0);  // a huge paste is rated from its head only
}

TEST_F(PasswordRulesTest, AudioInputListsTheSystemSoundFirstAndStoresItAsEmpty) {
  core.answers["main_get_sound_inputs"] = QStringList{"Mic A", "Mic B"};
  core.answers["main_audio_support_loopback"] = true;
  QStringList shown;
  QString current;
  AudioInput::Select select;
  // The builder keeps what it was given and returns no widget, so the test can look at the list
  // and later call select as a user's choice would.
  AudioInput w(engine, [&](const QStringList& d, const QString& c, AudioInput::Select s) -> QWidget* {
    shown = d;
    current = c;
    select = s;
    return nullptr;
  }, false, false);
  // The devices, the loopback support and the stored option are answers of the core, so several
  // rounds are run before the builder's arguments are read.
  for (int i = 0; i < 4; ++i) settle();
  EXPECT_EQ(shown, (QStringList{"System Sound", "Mic A", "Mic B"}));
  EXPECT_EQ(current, "System Sound");  // nothing stored: the default
  select("Mic B");
  select("System Sound");
  settle();
  // A device is stored by its name, but "System Sound" as "", the same value that reads back as
  // the default.
  EXPECT_EQ(core.changes(), (QStringList{"main_set_option audio-input=Mic B", "main_set_option audio-input="}));
  // Without loopback and without devices: nothing is built.
  core.answers["main_audio_support_loopback"] = false;
  // Both sources have to be gone: with loopback "System Sound" would still be offered, and with a
  // device that device would be.
  core.answers["main_get_sound_inputs"] = QStringList{};
  bool built = false;
  AudioInput none(engine, [&](const QStringList&, const QString&, AudioInput::Select) -> QWidget* {
    built = true;
    return nullptr;
  }, false, false);
  for (int i = 0; i < 4; ++i) settle();
  EXPECT_FALSE(built);
}

}  // namespace
}  // namespace veltrano::ui::testing
