// The frame, texture, cursor and canvas models of a remote page over the
// recording core: the RGBA road's decode and acknowledgement, the texture
// records per display, the cursor shapes, scales and the peer's control,
// the view styles and edge scrolling.
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <cmath>

#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/widgets/kb_layout_type_chooser.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/quality_monitor_model.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/texture_model.hpp"
#include "tests/ui/gui_wait.hpp"

namespace veltrano::ui::testing {
namespace {

class RemoteModelsTest : public RemoteFixture {};

// Width, height and stride come from the accessor and must fit its length.
TEST(FrameDecode, SizesThatDoNotFitTheLengthAreRefused) {
  std::vector<std::uint8_t> bytes(64 * 4 * 4, 0x80);
  struct Case {
    std::uint32_t w, h, stride;
    std::size_t len;
    bool ok;
  } cases[] = {
      {64, 4, 256, bytes.size(), true},
      {60, 4, 256, bytes.size(), true},                // padded rows
      {64, 4, 256, 256 * 3 + 255, false},              // last row one byte short
      {64, 4, 252, bytes.size(), false},               // stride below the row
      {0, 4, 256, bytes.size(), false},
      {64, 0, 256, bytes.size(), false},
      {16385, 1, 16385 * 4, bytes.size(), false},
      {1, 0xffffffffu, 0xffffffffu, bytes.size(), false},  // wrapping products
  };
  for (const Case& c : cases) {
    const auto r = decodeRgbaFrame({bytes.data(), c.len, c.w, c.h, c.stride, CoreBridge::RgbaFrame::Order::Bgra, {}, {}});
    EXPECT_EQ(r.ok(), c.ok) << c.w << "x" << c.h << " stride " << c.stride << " len " << c.len;
    if (r.ok()) {
      EXPECT_EQ(r.value().format(), QImage::Format_RGB32);
      EXPECT_EQ(r.value().size(), QSize(static_cast<int>(c.w), static_cast<int>(c.h)));
      EXPECT_NE(r.value().constBits(), bytes.data());  // no hold: a copy of its own
    }
  }
}

// Blue-first bytes under a hold are shown where they lie, keeping the hold
// while any copy of the image lives; bytes a QImage cannot take in place
// (rows not whole words) and those without a hold are copied.
TEST(FrameDecode, BgraUnderAHoldIsShownInPlace) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(16 * 3 * 4 + 8);
  for (std::size_t i = 0; i + 4 <= bytes->size(); i += 4) {
    (*bytes)[i] = 0x30;  // blue
    (*bytes)[i + 1] = 0x20;
    (*bytes)[i + 2] = 0x10;
    (*bytes)[i + 3] = 0xff;
  }
  using Order = CoreBridge::RgbaFrame::Order;
  std::weak_ptr<const void> watch = bytes;
  {
    auto r = decodeRgbaFrame({bytes->data(), bytes->size(), 15, 3, 64, Order::Bgra, bytes, {}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().constBits(), bytes->data());
    EXPECT_EQ(r.value().bytesPerLine(), 64);
    EXPECT_EQ(r.value().pixel(14, 2), qRgb(0x10, 0x20, 0x30));
    const QImage painted = r.value();
    bytes.reset();
    r = QImage();
    EXPECT_FALSE(watch.expired());  // the painted copy still shows the bytes
    EXPECT_EQ(painted.pixel(0, 0), qRgb(0x10, 0x20, 0x30));
  }
  EXPECT_TRUE(watch.expired());

  auto odd = std::make_shared<std::vector<std::uint8_t>>(3 * 2 * 4 + 2, 0x40);
  auto r = decodeRgbaFrame({odd->data(), odd->size(), 3, 2, 14, Order::Bgra, odd, {}});
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.value().constBits(), odd->data());
  EXPECT_EQ(r.value().pixel(2, 1), qRgb(0x40, 0x40, 0x40));
  EXPECT_EQ(odd.use_count(), 1);
}

// The shown image is written over only when nobody else still holds it, and
// a refused frame leaves it as it was.
TEST(FrameDecode, AReusedImageIsWrittenOverOnlyWhenNotShared) {
  std::vector<std::uint8_t> bytes(8 * 2 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = 0x10;
    bytes[i + 1] = 0x20;
    bytes[i + 2] = 0x30;
    bytes[i + 3] = 0xff;
  }
  // A pixel past the last four, in the red-first order that is copied.
  const CoreBridge::RgbaFrame f{bytes.data(), bytes.size(), 7, 2, 32, CoreBridge::RgbaFrame::Order::Rgba, {}, {}};
  QImage spare(7, 2, QImage::Format_RGB32);
  spare.fill(Qt::white);
  const uchar* at = spare.constBits();
  auto r = decodeRgbaFrame(f, &spare);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().constBits(), at);
  EXPECT_TRUE(spare.isNull());
  EXPECT_EQ(r.value().pixel(6, 1), qRgb(0x10, 0x20, 0x30));

