// The address-book pane, its tag chips and the address-book dialogs, real
// widgets offscreen over the fake web API server.
#include <QColorDialog>
#include <QComboBox>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolButton>

#include "tests/ui/account_fixture.hpp"
#include "tests/ui/hostile_texts.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/desktop/widgets/peers/group_pane.hpp"
#include "ui/desktop/widgets/peers/ab_dialogs.hpp"
#include "ui/desktop/widgets/peers/address_book_pane.hpp"
#include "ui/desktop/widgets/peers/address_book_tag.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/desktop/pages/peer_tab_page.hpp"
#include "ui/desktop/widgets/peers/refresh_widget.hpp"
#include "ui/models/home_models.hpp"

namespace veltrano::ui::testing {
namespace {

// The pane is built on first use, so a test can script the server and pull before the widgets
// exist. As a member of the derived class, pane_ is destroyed before the members of the base
// fixture that it was built on.
class AbPaneTest : public AccountFixture {
 protected:
  // Offers two shared books besides the personal one: "b" with the given rule and "A" with rule 1.
  // In these tests rule 1 is read-only, rule 2 can be edited and rule 3 shows as owner. Each book
  // needs its tag and peer lists set, even if empty, so that switching to it can complete.
  void sharedBooks(int rule = 2) {
    currentServer({R"({"guid":"g-b","name":"b","rule":)" + std::to_string(rule) + "}", R"({"guid":"g-a","name":"A","rule":1})"});
    server->set_list("/api/ab/tags/g-b", {R"({"name":"t1","color":4293212469})"});
    server->set_list("/api/ab/tags/g-a", {});
    server->set_list("/api/ab/peers?ab=g-b", {});
    server->set_list("/api/ab/peers?ab=g-a", {});
  }
  AddressBookPane& pane() {
    if (!pane_) {
      pane_ = std::make_unique<AddressBookPane>(engine, ab, nullptr, window.get());
      pane_->resize(600, 400);
      pane_->show();
    }
    return *pane_;
  }
  // A menu that was never opened gives an empty list, so a test fails at its comparison and not on
  // a null pointer.
  QStringList menuTexts(PopupMenu* m) {
    QStringList out;
    if (!m) return out;
    for (auto* b : m->findChildren<QPushButton*>()) out << b->text();
    return out;
  }
  // Looks the chips up anew at each call, because a pull can add or remove some. Hidden chips are
  // included, so a test that counts what the user sees has to filter them.
  QList<AddressBookTag*> chips() { return pane().tagGrid()->findChildren<AddressBookTag*>(); }
  std::unique_ptr<AddressBookPane> pane_;
};

// The server's error text shows in the banner as written and capped, the tip
// the same text; the banner's close clears it.
TEST_F(AbPaneTest, APullErrorShowsTheServersTextPlainAndCappedUntilClosed) {
  currentServer();
  const std::string hostile = "<b>denied</b>" + std::string(5000, 'x');
  // The status is 200, but an "error" field in the body makes the pull fail, and its text is what
  // the banner shows.
  server->script_replies("/api/ab/peers", {WebApiReply{200, R"({"error":")" + hostile + R"("})"}});
  ASSERT_TRUE(pull());
  auto* banner = pane().findChild<QWidget*>("ab-pull-error");
  ASSERT_NE(banner, nullptr);
  ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); })) << ab.abPullError().left(200).toStdString();
  auto* text = banner->findChild<QLabel*>("banner-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_TRUE(text->text().contains("<b>denied</b>")) << text->text().left(80).toStdString();
  // The server's text is 13 + 5000 = 5013 characters long, more than the cap, so the label must
  // hold exactly the cap.
  EXPECT_EQ(text->text().size(), kMaxMsgTextChars);
  QTextDocument tip;
  // A tool tip can be read as HTML, so it is rendered back to plain text here. If the server's
  // markup had not been escaped, the <b> tags would vanish and the two texts would differ. U+200B
  // is the invisible mark that lets a long run break.
  tip.setHtml(text->toolTip());
  EXPECT_EQ(tip.toPlainText().remove(QChar(0x200B)), text->text());  // long runs may break, nothing else changes
  QTest::mouseClick(banner->findChild<QToolButton*>("banner-close"), Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return banner->isHidden(); }));
}

