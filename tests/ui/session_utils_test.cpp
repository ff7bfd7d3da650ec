// The shared utilities, download paths, popup placement, the base event loop,
// the quality texts, chat keys, the display wake lock of session tabs, the
// fingerprint copy, the immediate timer and the small shared views.
#include <sys/stat.h>
#include <unistd.h>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wake_lock.hpp"
#include "tests/fakes/platform/fake_logind.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/ui_clock.hpp"
#include "ui/common/wakelock_manager.hpp"
#include "ui/desktop/widgets/popup/popup_layout.hpp"
#include "ui/models/base_event_loop.hpp"
#include "ui/desktop/widgets/chat_page.hpp"
#include "ui/models/chat_model.hpp"
#include "ui/models/quality_monitor_model.hpp"
#include "ui/utils/download_paths.hpp"

namespace veltrano::ui::testing {
namespace {

// Sizes step by 1024 and keep two decimals: 1023 stays in bytes, 1024 is already 1.00 KB, and 1536
// / 1024 gives 1.50 KB.
TEST(SharedUtils, TextsOfSizesAndDurations) {
  for (auto [bytes, text] : {std::pair{0.0, "0.00 B"}, {1023.0, "1023.00 B"}, {1024.0, "1.00 KB"},
                             {1536.0, "1.50 KB"}, {1048576.0, "1.00 MB"}, {1073741824.0 * 3, "3.00 GB"}}) {
    EXPECT_EQ(readableFileSize(bytes), text) << bytes;
  }
  // Hours are not folded into days: 3725 = 3600 + 2 * 60 + 5 gives 01:02:05, while 360000 / 3600
  // gives a three-digit 100.
  for (auto [secs, text] : {std::pair{0, "00:00:00"}, {3725, "01:02:05"}, {360000, "100:00:00"}}) {
    EXPECT_EQ(formatDurationToTime(secs), text) << secs;
  }
}

TEST(SharedUtils, APeerMatchesBySearchFieldsAndTheNoteOnlyOnItsTabs) {
  // The four searchable texts and the note share no word, so a match on "rack" can come from the
  // note alone. That lets the cases below isolate the effect of the tab.
  Peer p;
  p.id = "123456789";
  p.hostname = "Office-PC";
  p.username = "Alice";
  p.alias = "Build Box";
  p.note = "Rack Four";
  struct Case {
    const char* search;
    PeerTabIndex tab;
    bool matches;
  };
  // The empty search matches, and "4567" matches from the middle of the id, so this is a substring
  // test and not a prefix test. "rack" gives false on the recent tab and true on the ab and group
  // tabs with the same peer.
  const Case cases[] = {
      {"", PeerTabIndex::recent, true},          {"4567", PeerTabIndex::recent, true},
      {"office", PeerTabIndex::fav, true},       {"alice", PeerTabIndex::lan, true},
      {"build box", PeerTabIndex::recent, true}, {"rack", PeerTabIndex::recent, false},
      {"rack", PeerTabIndex::ab, true},          {"rack", PeerTabIndex::group, true},
      {"Office", PeerTabIndex::recent, false},  // the text comes lower-cased; it is not lowered here
      {"bob", PeerTabIndex::ab, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchPeer(c.search, p, c.tab), c.matches) << c.search << " tab " << static_cast<int>(c.tab);
}

TEST(SharedUtils, ColoursOfNamesAndTags) {
  EXPECT_EQ(str2color(""), QColor(0, 0, 0));
  // For this text only an upper bound on the green channel is checked, not an exact colour.
  EXPECT_LE(str2color("any peer id Linux").green(), 127);
  EXPECT_EQ(str2color("x", 127).alpha(), 127);
  EXPECT_EQ(str2color2("Red"), QColor("#F44336"));
  EXPECT_EQ(str2color2("yellow"), QColor("#FFEB3B"));
  const QColor computed = str2color2("zz");  // 'z' + 'z' = 244, 244 % 12 = 4: purple
  EXPECT_EQ(computed, QColor("#9C27B0"));
  // The second argument lists colours already in use. With the computed purple taken, the result
  // moves to red instead of repeating purple.
  EXPECT_EQ(str2color2("zz", {computed}), QColor("#F44336"));  // the first free one
  // Collects the colours of twelve names, as many as the modulus above, so that no free colour is
  // left for "zz". The call after the loop must then fall back to the computed purple, even though
  // it is in use.
  QList<QColor> all;
  for (const char* n : {"red", "green", "blue", "orange", "purple", "grey", "cyan", "lime", "teal", "pink", "indigo",
                        "brown"}) {
    all << str2color2(n);
  }
  EXPECT_EQ(str2color2("zz", all), computed);
}

TEST_F(UiFixture, ConnectionTexts) {
  // The first flag selects encrypted or unencrypted and the second direct or relayed. The stream
  // type "Relay" is worded as TCP, and an empty type adds no bracket at all.
  EXPECT_EQ(getConnectionText(engine, true, false, "Relay"), "Relayed and encrypted connection (TCP)");
  EXPECT_EQ(getConnectionText(engine, false, true, ""), "Direct and unencrypted connection");
}

TEST_F(UiFixture, CopyingAFingerprintToastsItAsWritten) {
  window->show();
  // Gathers the visible labels whose format is plain text. A toast that let Qt guess the format
  // would be missing from the list, so each lookup below checks the wording and the format
  // together.
  const auto toasts = [&] {
    QStringList out;
    for (auto* l : window->findChildren<QLabel*>()) {
      if (l->isVisible() && l->textFormat() == Qt::PlainText) out << l->text();
    }
    return out;
  };
  // A known value is put on the clipboard first, so that the empty fingerprint can be seen to
  // leave it alone and not merely to copy an empty text.
  QGuiApplication::clipboard()->setText("before");
  onCopyFingerprint(engine, "");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_TRUE(toasts().contains("no fingerprints"));
  // The markup must reach both the clipboard and the toast with its tags intact, and the toast
  // adds its "Copied" on a second line.
  onCopyFingerprint(engine, "<b>ab:cd</b>");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "<b>ab:cd</b>");
  EXPECT_TRUE(toasts().contains("<b>ab:cd</b>\nCopied"));
}

// The unread badge takes no space at 0 and follows its count; the platform
// icon by table.
TEST_F(UiFixture, UnreadBadgeAndPlatformIcon) {
  window->show();
  // Declared before the row and the icon view, so the count outlives the widgets that listen to it
  // when the locals are destroyed in reverse order.
  Reactive<int> unread(0);
  QWidget row(window.get());
  auto* lay = new QHBoxLayout(&row);
  QLabel* badge = unreadMessageCountBuilder(&unread, 16, 10, &row);
  lay->addWidget(badge);
  row.show();
  // isHidden() reports the badge's own state, whereas isVisible() would also depend on its parents
  // being shown.
  EXPECT_TRUE(badge->isHidden());
  unread.set(12);
  EXPECT_FALSE(badge->isHidden());
  EXPECT_EQ(badge->text(), "12");
  EXPECT_EQ(badge->height(), 16);
  std::unique_ptr<QWidget> onIcon(unreadTopRightBuilder(&unread, new QLabel("icon")));
  onIcon->resize(40, 40);
  onIcon->show();
  // Lets pending layout work run before the geometry is read.
  settle();
  auto* small = onIcon->findChild<QLabel*>("unreadCount");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->height(), 12);
  // QRect::right() is x + width - 1, so 39 in a view 40 wide means that the badge is flush with
  // the right edge. Together with y 0 this pins it to the top right corner.
  EXPECT_EQ(small->geometry().right(), 39);
  EXPECT_EQ(small->y(), 0);
  // Both views are destroyed before the count changes again. A listener that outlived its label
  // would run on a destroyed widget at the next set. Deleting the badge also takes it out of the
  // row, so the row does not delete it a second time.
  delete badge;
  onIcon.reset();
  unread.set(3);  // the views are gone; their listeners stay quiet
  // A null count still yields a label that can be used, so callers need no separate branch for a
  // missing counter.
  EXPECT_FALSE(unreadMessageCountBuilder(nullptr, 16, 10, &row)->isVisible());