  QImage held(7, 2, QImage::Format_RGB32);
  held.fill(Qt::white);
  const QImage painter = held;  // still read elsewhere
  r = decodeRgbaFrame(f, &held);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(held.constBits(), painter.constBits());
  EXPECT_NE(r.value().constBits(), painter.constBits());
  EXPECT_EQ(painter.pixel(0, 0), qRgb(0xff, 0xff, 0xff));
  EXPECT_EQ(r.value().pixel(0, 0), qRgb(0x10, 0x20, 0x30));

  QImage shown = r.value();
  r = QImage();
  const CoreBridge::RgbaFrame shortFrame{bytes.data(), bytes.size() - 5, 7, 2, 32, CoreBridge::RgbaFrame::Order::Rgba, {}, {}};
  EXPECT_FALSE(decodeRgbaFrame(shortFrame, &shown).ok());
  EXPECT_EQ(shown.pixel(0, 0), qRgb(0x10, 0x20, 0x30));
}

TEST_F(RemoteModelsTest, AFrameIsShownAcknowledgedAndOnlyTheFirstPreparesTheView) {
  open();
  peerDisplays({display(0, 0, 64, 32)});
  styles["session_get_view_style"] = "original";
  park(0, 64, 32, 0xff102030u);
  stream({1, 0});
  EXPECT_EQ(acks(), 1);
  EXPECT_EQ(page->imageModel().image(), nullptr);  // shown once the styles are read
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return page->imageModel().image() != nullptr; }, 5000)) << "page->imageModel().image() != nullptr";
  EXPECT_EQ(page->imageModel().image()->pixel(5, 5), qRgb(0x10, 0x20, 0x30));
  EXPECT_FALSE(page->ffiModel().waitForFirstImage);
  park(0, 64, 32, 0xff405060u);
  stream({1, 0});
  settle();
  EXPECT_EQ(acks(), 2);
  EXPECT_EQ(page->imageModel().image()->pixel(5, 5), qRgb(0x40, 0x50, 0x60));
  EXPECT_EQ(core.argsOf("session_get_view_style").size(), 1u);
  EXPECT_EQ(core.argsOf("session_get_edge_scroll_edge_thickness").size(), 1u);
}

TEST_F(RemoteModelsTest, ADecodeErrorIsLoggedAndStillAcknowledged) {
  open();
  LogCapture log;
  park(0, 64, 32, 0xff102030u, 256, 256 * 31);  // the last row is missing
  stream({1, 0});
  settle();
  EXPECT_EQ(log.count("onRgba error: "), 1) << log.lines().join("\n").toStdString();
  EXPECT_EQ(acks(), 1);
  EXPECT_EQ(page->imageModel().image(), nullptr);
  // No parked frame: acknowledged without a decode.
  core.frames.clear();
  stream({1, 0});
  EXPECT_EQ(acks(), 2);
  EXPECT_EQ(log.count("onRgba error: "), 1);
  // A negative display is no index of the core's: acknowledged, never read.
  const auto reads = core.argsOf("session_hold_rgba_frame").size();
  stream({1, -1});
  EXPECT_EQ(acks(), 3);
  EXPECT_EQ(core.argsOf("session_hold_rgba_frame").size(), reads);
}

