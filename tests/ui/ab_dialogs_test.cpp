// The tag chip's rename, the shared-password dialog and the group pane,
// real widgets offscreen over the fake web API server.
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "tests/ui/account_fixture.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/desktop/widgets/peers/ab_dialogs.hpp"
#include "ui/desktop/widgets/peers/address_book_pane.hpp"
#include "ui/desktop/widgets/peers/address_book_tag.hpp"
#include "ui/desktop/widgets/peers/group_pane.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"

namespace veltrano::ui::testing {
namespace {

class AbDialogsTest : public AccountFixture {};

TEST_F(AbDialogsTest, RenameRefusesEmptyAndExistingNamesAndKeepsTheSelection) {
  currentServer();
  server->set_list("/api/ab/tags/g-me", {R"({"name":"t1","color":1})", R"({"name":"t2","color":2})"});
  ASSERT_TRUE(pull());
  // Selected before the pane is built, so the chip must come up selected, and the end of the test
  // can follow the selection through the rename.
  ab.toggleSelectedTag("t1");
  AddressBookPane pane(engine, ab, nullptr, window.get());
  pane.show();
  AddressBookTag* chip = nullptr;
  for (auto* c : pane.tagGrid()->findChildren<AddressBookTag*>())
    if (c->name() == "t1") chip = c;
  ASSERT_TRUE(chip);
  EXPECT_TRUE(chip->selected());
  chip->showMenu(QPoint(5, 5));
  // The menu's first entry opens the rename dialog.
  chip->menu()->item(0)->click();
  ASSERT_TRUE(dialogs->existing(kRenameDialogTag));
  auto* field = dialogs->view(kRenameDialogTag)->findChild<QLineEdit*>("rename-field");
  auto* error = dialogs->view(kRenameDialogTag)->findChild<QLabel*>("rename-error");
  EXPECT_EQ(field->text(), "t1");
  struct Case {
    const char* typed;
    const char* error;
  };
  // Both cases use the same open dialog, so the second also shows that the error text is replaced
  // and that a refusal does not block another try.
  for (const Case& c : {Case{"", "Can not be empty"}, Case{"t2", "Already exists"}}) {
    field->setText(c.typed);
    button(kRenameDialogTag, "OK")->click();
    EXPECT_TRUE(dialogs->existing(kRenameDialogTag)) << c.typed;
    EXPECT_EQ(error->text(), c.error);
  }
  field->setText("t1");  // its own name passes and changes nothing
  button(kRenameDialogTag, "OK")->click();
  settle();
  EXPECT_FALSE(dialogs->existing(kRenameDialogTag));
  // Covers all three presses so far: neither the two refused names nor the unchanged one reached
  // the server.
  EXPECT_EQ(server->count("/api/ab/tag/rename/g-me"), 0u);

  chip->showMenu(QPoint(5, 5));
  chip->menu()->item(0)->click();
  // Looked up again, because `field` belonged to the dialog that has closed.
  dialogs->view(kRenameDialogTag)->findChild<QLineEdit*>("rename-field")->setText("t9");
  button(kRenameDialogTag, "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/ab/tag/rename/g-me") == 1; }));
  EXPECT_EQ(server->bodies("/api/ab/tag/rename/g-me")[0], R"({"new":"t9","old":"t1"})");
  // The selection is held by name, so it has to move from "t1" to "t9" with the rename. It is
  // waited for, since the count above shows only that the request arrived, not that its reply was
  // handled.
  ASSERT_TRUE(waitUntil([&] { return ab.selectedTags() == QStringList{"t9"}; }));
}