  // An unknown platform such as "BeOS" gets the Windows icon, while an empty one gets no asset but
  // keeps the 24 by 24 size, so the space it takes stays the same.
  for (auto [platform, asset] : {std::pair{"Mac OS", "assets/mac.svg"}, {"Linux", "assets/linux.svg"},
                                 {"Android", "assets/android.svg"}, {"Windows", "assets/win.svg"},
                                 {"BeOS", "assets/win.svg"}, {"", ""}}) {
    std::unique_ptr<QLabel> image(getPlatformImage(platform, 24));
    EXPECT_EQ(image->property("asset").toString(), asset) << platform;
    EXPECT_EQ(image->size(), QSize(24, 24));
  }
}

TEST_F(UiFixture, PoweredByLineAppIconAndConnectionTitle) {
  QLabel* powered = loadPowered(engine, "https://example.test", window.get());
  ASSERT_NE(powered, nullptr);
  EXPECT_EQ(powered->text(), "powered_by_me");
  EXPECT_TRUE(powered->font().underline());
  QTest::mouseClick(powered, Qt::LeftButton);
  EXPECT_EQ(opened, QStringList{"https://example.test"});
  // With this option set the builder returns null rather than a hidden label, so a caller has to
  // check the result before adding it to a layout.
  core.buildinOptions["hide-powered-by-me"] = "Y";
  EXPECT_EQ(loadPowered(engine, "https://example.test", window.get()), nullptr);

  QLabel* icon = loadIcon(30, window.get());  // from the resources, whatever the working directory
  EXPECT_EQ(icon->size(), QSize(30, 30));
  EXPECT_EQ(icon->property("asset").toString(), "assets/icon.svg");
  EXPECT_FALSE(icon->pixmap().isNull());

  QWidget* title = getConnectionPageTitle(engine, window.get());
  auto* text = title->findChild<QLabel*>("connection-title");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "Control Remote Desktop");
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->findChild<QWidget*>("connectionTitleHelp")->toolTip(), plainToolTip("id_input_tip"));
  // The font is fitted to the width that the title really has, so the window is shown and events
  // are settled after each resize, before the size is read.
  window->show();
  title->resize(400, 30);
  settle();
  const int wide = text->font().pixelSize();
  title->resize(60, 30);  // too narrow even for the smallest size: it stops at 12
  settle();
  // Guards the check after it: if the text were already at 12 in the wide title, reaching 12 in
  // the narrow one would not show any shrinking.
  EXPECT_GT(wide, 12);
  EXPECT_EQ(text->font().pixelSize(), 12);
}