TEST_F(RemoteModelsTest, DialogsGoOnlyWhenTheImageBecomesReady) {
  open();
  peerDisplays({display(0, 0, 64, 32)});
  styles["session_get_view_style"] = "original";
  auto& pageDialogs = page->dialogs();
  const QString before = pageDialogs.showLoading("before");
  park(0, 64, 32, 0xff102030u);
  stream({1, 0});
  settle();
  EXPECT_FALSE(pageDialogs.existing(before));
  const QString after = pageDialogs.showLoading("after");
  stream({1, 0});
  emit page->ffiModel().changed();  // a rebuild with the image ready
  EXPECT_TRUE(pageDialogs.existing(after));
  // Within 3 s of a privacy-mode toggle the dialogs stay; later they go.
  togglePrivacyModeTime(engine) = clock.nowMs();
  page->ffiModel().waitForFirstImage = true;
  emit page->ffiModel().changed();
  page->ffiModel().waitForFirstImage = false;
  clock.advance(3000);
  emit page->ffiModel().changed();
  EXPECT_TRUE(pageDialogs.existing(after));
  page->ffiModel().waitForFirstImage = true;
  emit page->ffiModel().changed();
  page->ffiModel().waitForFirstImage = false;
  clock.advance(1);
  emit page->ffiModel().changed();
  EXPECT_FALSE(pageDialogs.existing(after));
}

// At the first image: the recording state is read from the core, and no
// peer platform makes the page ask for the local keyboard's layout type.
TEST_F(RemoteModelsTest, TheFirstImageReadsTheRecordingStateAndNoLayoutType) {
  for (const char* platform : {"Mac OS", "Windows", "Linux", "Android"}) {
    EXPECT_TRUE(getLocalPlatformForKBLayoutType(platform).isEmpty()) << platform;
    core.calls.clear();
    core.answers["session_get_is_recording"] = true;
    open();
    peerDisplays({display(0, 0, 64, 32)}, platform);
    park(0, 64, 32, 0xff102030u);
    stream({1, 0});
    ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return page->imageModel().image() != nullptr; }, 5000)) << "page->imageModel().image() != nullptr";
    EXPECT_EQ(core.argsOf("session_get_is_recording").size(), 1u) << platform;
    EXPECT_TRUE(page->recording().recording()) << platform;
    EXPECT_TRUE(core.argsOf("get_local_kb_layout_type").empty()) << platform;
    EXPECT_TRUE(page->dialogs().tags().isEmpty()) << platform;
    page.reset();
  }
}