TEST_F(AbDialogsTest, AddIdRefusesAnIdTheBookHoldsAndAddsANewOne) {
  currentServer();
  server->set_list("/api/ab/peers?ab=g-me", {R"({"id":"123456789"})"});
  ASSERT_TRUE(pull());
  AddressBookPane pane(engine, ab, nullptr, window.get());
  pane.addIdDialog();
  ASSERT_TRUE(dialogs->existing("ab-add-id"));
  QWidget* v = dialogs->view("ab-add-id");
  EXPECT_EQ(v->findChild<QLineEdit*>("ab-add-id-password"), nullptr);  // the personal book takes no password
  // The book holds "123456789"; the typed spaces must not make it look like another ID.
  v->findChild<QLineEdit*>("ab-add-id-field")->setText("123 456 789");
  button("ab-add-id", "OK")->click();
  EXPECT_EQ(v->findChild<QLabel*>("ab-add-id-error")->text(), "Already exists");
  EXPECT_TRUE(dialogs->existing("ab-add-id"));
  v->findChild<QLineEdit*>("ab-add-id-field")->setText("987 654 321");
  v->findChild<QLineEdit*>("ab-add-id-alias")->setText("  box  ");
  button("ab-add-id", "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return !dialogs->existing("ab-add-id"); }));
  // Counted over both presses, so the single request also shows that the refused ID was never
  // sent.
  ASSERT_EQ(server->count("/api/ab/peer/add/g-me"), 1u);
  // The ID goes out without its spaces and the alias without the blanks around it.
  EXPECT_EQ(server->bodies("/api/ab/peer/add/g-me")[0], R"({"alias":"box","id":"987654321","tags":[]})");
}

// The ID is marked required in red; OK shows the busy bar until the server
// answers, and a refusal hides it again under the server's text.
TEST_F(AbDialogsTest, AddIdIsBusyWhileTheServerIsAskedAndShowsItsRefusal) {
  currentServer();
  ASSERT_TRUE(pull());
  // The second refusal is a hostile server's: markup, a break and 5000 more characters.
  const std::string hostile = R"({"error":"<b>no</b>\n)" + std::string(5000, 'y') + R"("})";
  // The replies are for the two requests in turn: the first press gets the quota text, the press
  // after that refusal the long one.
  server->script_replies("/api/ab/peer/add/g-me",
                         {WebApiReply{200, R"({"error":"quota reached"})"}, WebApiReply{200, hostile}});
  AddressBookPane pane(engine, ab, nullptr, window.get());
  pane.addIdDialog();
  ASSERT_TRUE(dialogs->existing("ab-add-id"));
  QWidget* v = dialogs->view("ab-add-id");
  auto* star = v->findChild<QLabel*>("ab-add-id-required");
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->text(), "*");
  // A widget may get its style only when it is first shown; polishing it now makes the palette
  // read below hold the final colour.
  star->ensurePolished();
  EXPECT_EQ(star->palette().color(star->foregroundRole()), QColor("#F44336"));
  auto* progress = v->findChild<QProgressBar*>("ab-add-id-progress");
  ASSERT_NE(progress, nullptr);
  // isVisibleTo(v) asks whether the bar would show if `v` did, so the answer does not depend on
  // the dialog's own visibility.
  EXPECT_FALSE(progress->isVisibleTo(v));
  v->findChild<QLineEdit*>("ab-add-id-field")->setText("987 654 321");
  button("ab-add-id", "OK")->click();
  EXPECT_TRUE(progress->isVisibleTo(v));  // the reply cannot have come before the loop runs
  button("ab-add-id", "OK")->click();     // a second press while busy asks nothing more
  auto* error = v->findChild<QLabel*>("ab-add-id-error");
  ASSERT_TRUE(waitUntil([&] { return error->isVisibleTo(v); }));
  EXPECT_EQ(error->text(), "quota reached");
  // Two presses, one request: the one made while busy was dropped.
  EXPECT_EQ(server->count("/api/ab/peer/add/g-me"), 1);
  EXPECT_FALSE(progress->isVisibleTo(v));
  EXPECT_TRUE(dialogs->existing("ab-add-id"));
  button("ab-add-id", "OK")->click();
  // Visibility alone could be met at once by the first refusal, so the text must have changed too.
  ASSERT_TRUE(waitUntil([&] { return error->isVisibleTo(v) && error->text() != "quota reached"; }));
  // In the raw string \n is JSON's escape, which decodes to a real line break; it must come out as
  // a space. The tags stay in the text as typed characters.
  EXPECT_TRUE(error->text().startsWith("<b>no</b> yyy")) << error->text().left(40).toStdString();
  // Decoded, the refusal has 9 characters of markup and text, the break and 5000 y, 5010 in all,
  // so it is measured against the limit here, with one character over it allowed.
  EXPECT_LE(error->text().size(), kMaxForeignTextLength + 1);
  // A QLabel left on its automatic format could take the <b> for rich text and render it.
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
}

// In a shared book the dialog asks for a password too: the ID is typed in
// groups of three, the eye shows and hides the password, and both go out bare.
TEST_F(AbDialogsTest, AddIdGroupsTheTypedIdAndItsEyeShowsThePassword) {
  currentServer({R"({"guid":"g-s","name":"team","rule":2})"});
  server->set_list("/api/ab/tags/g-s", {});
  server->set_list("/api/ab/peers?ab=g-s", {});
  ASSERT_TRUE(pull());
  bool switched = false;
  // The switch ends in the callback; the pane and its dialog are made after it, so they work on
  // "team" and not on the personal book, whose dialog has no password field.
  ab.setCurrentName("team", [&] { switched = true; });
  ASSERT_TRUE(waitUntil([&] { return switched; }));
  AddressBookPane pane(engine, ab, nullptr, window.get());
  pane.addIdDialog();
  ASSERT_TRUE(dialogs->existing("ab-add-id"));
  QWidget* v = dialogs->view("ab-add-id");
  auto* id = v->findChild<QLineEdit*>("ab-add-id-field");
  auto* password = v->findChild<QLineEdit*>("ab-add-id-password");
  auto* eye = v->findChild<QToolButton*>("ab-add-id-eye");
  ASSERT_TRUE(id && password && eye);
  // Typed key by key, so the grouping is checked as it happens during typing: nine digits give
  // "123 456 789".
  QTest::keyClicks(id, "123456789");
  EXPECT_EQ(id->text(), "123 456 789");
  QTest::keyClicks(password, "pw-1");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(eye->text().isEmpty());
  EXPECT_FALSE(eye->icon().isNull());
  // The first click shows the password and the second hides it again, so both directions of the
  // toggle are covered.
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  button("ab-add-id", "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/ab/peer/add/g-s") == 1; }));
  // The spaces are display only and are gone from the ID; an alias left empty is still sent, as
  // "".
  EXPECT_EQ(server->bodies("/api/ab/peer/add/g-s")[0], R"({"alias":"","id":"123456789","password":"pw-1","tags":[]})");
}