TEST_F(UiFixture, AppBarDragsAndIconColours) {
  std::vector<QPointF> steps;
  CustomAppBar bar([&](QPointF d) { steps.push_back(d); }, window.get());
  bar.resize(200, 38);
  bar.show();
  // The hint takes its width from the parent window and its height is 56. The bar's current size
  // of 200 by 38 plays no part.
  EXPECT_EQ(bar.sizeHint(), QSize(window->width(), 56));
  QTest::mouseMove(&bar, QPoint(10, 10));  // no button held: no step
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(10, 10));
  // Built by hand because a drag needs the left button in the set of held buttons, while the
  // button that caused a move event is NoButton by Qt's convention.
  QMouseEvent move(QEvent::MouseMove, QPointF(25, 4), bar.mapToGlobal(QPointF(25, 4)), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(&bar, &move);
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(25, 4));
  ASSERT_EQ(steps.size(), 1u);
  // The step is the distance from the press point: 25 - 10 = 15 across and 4 - 10 = -6 down, so
  // upward movement is negative.
  EXPECT_EQ(steps[0], QPointF(15, -6));

  // The left two columns are opaque and the right two clear, which gives one pixel inside the
  // shape and one outside it to test. The painter has its own block because it must finish before
  // the pixmap is read.
  QPixmap shape(4, 4);
  shape.fill(Qt::transparent);
  {
    QPainter p(&shape);
    p.fillRect(0, 0, 2, 4, Qt::black);
  }
  const QImage painted = svgColor(shape, QColor(Qt::red)).toImage();
  EXPECT_EQ(painted.pixelColor(0, 0), QColor(Qt::red));
  EXPECT_EQ(painted.pixelColor(3, 0).alpha(), 0);  // outside the shape stays clear
  EXPECT_EQ(svgColor(shape, std::nullopt).toImage(), shape.toImage());
  QPalette palette;
  palette.setColor(QPalette::WindowText, QColor(10, 20, 30));
  // An enabled item yields nullopt, the value with which svgColor leaves a picture unpainted. A
  // disabled one keeps the text colour's channels and gets an opacity of 0.6.
  EXPECT_EQ(disabledTextColor(palette, true), std::nullopt);
  EXPECT_EQ(disabledTextColor(palette, false), QColor::fromRgbF(10 / 255.0, 20 / 255.0, 30 / 255.0, 0.6));
}