// The layout type matters only towards a "Mac OS" peer from a Windows or
// Linux local system; the local side here counts as macOS.
TEST(KBLayoutRule, OnlyAMacPeerFromWindowsOrLinuxAsks) {
  struct Case {
    const char *peer, *local, *asked;
  } cases[] = {
      {"Mac OS", "Linux", "Linux"}, {"Mac OS", "Windows", "Windows"}, {"Linux", "Linux", ""},
      {"Windows", "Windows", ""},   {"Mac OS", "Mac OS", ""},         {"Mac OS", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(getLocalPlatformForKBLayoutType(c.peer, c.local), c.asked) << c.peer << "/" << c.local;
  EXPECT_EQ(getLocalPlatformForKBLayoutType("Mac OS"), "");
}

// From a local system that needs the type: a stored "ISO" opens nothing; an
// unset one opens the chooser, whose choice is stored and shown only when
// the core keeps it; "Close" and Escape close it.
TEST_F(RemoteModelsTest, TheLayoutChooserStoresAChoiceAndShowsWhatTheCoreKeeps) {
  open();
  settle();  // the page's own "Connecting..." box is up
  const QStringList before = page->dialogs().tags();
  const auto newDialog = [&]() -> QString {
    for (const QString& t : page->dialogs().tags())
      if (!before.contains(t)) return t;
    return {};
  };
  styles["get_local_kb_layout_type"] = "ISO";
  showKBLayoutTypeChooserIfNeeded(engine, page->dialogs(), "Mac OS", "Linux");
  EXPECT_TRUE(newDialog().isEmpty());
  EXPECT_EQ(kbLayoutType(engine), "ISO");
  styles["get_local_kb_layout_type"] = "";
  showKBLayoutTypeChooserIfNeeded(engine, page->dialogs(), "Mac OS", "Linux");
  QString tag = newDialog();
  ASSERT_FALSE(tag.isEmpty());
  QWidget* view = page->dialogs().view(tag);
  ASSERT_NE(view, nullptr);
  auto* title = view->findChild<QLabel*>("kb_layout_title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Select local keyboard type (Linux)");
  auto* chooser = view->findChild<KBLayoutTypeChooser*>();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->size(), QSize(360, 200));
  const auto radio = [&](const char* t) { return view->findChild<QRadioButton*>(QString("kb_radio_") + t); };
  ASSERT_NE(radio("ISO"), nullptr);
  EXPECT_FALSE(radio("ISO")->isChecked() || radio("Not ISO")->isChecked());
  // The core keeps the choice: radio and border move to it.
  styles["get_local_kb_layout_type"] = "ISO";
  view->findChild<QPushButton*>("kb_label_ISO")->click();
  settle();
  EXPECT_EQ(core.argsOf("set_local_kb_layout_type").back(), QVariantList{"ISO"});
  EXPECT_TRUE(radio("ISO")->isChecked());
  EXPECT_TRUE(chooser->marked("ISO"));
  // The core keeps another value: both stay on the old type.
  radio("Not ISO")->click();
  settle();
  EXPECT_EQ(core.argsOf("set_local_kb_layout_type").back(), QVariantList{"Not ISO"});
  EXPECT_TRUE(radio("ISO")->isChecked());
  EXPECT_FALSE(radio("Not ISO")->isChecked());
  EXPECT_FALSE(chooser->marked("Not ISO"));
  EXPECT_EQ(kbLayoutType(engine), "ISO");
  view->findChild<QPushButton*>("kb_layout_close")->click();
  settle();
  EXPECT_FALSE(page->dialogs().existing(tag));
  showKBLayoutTypeChooser(engine, "Windows", page->dialogs());
  tag = newDialog();
  ASSERT_FALSE(tag.isEmpty());
  view = page->dialogs().view(tag);
  EXPECT_TRUE(view->findChild<KBLayoutTypeChooser*>()->marked("ISO"));
  QTest::keyClick(view->findChild<QPushButton*>("kb_layout_close"), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(page->dialogs().existing(tag));
}

TEST(ImagePainterTest, FilterByScale) {
  EXPECT_EQ(ImagePainter::filterFor(1.0005), ImagePainter::Filter::None);
  EXPECT_EQ(ImagePainter::filterFor(1), ImagePainter::Filter::None);
  EXPECT_EQ(ImagePainter::filterFor(2), ImagePainter::Filter::Medium);
  EXPECT_EQ(ImagePainter::filterFor(0.5), ImagePainter::Filter::Medium);
  EXPECT_EQ(ImagePainter::filterFor(12), ImagePainter::Filter::High);
  // Unfiltered at 1.0005: a 2x1 black/white image keeps its hard edge.
  QImage src(2, 1, QImage::Format_RGB32);
  src.setPixel(0, 0, 0xff000000u);
  src.setPixel(1, 0, 0xffffffffu);
  const auto draw = [&](double scale) {
    QImage out(8, 2, QImage::Format_RGB32);
    out.fill(Qt::blue);
    QPainter p(&out);
    ImagePainter{&src, 0, 0, scale, std::nullopt}.paint(p);
    p.end();
    return out;
  };
  const QImage exact = draw(1.0005);
  EXPECT_EQ(exact.pixel(0, 0), 0xff000000u);
  EXPECT_EQ(exact.pixel(1, 0), 0xffffffffu);
  const QImage smooth = draw(2);
  const int mid = qGray(smooth.pixel(1, 0)) + qGray(smooth.pixel(2, 0));
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 510);  // blended at the edge
  // A NaN position draws nothing.
  QImage out(4, 1, QImage::Format_RGB32);
  out.fill(Qt::blue);
  QPainter p(&out);
  ImagePainter{&src, std::nan(""), 0, 1, std::nullopt}.paint(p);
  p.end();
  EXPECT_EQ(out.pixel(0, 0), QColor(Qt::blue).rgb());
}

TEST_F(RemoteModelsTest, SwitchingToOneDisplayUnregistersTheOthersBeforeClosingThem) {
  open();
  peerDisplays({display(0, 0, 100, 100), display(100, 0, 100, 100), display(200, 0, 100, 100)}, "Mac OS", -1);
  auto& t = page->textureModel();
  t.updateCurrentDisplay(-1);
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(t.hasTexture(d)) << d;
  const auto registered = [&](int d, qulonglong ptr) {
    int n = 0;
    for (const auto& a : core.argsOf("session_register_pixelbuffer_texture"))
      n += a.value(1).toInt() == d && a.value(2).toULongLong() == ptr;
    return n;
  };
  EXPECT_EQ(registered(1, 0x1000u + 1), 1);
  // -1 again destroys none.
  t.updateCurrentDisplay(-1);
  EXPECT_EQ(textures.log.filter("close").size(), 0);
  t.updateCurrentDisplay(2);
  EXPECT_TRUE(t.hasTexture(2));
  EXPECT_FALSE(t.hasTexture(0));
  EXPECT_EQ(registered(0, 0), 1);
  EXPECT_EQ(registered(1, 0), 1);
  EXPECT_EQ(registered(2, 0), 0);
  clock.advance(99);
  EXPECT_EQ(textures.log.filter("close").size(), 0);
  clock.advance(1);
  EXPECT_EQ(textures.log.filter("close"), QStringList({"close 0", "close 1"}));
}

TEST_F(RemoteModelsTest, ATextureTheRegistryRefusesStaysUnregistered) {
  textures.failCreate = true;
  open();
  peerDisplays({display(0, 0, 100, 100)});
  EXPECT_EQ(page->textureModel().textureId(0), -1);
  EXPECT_TRUE(core.argsOf("session_register_pixelbuffer_texture").empty());
}

TEST_F(RemoteModelsTest, APageLeavingWithoutClosingItsSessionKeepsTheCoreRegistration) {
  open();
  peerDisplays({display(0, 0, 100, 100)});
  ASSERT_TRUE(page->textureModel().hasTexture(0));
  closeSessionOnDispose(engine)["peer1"] = false;
  page.reset();
  EXPECT_EQ(textures.log.filter("close"), QStringList({"close 0"}));
  for (const auto& a : core.argsOf("session_register_pixelbuffer_texture")) EXPECT_NE(a.value(2).toULongLong(), 0u);
  EXPECT_TRUE(core.argsOf("session_close").empty());
  EXPECT_TRUE(closeSessionOnDispose(engine).empty());
  // The next page of the peer closes its session.
  open();
  page.reset();
  EXPECT_EQ(core.argsOf("session_close").size(), 1u);
}

TEST(CursorScale, LimitsAndTheBoxFilter) {
  CursorData d;
  d.id = "7";
  d.width = 256;
  d.height = 32;
  d.raster = QImage(256, 32, QImage::Format_RGBA8888);
  d.raster.fill(Qt::transparent);
  d.scaledWidth = 256;
  d.scaledHeight = 32;
  LogCapture log;
  EXPECT_DOUBLE_EQ(d.limitScale(4), 2.0);
  EXPECT_DOUBLE_EQ(d.checkUpdateScale(0.01), 0.046875);
  EXPECT_EQ(d.scaledWidth, 12);
  for (double bad : {0.0, -1.0, double(INFINITY)}) EXPECT_DOUBLE_EQ(d.limitScale(bad), d.scale);
  // 4 rejected (capped), then three invalid ones in a row: one more line.
  EXPECT_EQ(log.count("rejected scale"), 2) << log.lines().join("\n").toStdString();
  d.limitScale(1);
  d.limitScale(0);
  EXPECT_EQ(log.count("rejected scale"), 3);
  // A fully transparent box shrinks to (0,0,0,0); an opaque one keeps its colour.
  QImage src(4, 2, QImage::Format_RGBA8888);
  src.fill(QColor(0, 0, 0, 0));
  for (int y = 0; y < 2; ++y)
    for (int x = 2; x < 4; ++x) src.setPixelColor(x, y, QColor(200, 100, 50, 255));
  src.setPixelColor(0, 0, QColor(255, 255, 255, 0));  // colour without alpha counts for nothing
  const QImage out = boxShrink(src, 2, 1);
  EXPECT_EQ(out.pixelColor(0, 0), QColor(0, 0, 0, 0));
  EXPECT_EQ(out.pixelColor(1, 0), QColor(200, 100, 50, 255));
}

TEST_F(RemoteModelsTest, CursorShapesRingAndBadItems) {
  open();
  auto& c = page->cursorModel();
  EXPECT_EQ(c.id(), "-1");
  EXPECT_EQ(c.image(), nullptr);  // the page paints the ring
  QByteArray shape(8 * 4 * 4, char(0x7f));
  stream({3, "5", 1, 2, 8, 4, shape});
  ASSERT_NE(c.image(), nullptr);
  EXPECT_EQ(c.image()->size(), QSize(8, 4));
  EXPECT_EQ(c.hotx(), 1);
  struct Bad {
    qlonglong w, h;
    int bytes;
  } bad[] = {{8, 4, 8 * 4 * 4 - 1}, {0, 4, 0}, {513, 1, 513 * 4}, {1LL << 33, 1, 4}, {-1, -1, 4}};
  int id = 10;
  for (const Bad& b : bad) {
    const QString sid = QString::number(id++);
    stream({3, sid, 0, 0, b.w, b.h, QByteArray(b.bytes, 'x')});
    EXPECT_EQ(c.id(), sid);
    EXPECT_EQ(c.unavailableId(), sid) << b.w << "x" << b.h;
    EXPECT_EQ(c.image(), nullptr);
  }
}

// A peer cycling through fresh shapes: only the 64 most recent ones it
// switched away from keep their pixels; a shape with a native cursor gives
// them up at once; a released shape is fetched again when it must be rebuilt.
TEST_F(RemoteModelsTest, SwitchedAwayShapesKeepPixelsOnlyUpToTheBound) {
  open();
  auto& c = page->cursorModel();
  const QByteArray shape(4 * 4 * 4, char(0x7f));
  const int shapes = kMaxRetainedCursorPixels + 2;
  for (int i = 1; i <= shapes; ++i) stream({3, QString::number(i), 0, 0, 4, 4, shape});
  const auto holds = [&](int i) {
    CursorData* d = c.shapeData(QString::number(i));
    return d != nullptr && !d->raster.isNull() && !d->data.isEmpty();
  };
  EXPECT_FALSE(holds(1));  // the oldest of 65 switched away
  for (int i = 2; i <= shapes; ++i) EXPECT_TRUE(holds(i)) << i;

  // Shown as a native cursor, then switched away from: released at once.
  CustomCursorRegistry reg;
  ASSERT_TRUE(c.buildCursorOfCache(reg, c.currentData(), 1.0).has_value());
  EXPECT_TRUE(holds(shapes));  // still the current shape
  stream({3, "900", 0, 0, 4, 4, shape});
  EXPECT_FALSE(holds(shapes));
  EXPECT_TRUE(holds(2));  // the registered one left the retained list

  // Back to the first shape: its pixels are the core's to give again.
  stream({0, R"({"name":"cursor_id","id":"1"})"});
  ASSERT_NE(c.currentData(), nullptr);
  core.calls.clear();
  c.buildCursorOfCache(reg, c.currentData(), 2.0);
  EXPECT_EQ(reg.size(), 1u);  // nothing new to register without pixels
  EXPECT_EQ(core.argsOf("session_get_cursor_shape").size(), 1u);
}

TEST_F(RemoteModelsTest, CursorPositionsAndThePeersControl) {
  open();
  auto& c = page->cursorModel();
  const auto pos = [&](const QJsonValue& x, const QJsonValue& y) {
    stream({0, QString::fromUtf8(QJsonDocument(QJsonObject{{"name", "cursor_position"}, {"x", x}, {"y", y}})
                                     .toJson(QJsonDocument::Compact))});
  };
  pos("10", "20");
  EXPECT_EQ(c.offset(), QPointF(10, 20));
  for (const auto& [x, y] : std::vector<std::pair<QJsonValue, QJsonValue>>{
           {"nan", "1"}, {"1", "inf"}, {"2000000", "1"}, {"1", "-1000001"}, {"abc", "1"}, {QJsonValue(), "1"}}) {
    pos(x, y);
    EXPECT_EQ(c.offset(), QPointF(10, 20)) << x.toString().toStdString() << "," << y.toString().toStdString();
  }
  clock.advance(1500);
  pos("11", "20");
  EXPECT_TRUE(c.controlRegained());
  EXPECT_FALSE(c.isPeerControlProtected());
  clock.advance(1000);  // 2.5 s after the first
  pos("12", "20");
  EXPECT_FALSE(c.controlRegained());
  EXPECT_TRUE(c.isPeerControlProtected());
  clock.advance(999);
  EXPECT_TRUE(c.isPeerControlProtected());
  clock.advance(1);
  EXPECT_FALSE(c.isPeerControlProtected());
}

// The peer's pointer moves into a display's origin only when the person
// picks the display: a display list or a restore after a reconnect that
// moves the origin leaves it where it is.
TEST_F(RemoteModelsTest, OnlyAPickedDisplayMovesThePeersPointerToItsOrigin) {
  RemotePage::Args args;
  args.installInput = installRemotePageInput;  // as the session window composes it
  open(std::move(args));
  auto& m = page->ffiModel();
  m.cachedPeerData.permissions["keyboard"] = true;
  const auto send = [&](const QJsonObject& e) {
    stream({0, QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact))});
  };
  const auto displays = [](std::initializer_list<int> xs) {
    QJsonArray a;
    for (int x : xs) a.append(QJsonObject{{"x", x}, {"y", 0}, {"width", 1280}, {"height", 800}});
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
  };
  const auto moves = [&] {
    QStringList out;
    for (const auto& a : core.argsOf("session_send_mouse")) out << a.value(1).toString();
    return out;
  };
  send({{"name", "peer_info"}, {"version", "1.5.5"}, {"username", "u"}, {"hostname", "h"}, {"platform", "Linux"},
        {"displays", displays({0, 1280})}, {"current_display", "0"}, {"features", "{}"}, {"resolutions", "[]"}});
  ASSERT_EQ(m.pi.displaysCount(), 2);
  m.userSelectedDisplay = 1;  // as after a reconnect to a tab that showed display 1
  send({{"name", "peer_info"}, {"version", "1.5.5"}, {"username", "u"}, {"hostname", "h"}, {"platform", "Linux"},
        {"displays", displays({0, 1280})}, {"current_display", "0"}, {"features", "{}"}, {"resolutions", "[]"}});
  clock.advance(1500);
  ASSERT_EQ(m.pi.currentDisplay, 1);
  ASSERT_TRUE(m.rect);
  EXPECT_EQ(m.rect->topLeft(), QPointF(1280, 0));
  send({{"name", "sync_peer_info"}, {"displays", displays({-1280, 0})}});  // a screen plugged in left of it
  EXPECT_EQ(m.rect->topLeft(), QPointF(0, 0));
  EXPECT_EQ(moves(), QStringList()) << "no pointer move the person did not ask for";
}