TEST_F(AbPaneTest, DropdownPutsTheOwnBookFirstAndSearchesUntranslatedNames) {
  sharedBooks();
  ASSERT_TRUE(pull());
  QComboBox* box = pane().dropdown();
  QStringList items;
  // A separator has no data, so it is told apart by that and written as "---" to make its place
  // visible in the comparison.
  for (int i = 0; i < box->count(); ++i) items << (box->itemData(i).isValid() ? box->itemText(i) : "---");
  EXPECT_EQ(items, (QStringList{kMyAddressBook, "---", "A", "b"}));
  EXPECT_EQ(box->currentText(), kMyAddressBook);
  // The search ignores case: "ADDR" finds "My address book". The separator goes as well when there
  // is nothing left below it.
  QTest::keyClicks(pane().dropdownSearch(), "ADDR");
  EXPECT_EQ(box->count(), 1);
  EXPECT_EQ(box->itemText(0), kMyAddressBook);
  pane().dropdownSearch()->clear();
  box->setCurrentIndex(box->findData("b"));
  // QComboBox emits activated only when the user picks an entry, not on setCurrentIndex, so the
  // signal is sent by hand to act as a pick.
  emit box->activated(box->currentIndex());
  // The name changes before the book's content has arrived, so both are waited for; the chips
  // checked below come from that content.
  ASSERT_TRUE(waitUntil([&] { return ab.currentName() == "b" && ab.current().initialized; }));
  ASSERT_FALSE(core.argsOf("set_local_ux_option").empty());
  EXPECT_EQ(core.argsOf("set_local_ux_option").back(), (QVariantList{"current-ab-name", "b"}));
  ASSERT_TRUE(waitUntil([&] { return chips().size() == 2; }));
  // The chip for untagged peers is not sent by the server. It stands first, before the book's own
  // tags.
  EXPECT_EQ(chips()[0]->name(), kUntagged);
  EXPECT_EQ(chips()[1]->name(), "t1");
}

// The choice list is keyed by book name: a pull that adds a book and a
// search tell only the rows that came or went; no reset.
TEST_F(AbPaneTest, TheBookChoicesTellTheRowsThatCameOrWent) {
  sharedBooks();
  ASSERT_TRUE(pull());
  QComboBox* box = pane().dropdown();
  QAbstractItemModel* rows = box->model();
  // The spies below listen to this model, so it has to be the very one the combo box shows.
  ASSERT_EQ(rows, pane().findChild<QAbstractItemModel*>("ab-book-rows"));
  QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved), inserted(rows, &QAbstractItemModel::rowsInserted),
      changed(rows, &QAbstractItemModel::dataChanged), reset(rows, &QAbstractItemModel::modelReset);
  const auto items = [&] {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << (box->itemData(i).isValid() ? box->itemText(i) : "---");
    return out;
  };
  // Adds the book "C" and sends the name "A" a second time under another guid. As rows are keyed
  // by name, the second "A" must not make a row.
  currentServer({R"({"guid":"g-b","name":"b","rule":2})", R"({"guid":"g-c","name":"C","rule":1})",
                 R"({"guid":"g-a","name":"A","rule":1})", R"({"guid":"g-a2","name":"A","rule":1})"});
  server->set_list("/api/ab/tags/g-c", {});
  server->set_list("/api/ab/peers?ab=g-c", {});
  ASSERT_TRUE(pull());
  settle();
  // The order ignores case. By character code "C" would stand before "b".
  EXPECT_EQ(items(), (QStringList{kMyAddressBook, "---", "A", "b", "C"}));  // a name sent twice is one row
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(removed.count() + changed.count() + reset.count(), 0);
  inserted.clear();
  QTest::keyClicks(pane().dropdownSearch(), "b");
  // "b" is also a letter of "My address book", so the personal book matches the search too and the
  // separator keeps its place between the two.
  EXPECT_EQ(items(), (QStringList{kMyAddressBook, "---", "b"}));
  // "A" and "C" do not stand next to each other, since "b" stays between them, so they leave as
  // two removals and not as one range.
  EXPECT_EQ(removed.count(), 2);  // "A", then "C"
  EXPECT_EQ(inserted.count() + changed.count() + reset.count(), 0);
  EXPECT_EQ(box->currentText(), kMyAddressBook);
  EXPECT_EQ(box->model()->flags(box->model()->index(1, 0)), Qt::NoItemFlags);  // the separator is not a choice
}