// The part of the remote directory below the base is appended to the local target, under the name
// rules of the local system. Anything that cannot be shown to lie below the base is refused.
TEST(DownloadPaths, MapsRemoteDirectoriesOnlyInsideTheBase) {
  struct Case {
    QString base, dir, target;
    bool localWin, remoteWin;
    QString want;  // empty: refused
  };
  // "/r/a/b" leaves "a/b" and becomes "/l/a/b". A "." is dropped, but ".." is refused even where
  // "/r/a/.." would end at the base again. "/rx/a" fails because the base must end at a separator,
  // not just match as a prefix. Windows remote paths compare without regard to case, so "c:\R\x"
  // lies below "C:\r". The colon and the trailing space are refused for a Windows target, as the
  // last two name cases show.
  const std::vector<Case> cases = {
      {"/r", "/r", "/l", false, false, "/l"},
      {"/r", "/r/a/b", "/l", false, false, "/l/a/b"},
      {"/r", "/r/./a", "/l", false, false, "/l/a"},
      {"/r", "/r/../etc", "/l", false, false, ""},
      {"/r", "/r/a/..", "/l", false, false, ""},
      {"/r", "/other/a", "/l", false, false, ""},
      {"/r", "/rx/a", "/l", false, false, ""},
      {"/r", QString("/r/a") + QChar(0) + "b", "/l", false, false, ""},
      {"C:\\r", "C:\\r\\a\\b ", "D:\\l", true, true, ""},  // a Windows name may not end with a space
      {"C:\\r", "C:\\r\\a\\b ", "/l", false, true, "/l/a/b "},
      {"C:\\r", "c:\\R\\x", "D:\\l", true, true, "D:\\l\\x"},
      {"/r", "/r/a:b", "D:\\l", true, false, ""},
  };
  for (const auto& c : cases) {
    auto got = DownloadPaths::mapDirectory(c.base, c.dir, c.target, c.localWin, c.remoteWin);
    if (c.want.isEmpty()) {
      ASSERT_FALSE(got.ok()) << c.dir.toStdString();
      // Both sides are std::string, so the directory with the embedded null character is compared
      // in full and not cut at the null.
      EXPECT_EQ(got.error(), "Invalid download directory: " + c.dir.toStdString());
    } else {
      ASSERT_TRUE(got.ok()) << c.dir.toStdString() << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Empty names, dot names and names with a slash fail off Windows too. The question mark and the
  // trailing dot are refused only when the Windows flag is set.
  for (auto [name, win, ok] : {std::tuple{"a", false, true}, {"", false, false}, {".", false, false},
                               {"..", false, false}, {"a/b", false, false}, {"a?", true, false}, {"a?", false, true},
                               {"a.", true, false}, {"a.", false, true}}) {
    EXPECT_EQ(DownloadPaths::validName(name, win), ok) << name << win;
  }
}

TEST(DownloadPaths, RefusesTheBaseAndLinks) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  // The link's target is a real directory beside the base, so following the link would work and
  // would lead out of the base.
  const QString base = tmp.path() + "/Downloads", outside = tmp.path() + "/outside";
  ASSERT_TRUE(QDir().mkpath(base) && QDir().mkpath(outside));

  // The base itself is not a valid argument here: the path has to lie below it, and the error has
  // the same wording as a refused mapping.
  auto status = DownloadPaths::ensureNoLinks(base, base);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Invalid download directory: " + base.toStdString());
  EXPECT_FALSE(DownloadPaths::ensureNoLinks(base, tmp.path() + "/elsewhere").ok());
  EXPECT_TRUE(DownloadPaths::ensureNoLinks(base, base + "/new/deeper").ok());  // not there yet: passes

  // The link sits one level above the end of the checked path, and "x" does not exist behind it.
  // The check therefore has to look at the parts in between, and its error names the link rather
  // than the full path.
  ASSERT_EQ(::symlink(outside.toLocal8Bit().constData(), (base + "/planted").toLocal8Bit().constData()), 0);
  status = DownloadPaths::ensureNoLinks(base, base + "/planted/x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Download directory contains a link: " + (base + "/planted").toStdString());
}

TEST(PopupLayout, OpensFromTheAnchorAndFitsOrFlips) {
  const QSizeF overlay(800, 600);
  struct Case {
    const char* what;
    PopupLayoutInput in;
    QPointF want;
  };
  // Builds a layout input from an anchor of zero size, leaving the fields not named here at their
  // defaults. Insets follow the QMarginsF order: left, top, right, bottom.
  auto at = [&](QPointF anchor, QSizeF menu, QMarginsF insets = {}) {
    PopupLayoutInput in;
    in.overlay = overlay;
    in.position = relativeAnchor(QRectF(anchor, QSizeF(0, 0)), overlay);
    in.menu = menu;
    in.insets = insets;
    return in;
  };
  // Near the right edge 780 + 150 passes 800, so x becomes 800 - 150 = 650, or 640 with a right
  // inset of 10. At the bottom y becomes 600 - 200 = 400. A sub-menu flips instead of sliding: its
  // item ends at 650 + 150 = 800, so it opens at 650 - 120 = 530, while an item at 100 has room
  // and gives 100 + 150 = 250.
  const std::vector<Case> cases = {
      {"opens right of its anchor", at({100, 100}, {150, 200}), {100, 100}},
      {"pushed left at the right edge", at({780, 100}, {150, 200}), {650, 100}},
      {"pushed up at the bottom", at({100, 500}, {150, 200}), {100, 400}},
      {"above the top starts at the top inset", at({100, -20}, {150, 200}, {0, 24, 0, 0}), {100, 24}},
      {"right inset kept", at({780, 100}, {150, 200}, {0, 0, 10, 0}), {640, 100}},
      {"sub-menu flips to the left of its item", subMenuLayout({650, 120, 150, 20}, {120, 100}, overlay), {530, 120}},
      {"sub-menu with room opens right", subMenuLayout({100, 120, 150, 20}, {120, 100}, overlay), {250, 120}},
  };
  for (const auto& c : cases) EXPECT_EQ(popupMenuPosition(c.in), c.want) << c.what;
}

// Logs each hook and event in the order the loop runs them. The hooks finish at once, so a "slow"
// event is the one thing that can hold up a batch.
class RecordingLoop final : public BaseEventLoop<QString, int> {
 public:
  using BaseEventLoop::BaseEventLoop;
  QStringList log;
  std::vector<Done> held;  // callbacks of "slow" events, finished by the test

 protected:
  Callback findCallback(const QString& type) override {
    // An empty callback tells the loop that nothing handles this type.
    if (type == "none") return {};
    // The type is captured by value because the callback can run after the reference passed to
    // findCallback has ended.
    return [this, type](const int& data, Done done) {
      log << type + QString::number(data);
      if (type == "slow") {
        // Keeping the completion callback without calling it leaves the event unfinished, and the
        // loop must not go on until the test calls it.
        held.push_back(std::move(done));
      } else {
        done();
      }
    };
  }
  void onEventsStartConsuming(Done done) override {
    log << "start";
    done();
  }
  void onEventsClear(Done done) override {
    log << "clear";
    done();
  }
};

TEST(BaseEventLoop, ConsumesABatchInPushOrderEachAfterThePreviousFinished) {
  ManualClock clock;
  RecordingLoop loop(clock);
  loop.onReady();
  loop.pushEvent({"slow", 1});
  loop.pushEvent({"none", 2});  // no callback: dropped in its turn
  loop.pushEvent({"fast", 3});
  // Stops one millisecond short of the tick and then completes it, which fixes the delay at 100
  // ms.
  clock.advance(99);
  EXPECT_TRUE(loop.log.isEmpty());
  clock.advance(1);
  EXPECT_EQ(loop.log, (QStringList{"start", "slow1"}));
  loop.pushEvent({"fast", 4});  // joins the running batch
  clock.advance(1000);          // no tick while the batch waits
  EXPECT_EQ(loop.log, (QStringList{"start", "slow1"}));
  ASSERT_EQ(loop.held.size(), 1u);
  // Finishing the slow event runs the rest of the batch within this call, with no clock step. The
  // late "fast4" is included, and "clear" comes once at the end.
  loop.held[0]();
  EXPECT_EQ(loop.log, (QStringList{"start", "slow1", "fast3", "fast4", "clear"}));

  loop.close();
  loop.pushEvent({"fast", 5});
  clock.advance(1000);
  EXPECT_EQ(loop.pending(), 1u);  // closed between batches: left alone
}

TEST(QualityMonitor, FpsOfAllDisplaysAndThePanelTexts) {
  QualityMonitorModel m;
  // The fps value is itself JSON text inside the outer object, with display numbers as its keys,
  // so it is encoded twice.
  const QJsonObject fps{{"fps", QString::fromUtf8(QJsonDocument(QJsonObject{{"0", 30}, {"1", 25}}).toJson())}};
  // A current display of -1 selects all displays. The list is as long as the display count, so
  // display 2, which has no entry, adds the final 0.
  m.updateQualityStatus(fps, {.hasPeerInfo = true, .currentDisplay = -1, .displayCount = 3});
  EXPECT_EQ(m.data().fps, "30 25 0");
  m.updateQualityStatus(QJsonObject{{"fps", "{\"1\":25}"}}, {.hasPeerInfo = true, .currentDisplay = 0, .displayCount = 3});
  EXPECT_EQ(m.data().fps, "30 25 0");  // no entry for display 0: kept
  m.updateQualityStatus(QJsonObject{{"fps", "{\"1\":25}"}}, {.hasPeerInfo = true, .currentDisplay = 1, .displayCount = 3});
  EXPECT_EQ(m.data().fps, "25");
  m.updateQualityStatus(QJsonObject{{"speed", "1kb/s"}}, {});
  m.updateQualityStatus(QJsonObject{{"speed", ""}}, {});
  EXPECT_EQ(m.data().speed, "1kb/s");  // an empty value keeps the previous one

  auto value = [](const QualityMonitorData& d, const QString& label) {
    for (const auto& [l, v] : qualityRows(d)) {
      if (l == label) return v;
    }
    // A missing label gives "?", so a renamed row fails its comparison instead of passing
    // unnoticed.
    return QString("?");
  };
  QualityMonitorData d;
  EXPECT_EQ(value(d, "Delay"), "-ms");
  EXPECT_EQ(value(d, "Target Bitrate"), "-kb");
  EXPECT_EQ(value(d, "Speed"), "-");
  d.delay = "42";
  // The doubled space checks that empty pieces between the numbers are not taken for a frame rate.
  d.fps = "0 0  0";
  EXPECT_EQ(value(d, "Delay"), "0ms");  // no frames on any display
  // One display with frames is enough for the measured delay of 42 to be shown again.
  d.fps = "30 0";
  EXPECT_EQ(value(d, "Delay"), "42ms");
}

TEST(QualityMonitor, ThePanelShowsOnlyWhileOnAndTheSmallModels) {
  // The model is declared before the page, so it outlives the panel that refers to it and belongs
  // to the page.
  QualityMonitorModel m;
  QWidget page;
  auto* panel = new QualityMonitor(m, &page);
  page.show();
  EXPECT_FALSE(panel->isVisible());
  m.setShow(true);
  // A delay of 12 arrives along with zero frames, so the panel must show 0ms.
  m.updateQualityStatus(QJsonObject{{"delay", "12"}, {"codec_format", "<b>VP9</b>"}, {"fps", "{\"0\":0}"}},
                        {.hasPeerInfo = true, .currentDisplay = 0, .displayCount = 1});
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->valueOf("Delay"), "0ms");
  EXPECT_EQ(panel->valueOf("Codec"), "<b>VP9</b>");  // shown as typed, never as markup
  EXPECT_EQ(panel->findChild<QLabel*>("Codec")->textFormat(), Qt::PlainText);

  RecordingModel rec;
  QStringList asked;
  const auto refresh = [&] { asked << "refresh"; };
  rec.toggle(false, refresh, [&](bool start) { asked << (start ? "start" : "stop"); });
  rec.toggle(true, refresh, [&](bool start) { asked << (start ? "start" : "stop"); });
  // Checked after both calls: together they ask for one refresh and one start, with the refresh
  // first.
  EXPECT_EQ(asked, (QStringList{"refresh", "start"}));
  EXPECT_FALSE(rec.recording());  // only the core's status changes it
  rec.updateStatus(true);
  // The arguments are those of the previous call. The status set in between turns the request into
  // a stop, with no second refresh.
  rec.toggle(true, refresh, [&](bool start) { asked << (start ? "start" : "stop"); });
  EXPECT_EQ(asked, (QStringList{"refresh", "start", "stop"}));

  ElevationModel el;
  // One model takes all three reports in turn, so the second also shows that a new report
  // withdraws an earlier permission.
  for (auto [platform, sas, can] : {std::tuple{"Windows", false, true}, {"Windows", true, false}, {"Linux", false, false}}) {
    el.onPeerInfo(platform, sas);
    EXPECT_EQ(el.showRequestMenu(), can) << platform << sas;
  }
}