TEST_F(RemoteModelsTest, ViewStylesScaleAndOffset) {
  open();
  auto& canvas = page->canvasModel();
  struct Case {
    QString style, percent;
    double ratio;
    double scale;
  } cases[] = {
      {"adaptive", "", 1, 0.5}, {"original", "", 2, 0.5}, {"custom", "250", 2, 1.25},
      {"custom", "3", 2, 0.025}, {"custom", "abc", 2, 0.5}, {"custom", "", 1, 1},
  };
  peerDisplays({display(0, 0, 1920, 1080)});
  for (const Case& c : cases) {
    canvas.windowSize = [] { return QSizeF(960, 600); };
    canvas.devicePixelRatio = [r = c.ratio] { return r; };
    canvas.setStoredViewStyle(c.style, c.percent.isEmpty() ? std::nullopt : std::optional<QString>(c.percent));
    canvas.updateViewStyle();
    EXPECT_DOUBLE_EQ(canvas.scale(), c.scale) << c.style.toStdString() << " " << c.percent.toStdString();
  }
  canvas.devicePixelRatio = [] { return 1.0; };
  canvas.setStoredViewStyle("adaptive", std::nullopt);
  canvas.updateViewStyle();
  EXPECT_DOUBLE_EQ(canvas.x(), 0);
  EXPECT_DOUBLE_EQ(canvas.y(), 30);
  EXPECT_FALSE(canvas.imageOverflow());
  // No stored style: nothing changes.
  canvas.setStoredViewStyle(std::nullopt, std::nullopt);
  canvas.windowSize = [] { return QSizeF(100, 100); };
  canvas.updateViewStyle();
  EXPECT_DOUBLE_EQ(canvas.scale(), 0.5);
}