TEST_F(AbPaneTest, AddTagSplitsAtBlanksCommasAndLinesAndRefusesUntagged) {
  currentServer();
  ASSERT_TRUE(pull());
  pane().addTagDialog();
  ASSERT_TRUE(dialogs->existing("ab-add-tag"));
  auto* field = dialogs->view("ab-add-tag")->findChild<QPlainTextEdit*>("ab-add-tag-field");
  // The refused name keeps the dialog open, so that the user can correct the text; the same field
  // is used again below.
  field->setPlainText("Untagged");
  button("ab-add-tag", "OK")->click();
  EXPECT_TRUE(toasts().contains("Tag name cannot be \"Untagged\""));
  EXPECT_TRUE(dialogs->existing("ab-add-tag"));
  // The text has a comma with a blank after it, a semicolon and a line break. Two separators in a
  // row must not give an empty name, so exactly four tags come out.
  field->setPlainText("a, b;c\nd");
  button("ab-add-tag", "OK")->click();
  settle();
  EXPECT_FALSE(dialogs->existing("ab-add-tag"));
  // Each tag is added by a request of its own, so the bodies are read only once all four have
  // arrived.
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/ab/tag/add/g-me") == 4; }));
  QStringList names;
  for (const auto& b : server->bodies("/api/ab/tag/add/g-me"))
    names << QJsonDocument::fromJson(QByteArray::fromStdString(b)).object().value("name").toString();
  EXPECT_EQ(names, (QStringList{"a", "b", "c", "d"}));
}