// The connection id counts only through its kind: 5 and 9 are equal, while -1 stands apart as the
// outgoing side.
TEST(ChatModel, KeysCompareByPeerAndOutOnly) {
  EXPECT_EQ((MessageKey{"A", 5}), (MessageKey{"A", 9}));
  EXPECT_NE((MessageKey{"A", 5}), (MessageKey{"A", -1}));
  EXPECT_EQ((MessageKey{"A", -1}), (MessageKey{"A", -1}));
  EXPECT_NE((MessageKey{"A", 5}), (MessageKey{"B", 5}));
  // Equal keys must hash alike, or the QHash below would keep two entries for one peer.
  EXPECT_EQ(qHash(MessageKey{"A", 5}), qHash(MessageKey{"A", 9}));
  QHash<MessageKey, int> conversations;
  conversations[{"A", 5}] = 1;
  conversations[{"A", 9}] = 2;  // a reconnection: the same conversation
  EXPECT_EQ(conversations.size(), 1);
  EXPECT_FALSE(isSendableChatText("  \t "));
  EXPECT_TRUE(isSendableChatText(" hi "));
}

// A peer's word longer than the panel wraps inside the panel: the list grows
// no wider than the view, so the own right-aligned answer stays in sight.
TEST_F(UiFixture, ChatAPeersEndlessWordWrapsAndTheOwnAnswerStaysInSight) {
  ChatModel cm([](const MessageKey&, const QString&) {});
  const QString endless = "<b>x</b> " + QString(3000, 'W');
  // The message arrives before the page exists, so the page has to build its bubbles from what the
  // model already holds.
  cm.receive({"A", 5}, "Alice", endless);
  cm.changeCurrentKey({"A", 5}, {});
  ChatPage page(engine, cm);  // as the manager's side page opens on the message
  page.resize(230, 480);  // the controlling side's chat overlay
  page.show();
  page.input()->setText("yes");
  QTest::keyClick(page.input(), Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(page.bubbleTexts(), (QStringList{endless.left(kMaxChatText), "yes"}));
  auto* scroll = page.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // Without this count the loop below would pass with no bubbles at all.
  ASSERT_EQ(page.findChildren<QLabel*>("bubble").size(), 2);
  EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
  for (auto* l : page.findChildren<QLabel*>("bubble")) {
    // Label positions are relative to their parent, so they are mapped to the viewport, the area
    // that is actually in sight.
    const QRect at(l->mapTo(scroll->viewport(), QPoint(0, 0)), l->size());
    EXPECT_LE(at.right(), scroll->viewport()->width()) << l->text().left(20).toStdString();
    // The text wrapped at the label's width needs no more than that width.
    const QRect need = l->fontMetrics().boundingRect(QRect(0, 0, l->width(), 1 << 20), Qt::TextWordWrap, l->text());
    // TextWordWrap breaks between words and not inside them, so the run of W passes only if the
    // label's own text offers places to break.
    EXPECT_LE(need.width(), l->width()) << l->text().left(20).toStdString();
  }
}

TEST_F(UiFixture, ChatPeerTextsStayPlainAndBlanksSendNothing) {
  QStringList sent;
  ChatModel client([&](const MessageKey& k, const QString& t) { sent << k.peerId + ":" + QString::number(k.connId) + ":" + t; });
  ChatPage page(engine, client);
  client.receive({"123", kClientModeConnId}, "<img src=x>", "<img src=x> hi");
  EXPECT_EQ(page.bubbleTexts(), QStringList{"<img src=x> hi"});
  for (auto* l : page.findChildren<QLabel*>("bubble")) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  page.input()->setText("   ");
  QTest::keyClick(page.input(), Qt::Key_Return);
  EXPECT_TRUE(sent.isEmpty());
  EXPECT_EQ(page.input()->text(), "");  // cleared as if sent
  EXPECT_EQ(page.bubbleTexts(), QStringList{"<img src=x> hi"});
  QTest::keyClick(page.input(), Qt::Key_Return);  // Enter on an empty input: nothing
  EXPECT_TRUE(sent.isEmpty());
  page.input()->setText("  yes ");
  QTest::keyClick(page.input(), Qt::Key_Return);
  // The text is trimmed before sending, and -1 is the connection id of the client side.
  EXPECT_EQ(sent, QStringList{"123:-1:yes"});
  EXPECT_EQ(page.bubbleTexts(), (QStringList{"<img src=x> hi", "yes"}));

  // The connection manager: one conversation per client, kept across a reconnection.
  ChatModel cm([&](const MessageKey& k, const QString& t) { sent << k.peerId + ":" + QString::number(k.connId) + ":" + t; });
  ChatPage cmPage(engine, cm);
  cm.receive({"A", 5}, "<b>Alice</b>", "one");
  cm.receive({"B", 6}, "Bob", "two");
  cm.receive({"A", 9}, "<b>Alice</b>", "three");
  ASSERT_EQ(cm.conversations().size(), 2u);
  // The reconnected conversation moves behind Bob's, which is why it is entry 1 in the menu check
  // that follows.
  EXPECT_EQ(cm.conversations().back().key.connId, 9);  // stored again under the new id
  EXPECT_EQ(cmPage.conversationMenu()->itemText(1), "<b>Alice</b>");
  cm.changeCurrentKey({"A", 9}, {});
  EXPECT_TRUE(cm.send("back"));
  // The answer goes out under id 9, the newer connection, and not under the 5 that opened the
  // conversation.
  EXPECT_EQ(sent.back(), "A:9:back");
  cm.receive({"A", 9}, "x", QString(kMaxChatText + 10, 'z'));
  // Messages are kept newest first, so front() is the overlong text just received, cut by its 10
  // extra characters.
  EXPECT_EQ(cm.current()->messages.front().text.size(), kMaxChatText);
}

TEST_F(UiFixture, TwoSessionTabsHoldOneDisplayInhibitorUntilTheSecondCloses) {
  marivolte::testing::FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  const std::string bus = logind.address();
  // The platform's logind lock, as the core holds it for a window.
  class LogindLock final : public WakeLock {
   public:
    // Adapts the platform lock to the WakeLock interface. The bus address is passed in, so the
    // lock talks to the fake service and not to the system's own.
    explicit LogindLock(std::string bus) : lock_(platform::logind_wake_lock("Veltrano", std::move(bus))) {}
    Status take(bool display) override {
      auto s = lock_->take(display);
      return s.ok() ? ok_status() : make_error(s.error());
    }
    void release() override { lock_->release(); }

   private:
    std::unique_ptr<platform::SystemWakeLock> lock_;
  };
  // The factory holds its own copy of the address. The manager is declared after the fake service
  // and so is destroyed before it.
  WakelockManager wake(engine, [bus] { return std::make_unique<LogindLock>(bus); });
  wake.enable("page-1");
  wake.enable("page-2");
  ASSERT_EQ(logind.inhibitors().size(), 1u);
  EXPECT_EQ(logind.inhibitors()[0].what, "sleep:idle");  // the display stays on
  // The lock is shared by the pages that enabled it, so closing the first leaves it held for the
  // second.
  wake.disable("page-1");
  EXPECT_TRUE(wake.isOn());
  EXPECT_FALSE(logind.released(0, std::chrono::milliseconds(0)));
  wake.disable("page-2");
  EXPECT_FALSE(wake.isOn());
  EXPECT_TRUE(logind.released(0));

  core.localOptions["keep-awake-during-outgoing-sessions"] = "N";
  wake.enable("page-3");
  EXPECT_FALSE(wake.isOn());
  // The list still holds the released inhibitor, so a size of 1 means that the switched-off option
  // kept a second one from being taken.
  EXPECT_EQ(logind.inhibitors().size(), 1u);
}

}  // namespace
}  // namespace veltrano::ui::testing