TEST_F(RemoteModelsTest, EdgeScrollingVectorAndFallback) {
  open();
  auto& canvas = page->canvasModel();
  // The model alone: the view would put its own scroll bars in.
  QObject::disconnect(&canvas, nullptr, &page->view(), nullptr);
  peerDisplays({display(0, 0, 3000, 1000)});
  canvas.windowSize = [] { return QSizeF(1000, 500); };
  canvas.setStoredViewStyle("original", std::nullopt);
  canvas.updateViewStyle();
  QScrollBar h(Qt::Horizontal), v(Qt::Vertical);
  h.setRange(0, 2000);
  h.setPageStep(1000);
  v.setRange(0, 500);
  canvas.attachScrollBars(&h, &v);
  EXPECT_EQ(canvas.edgeScrollVector(950, 250), QPointF(50, 0));
  EXPECT_EQ(canvas.edgeScrollVector(50, 250), QPointF(0, 0));  // already at the left end
  h.setValue(1990);
  EXPECT_EQ(canvas.edgeScrollVector(950, 250), QPointF(10, 0));  // the remaining extent
  h.setValue(2000);
  EXPECT_EQ(canvas.edgeScrollVector(950, 250), QPointF(0, 0));
  h.setValue(0);
  // Armed: the band does nothing until the pointer was inside once.
  canvas.rearmEdgeScroll();
  canvas.edgeScrollMouse(950, 250);
  EXPECT_EQ(canvas.edgeScrollState(), EdgeScrollState::armed);
  canvas.edgeScrollMouse(500, 250);
  EXPECT_EQ(canvas.edgeScrollState(), EdgeScrollState::active);
  // The host bumps the pointer back: the canvas scrolls by the vector.
  hostWindow.platformAnswer = [](const QString& m, const QVariantMap& a) -> QVariant {
    return m == "bumpMouse" && a.value("dx").toInt() == -51 && a.value("dy").toInt() == 0;
  };
  canvas.edgeScrollMouse(950, 250);
  EXPECT_EQ(h.value(), 50);
  // Without bumps the ticker scrolls a tenth of the vector per 60 Hz frame.
  hostWindow.platformAnswer = nullptr;
  canvas.edgeScrollMouse(950, 250);
  EXPECT_FALSE(canvas.bumpAvailable());
  EXPECT_TRUE(canvas.fallbackRunning());
  clock.advance(16);  // the first tick only notes the time
  EXPECT_EQ(h.value(), 50);
  clock.advance(16 * 10);
  EXPECT_NEAR(h.value(), 50 + 50 * 0.1 * 160 / 16.666666666666668, 3);
  canvas.disableEdgeScroll();
  EXPECT_FALSE(canvas.fallbackRunning());
}