TEST_F(AbDialogsTest, SharedPasswordDialogOffersRemoveOnlyForAStoredPassword) {
  currentServer({R"({"guid":"g-s","name":"team","rule":2})"});
  server->set_list("/api/ab/tags/g-s", {});
  server->set_list("/api/ab/peers?ab=g-s", {R"({"id":"1"})"});
  ASSERT_TRUE(pull());
  Peer p;
  p.id = "1";
  // The dialog goes by the password of the peer it is given, so changing `p` is enough to get both
  // forms of it; the served peer never has one.
  setSharedAbPasswordDialog(engine, ab, "team", p);
  EXPECT_FALSE(buttonNames(kSharedPasswordDialogTag).contains("Remove"));
  QPushButton* ok = button(kSharedPasswordDialogTag, "OK");
  // Disabled while the field is empty, and click() on a disabled button does nothing, so the
  // password has to be typed first.
  EXPECT_FALSE(ok->isEnabled());
  QTest::keyClicks(dialogs->view(kSharedPasswordDialogTag)->findChild<QLineEdit*>("shared-password-field"), "pw-1");
  EXPECT_TRUE(ok->isEnabled());
  ok->click();
  // The dialog closes when the change is done, so the request and the toast are read after that.
  // It must be gone as well before the second dialog opens under the same tag.
  ASSERT_TRUE(waitUntil([&] { return !dialogs->existing(kSharedPasswordDialogTag); }));
  EXPECT_EQ(server->bodies("/api/ab/peer/update/g-s").at(0), R"({"id":"1","password":"pw-1"})");
  EXPECT_TRUE(toasts().contains("Successful"));
  p.password = "stored";
  setSharedAbPasswordDialog(engine, ab, "team", p);
  EXPECT_TRUE(buttonNames(kSharedPasswordDialogTag).contains("Remove"));
  EXPECT_EQ(dialogs->view(kSharedPasswordDialogTag)->findChild<QLabel*>("title-text")->text(), "Change Password");
  // The key and the eye are pictures, not glyphs a font may lack.
  QWidget* view = dialogs->view(kSharedPasswordDialogTag);
  auto* key = view->findChild<QLabel*>("title-icon");
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->text().isEmpty());
  EXPECT_FALSE(key->pixmap().isNull());
  auto* eye = view->findChild<QToolButton*>("shared-password-eye");
  ASSERT_NE(eye, nullptr);
  EXPECT_TRUE(eye->text().isEmpty());
  EXPECT_FALSE(eye->icon().isNull());
}

TEST_F(AbDialogsTest, GroupPaneSearchTapsAndLabels) {
  // Two users share the display name "Sam", so their labels need the user name to tell them apart;
  // alice has no display name and is listed by her user name.
  server->set_list("/api/users", {R"({"name":"bob","display_name":"Sam"})", R"({"name":"carl","display_name":"Sam"})",
                                  R"({"name":"alice"})"});
  server->set_list("/api/device-group/accessible", {R"({"name":"<b>ops</b>"})"});
  server->set_list("/api/peers", {});
  ASSERT_TRUE(pullGroups());
  GroupPane pane(engine, group, user, nullptr, window.get());
  pane.show();
  auto labels = [&] {
    QStringList out;
    // Entries are read by their "label" property and not by the button's own text; buttons without
    // it are skipped.
    for (auto* b : pane.list()->findChildren<QPushButton*>("group-entry"))
      if (!b->property("label").isNull()) out << b->property("label").toString();
    return out;
  };
  settle();
  // The device group comes first, with its markup kept as plain characters, then the users in the
  // order of their labels.
  EXPECT_EQ(labels(), (QStringList{"<b>ops</b>", "alice  [Me]", "Sam (@bob)", "Sam (@carl)"}));
  group.tapItem(false, "bob");
  EXPECT_EQ(group.selectedAccessibleItemName(), "bob");
  group.tapItem(true, "bob");  // a group of the same name clears it
  EXPECT_EQ(group.selectedAccessibleItemName(), "");
  // Something has to be selected again before the search, or the empty name below would prove
  // nothing.
  group.tapItem(false, "carl");
  QTest::keyClicks(pane.search(), "al");
  // Read before settle(): the typing itself clears the selection, while the list is read after the
  // loop has run.
  EXPECT_EQ(group.selectedAccessibleItemName(), "");
  settle();
  // "al" is found in alice but in neither "carl" nor "Sam", nor in the group's name.
  EXPECT_EQ(labels(), QStringList{"alice  [Me]"});
}

}  // namespace
}  // namespace veltrano::ui::testing