TEST_F(AbPaneTest, TheAddDialogsTakeTypingAtOnce) {
  currentServer();
  ASSERT_TRUE(pull());
  struct Case {
    std::function<void()> open;
    const char* tag;
    // Reads back what the dialog's own field holds. The two dialogs use different widget classes,
    // so each case brings its own reader.
    std::function<QString(QWidget*)> typed;
  };
  const Case cases[] = {
      {[&] { pane().addIdDialog(); }, "ab-add-id",
       [](QWidget* v) { return v->findChild<QLineEdit*>("ab-add-id-field")->text(); }},
      {[&] { pane().addTagDialog(); }, "ab-add-tag",
       [](QWidget* v) { return v->findChild<QPlainTextEdit*>("ab-add-tag-field")->toPlainText(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    c.open();
    settle();
    ASSERT_TRUE(dialogs->existing(c.tag));
    ASSERT_NE(window->focusWidget(), nullptr);
    // The keys go to whichever widget has the focus and not to the field by name. The text arrives
    // only if the dialog put the focus in its field when it opened.
    QTest::keyClicks(window->focusWidget(), "x1");
    EXPECT_EQ(c.typed(dialogs->view(c.tag)), "x1");
    // The dialog is closed before the next case, so that the focus found there belongs to the new
    // dialog.
    dialogs->dismissAll();
    settle();
  }
}

// Books, groups and users are named by the server: every place that
// shows a name shows one capped plain line, and its tool tip plain text.
TEST_F(AbPaneTest, TheServersNamesShowAsCappedPlainLines) {
  const auto hostile = hostileTexts();
  std::vector<std::string> profiles, groups, users;
  // The names may hold quotes and control characters, so Qt writes the JSON here instead of joined
  // text, which would break.
  auto json = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); };
  for (size_t i = 0; i < hostile.size(); ++i) {
    const QString n = hostile[i].text + QString::number(i);  // names stay distinct after the cut
    profiles.push_back(json({{"guid", "g-" + QString::number(i)}, {"name", n}, {"rule", 3}}));
    groups.push_back(json({{"name", n}}));
    // Only the display name carries the hostile text. The user name stays plain and distinct, as
    // "u0", "u1" and so on.
    users.push_back(json({{"name", "u" + QString::number(i)}, {"display_name", n}}));
    server->set_list("/api/ab/tags/g-" + std::to_string(i), {});
    server->set_list("/api/ab/peers?ab=g-" + std::to_string(i), {});
  }
  currentServer(profiles);
  server->set_list("/api/device-group/accessible", groups);
  server->set_list("/api/users", users);
  server->set_list("/api/peers", {});
  ASSERT_TRUE(pull());
  ASSERT_TRUE(pullGroups());
  QComboBox* box = pane().dropdown();
  ASSERT_EQ(box->count(), static_cast<int>(hostile.size()) + 2);  // the own book and a separator
  // Starts at 2 to pass over the personal book and the separator, whose texts do not come from the
  // server.
  for (int i = 2; i < box->count(); ++i) {
    // The item's data keeps the name in full, since it is the key used to switch books. Only the
    // shown text is cut, so the two are compared with each other.
    const HostileText h{"a book's name", box->itemData(i).toString(), ""};
    expectPlainLine(box->itemText(i), kMaxForeignTextLength, h);
    expectPlainToolTip(box->itemData(i, Qt::ToolTipRole).toString(), h);
  }
  GroupPane groupPane(engine, group, user, nullptr, window.get());
  groupPane.rebuild();
  settle();  // the entries of an earlier build go
  const auto entries = groupPane.list()->findChildren<QPushButton*>("group-entry");
  // Each text was sent once as a group and once as a user's display name, hence two entries for
  // each.
  ASSERT_EQ(entries.size(), static_cast<qsizetype>(hostile.size() * 2));
  for (auto* e : entries) expectPlainLine(e->text(), kMaxForeignTextLength + 16, {"a group's or user's name", e->text(), ""});
}

// The chips are keyed by tag: a recoloured tag is one changed row, a tag gone one removed
// row, a name sent twice one chip, and the chips of the tags that stay are the same widgets.
TEST_F(AbPaneTest, APullTellsTheTagsThatChangedAndTheOtherChipsStay) {
  currentServer();
  // "red" is sent twice with the same colour. With the chip for untagged peers this makes four
  // chips, not five.
  server->set_list("/api/ab/tags/g-me", {R"({"name":"red","color":1})", R"({"name":"blue","color":2})",
                                         R"({"name":"red","color":1})", R"({"name":"gone","color":3})"});
  ASSERT_TRUE(pull());
  pane();
  settle();
  const auto byName = [&] {
    QMap<QString, AddressBookTag*> out;
    for (auto* c : chips())
      if (c->isVisibleTo(pane().tagGrid())) out.insert(c->name(), c);
    return out;
  };
  const auto before = byName();
  // QMap sorts its keys by character code, so the capital U of "Untagged" comes before the small
  // letters. The order in which the chips are shown is not tested here.
  ASSERT_EQ(before.keys(), (QStringList{kUntagged, "blue", "gone", "red"}));
  ASSERT_EQ(chips().size(), 4);
  AbTags& tags = ab.tags();
  QSignalSpy removed(&tags, &QAbstractItemModel::rowsRemoved), inserted(&tags, &QAbstractItemModel::rowsInserted),
      changed(&tags, &QAbstractItemModel::dataChanged), reset(&tags, &QAbstractItemModel::modelReset);
  // "blue" goes from colour 2 to 9 and "gone" is left out, which makes one change and one removal.
  // "red" is now sent once instead of twice, and that must not count as a change.
  server->set_list("/api/ab/tags/g-me", {R"({"name":"red","color":1})", R"({"name":"blue","color":9})"});
  ASSERT_TRUE(pull());
  settle();
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(inserted.count() + reset.count(), 0);
  EXPECT_EQ(tags.data(tags.index(tags.rowOf("blue")), AbTags::ColorRole).toUInt(), 9u);
  const auto after = byName();
  ASSERT_EQ(after.keys(), (QStringList{kUntagged, "blue", "red"}));
  // Compares pointers: the same widget has to stay, even for "blue", whose colour changed.
  // Rebuilding the chips would give new addresses.
  for (const QString& t : after.keys()) EXPECT_EQ(after[t], before[t]) << t.toStdString();
}

TEST_F(AbPaneTest, ReadOnlySharedBookOffersOnlyTheFilterEntries) {
  sharedBooks(1);
  uxOptions["current-ab-name"] = "b";
  ASSERT_TRUE(pull());
  ASSERT_EQ(ab.currentName(), "b");
  pane().openTagMenu();
  // Both entries only change what is shown. The entries that would edit the book or open the web
  // console are left out.
  EXPECT_EQ(menuTexts(pane().tagMenu()), (QStringList{"Unselect all tags", "Filter by intersection"}));
  ASSERT_EQ(chips().size(), 2);
  chips()[1]->showMenu(QPoint(10, 10));
  EXPECT_EQ(chips()[1]->menu(), nullptr);  // no context menu
}

// The signs are pictures: emoji glyphs showed as missing-character boxes where no font has them.
TEST_F(AbPaneTest, TheAccessSignsBannerAndWebConsoleArePictures) {
  // A label counts as a picture if it has a pixmap and no text. The null check comes first, so a
  // label that was not found gives false and no crash.
  auto picture = [](QLabel* l) { return l != nullptr && l->text().isEmpty() && !l->pixmap().isNull(); };
  sharedBooks(3);
  uxOptions["current-ab-name"] = "b";
  ASSERT_TRUE(pull());
  auto* access = pane().findChild<QLabel*>("ab-access");
  ASSERT_NE(access, nullptr);
  EXPECT_TRUE(picture(access));
  EXPECT_TRUE(access->toolTip().contains("Owner"));
  EXPECT_TRUE(picture(pane().findChild<QLabel*>("banner-icon")));
  HomeModels home(engine.platformFFI());
  // Only the address-book model is set, so the tab page has to cope with the group model being
  // absent.
  home.abModel = &ab;
  PeerTabPage tabs(engine, home, window.get());
  EXPECT_TRUE(tabs.webConsoleButton()->text().isEmpty());
  EXPECT_FALSE(tabs.webConsoleButton()->icon().isNull());
}

TEST_F(AbPaneTest, WritableBookMenuAndChipColourChange) {
  sharedBooks(2);
  uxOptions["current-ab-name"] = "b";
  ASSERT_TRUE(pull());
  pane().openTagMenu();
  EXPECT_EQ(menuTexts(pane().tagMenu()), (QStringList{"Add ID", "Add Tag", "Unselect all tags",
                                                       "Sync with recent sessions", "Filter by intersection",
                                                       "ab_web_console_tip"}));
  // The pane's menu is closed first, so that the chip's own menu can open by itself.
  pane().tagMenu()->dismissAll();
  AddressBookTag* chip = chips()[1];
  chip->showMenu(QPoint(10, 10));
  ASSERT_TRUE(chip->menu());
  EXPECT_EQ(menuTexts(chip->menu()), (QStringList{"Rename", "Change Color", "Delete"}));
  // Item 1 is the second entry, "Change Color".
  chip->menu()->item(1)->click();
  auto* dlg = window->findChild<QColorDialog*>("ab-tag-color-dialog");
  ASSERT_TRUE(dlg);
  dlg->accept();  // the same colour comes back
  settle();
  // Accepting the dialog with the colour it opened with is no edit, so the server must not hear of
  // it.
  EXPECT_EQ(server->count("/api/ab/tag/update/g-b"), 0u);
  // The chip and its menu are looked up again, since the first menu was used up by the click.
  chips()[1]->showMenu(QPoint(10, 10));
  chips()[1]->menu()->item(1)->click();
  dlg = window->findChild<QColorDialog*>("ab-tag-color-dialog");
  ASSERT_TRUE(dlg);
  dlg->setCurrentColor(QColor(0, 0, 255));
  dlg->accept();
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/ab/tag/update/g-b") == 1; }));
  // Opaque blue is 0xFF0000FF, with the alpha in the top byte: 4278190080 + 255 = 4278190335. The
  // colour is sent as an unsigned number, as it would be negative in a signed 32-bit one.
  EXPECT_EQ(server->bodies("/api/ab/tag/update/g-b")[0], R"({"color":4278190335,"name":"t1"})");
}

TEST_F(AbPaneTest, WebConsoleOpensOnlyWebAddresses) {
  currentServer();
  ASSERT_TRUE(pull());
  const QString real = api;
  // The server address is set by the user, so it can hold any scheme. The real one comes last for
  // two reasons: it leaves api as it was, and by the time it opens the two before it have had
  // their chance to open as well.
  for (const QString& address : {QString("file:///etc/passwd"), QString("javascript:alert(1)"), real}) {
    api = address;
    pane().openTagMenu();
    auto items = pane().tagMenu()->findChildren<QPushButton*>();
    // The web console is the last entry of the menu when the book can be edited, as the personal
    // book can.
    items.last()->click();
    settle();
    QTest::qWait(1);
  }
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened, QStringList{real});
}