TEST(CanvasCoordsJson, RoundTripsAndUnknownStyles) {
  RemoteWindowCoords c;
  c.windowRect = QRectF(10, 20, 300, 400);
  c.remoteRect = QRectF(-1920, 0, 1920, 1080);
  c.canvas.x = 5;
  c.canvas.scale = 0.5;
  c.canvas.scrollStyle = ScrollStyle::scrolledge;
  c.canvas.size = QSizeF(800, 600);
  c.cursor = QPointF(7, 8);
  c.relativeOffset = QPointF(3, 3);
  const auto back = RemoteWindowCoords::fromJson(c.toJson());
  EXPECT_EQ(back.windowRect, c.windowRect);
  EXPECT_EQ(back.remoteRect, c.remoteRect);
  EXPECT_EQ(back.canvas.scrollStyle, ScrollStyle::scrolledge);
  EXPECT_EQ(back.canvas.size, QSizeF(800, 600));
  EXPECT_EQ(back.cursor, QPointF(7, 8));
  EXPECT_EQ(back.relativeOffset, QPointF());
  EXPECT_EQ(CanvasCoords::fromJson({{"scrollStyle", "weird"}}).scrollStyle, ScrollStyle::scrollauto);
  EXPECT_EQ(CanvasCoords::fromJson({}).scale, 1);
}

}  // namespace
}  // namespace veltrano::ui::testing