// The tab page's header over the signed-in account: the web console for a
// writable book, the group's forced pull, and the tags panel it hides.
TEST_F(AbPaneTest, PeerTabHeaderOpensTheWebConsolePullsTheGroupAndHidesTheTags) {
  // With rule 1 both shared books are read-only, so the personal book is the only one here that
  // offers the web console.
  sharedBooks(1);
  for (const char* path : {"/api/device-group/accessible", "/api/users", "/api/peers"}) server->set_list(path, {});
  ASSERT_TRUE(pull());
  HomeModels home(engine.platformFFI());
  home.abModel = &ab;
  home.groupModel = &group;
  PeerTabPage tabs(engine, home, window.get());
  tabs.resize(800, 500);
  tabs.show();
  // Tab 3 is the address book and tab 4, further down, the device group.
  tabs.handleTabSelection(3);
  settle();
  ASSERT_EQ(ab.currentName(), kMyAddressBook);
  ASSERT_FALSE(tabs.webConsoleButton()->isHidden());
  EXPECT_EQ(tabs.webConsoleButton()->toolTip(), "ab_web_console_tip");
  QTest::mouseClick(tabs.webConsoleButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened, QStringList{api});
  // A read-only shared book has no web console.
  bool switched = false;
  ab.setCurrentName("A", [&] { switched = true; });
  ASSERT_TRUE(waitUntil([&] { return switched; }));
  settle();
  EXPECT_TRUE(tabs.webConsoleButton()->isHidden());

  auto* pane = qobject_cast<AddressBookPane*>(tabs.pane(3));
  ASSERT_NE(pane, nullptr);
  EXPECT_TRUE(pane->sidePanel()->isVisibleTo(pane));
  QTest::mouseClick(tabs.toggleTagsButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return tabs.hideAbTagsPanel(); }));
  // The panel's state is also written to the local options, where "Y" stands for hidden.
  EXPECT_EQ(core.localOptions.value("hideAbTagsPanel"), "Y");
  EXPECT_FALSE(pane->sidePanel()->isVisibleTo(pane));

  tabs.handleTabSelection(4);
  EXPECT_TRUE(tabs.webConsoleButton()->isHidden());
  // Opening the tab starts a pull by itself. It has to be over before the requests are counted, or
  // its own request could be taken for the one the click causes.
  ASSERT_TRUE(waitUntil([&] { return !group.groupLoading() && server->count("/api/peers") >= 1; }));
  const auto before = server->count("/api/peers");
  RefreshWidget* refresh = tabs.groupRefreshButton();
  ASSERT_FALSE(refresh->isHidden());
  const double turns = refresh->turns();
  QTest::mouseClick(refresh, Qt::LeftButton);  // forced: the group pulled once already
  // The loading state is set within the click itself, before any reply, so it can be checked
  // without waiting.
  EXPECT_TRUE(group.groupLoading());
  EXPECT_EQ(refresh->turns(), turns + 2);  // the click's turn and the loading's
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/peers") > before && !group.groupLoading(); }));
}

TEST_F(AbPaneTest, AddToBookDialogByBooksAndTab) {
  currentServer();
  ASSERT_TRUE(pull());
  auto p = std::make_shared<Peer>();
  p->id = "555";
  p->password = "secret";
  // One personal book: added at once, no dialog.
  addPeersToAbDialog(engine, ab, {p}, 0);
  ASSERT_TRUE(waitUntil([&] { return toasts().contains("Successful"); }));
  EXPECT_FALSE(dialogs->existing(kAddToAbDialogTag));
  ASSERT_EQ(server->count("/api/ab/peer/add/g-me"), 1u);
  // The peer has a password set, but the personal book must not receive it.
  EXPECT_EQ(server->bodies("/api/ab/peer/add/g-me")[0].find("secret"), std::string::npos);
}

TEST_F(AbPaneTest, AddToBookDialogNeverOffersTheShownBookAndRefusesUnknownNames) {
  sharedBooks(2);
  ASSERT_TRUE(pull());
  auto p = std::make_shared<Peer>();
  p->id = "555";
  // Tab 3 means the peers are picked from the address book itself, so the book now shown, the
  // personal one, is no target.
  addPeersToAbDialog(engine, ab, {p}, 3);
  ASSERT_TRUE(dialogs->existing(kAddToAbDialogTag));
  auto* box = dialogs->view(kAddToAbDialogTag)->findChild<QComboBox*>("ab-choice");
  QStringList offered;
  for (int i = 0; i < box->count(); ++i) offered << box->itemData(i).toString();
  EXPECT_EQ(offered, QStringList{"b"});  // "A" is read-only, the shown book is left out
  // The box takes typed text as well, so a name that is not in the list can reach OK. It has to be
  // refused there with the dialog left open, and not sent on.
  box->setEditText("nope");
  button(kAddToAbDialogTag, "OK")->click();
  EXPECT_TRUE(toasts().contains("illegal address book name: nope"));
  EXPECT_TRUE(dialogs->existing(kAddToAbDialogTag));
  // Choosing the listed entry replaces the typed text, so OK now finds a valid name.
  box->setCurrentIndex(0);
  button(kAddToAbDialogTag, "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return !dialogs->existing(kAddToAbDialogTag); }));
  EXPECT_EQ(server->count("/api/ab/peer/add/g-b"), 1u);
}

TEST_F(AbPaneTest, NoteDialogShowsTheNoteAndCapsIt) {
  currentServer();
  server->set_list("/api/ab/peers?ab=g-me", {R"({"id":"1","note":"hello"})"});
  ASSERT_TRUE(pull());
  editAbPeerNoteDialog(engine, ab, "1");
  auto* edit = dialogs->view(kNoteDialogTag)->findChild<QPlainTextEdit*>("note-field");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->toPlainText(), "hello");
  edit->clear();
  // One character more than allowed is typed key by key, as a user would. The field drops the last
  // one at once, so the note can never be too long when OK is pressed.
  QTest::keyClicks(edit, QString(kAbNoteMaxChars + 1, 'x'));
  EXPECT_EQ(edit->toPlainText().size(), kAbNoteMaxChars);
  button(kNoteDialogTag, "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return !dialogs->existing(kNoteDialogTag); }));
  ASSERT_EQ(server->count("/api/ab/peer/update/g-me"), 1u);
  // The update holds just the id and the changed field, so the peer's other fields on the server
  // are not written over.
  EXPECT_EQ(server->bodies("/api/ab/peer/update/g-me")[0],
            R"({"id":"1","note":")" + std::string(kAbNoteMaxChars, 'x') + "\"}");
}

}  // namespace
}  // namespace veltrano::ui::testing
