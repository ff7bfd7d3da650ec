#include "platform/linux/x11_pasteboard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <zlib.h>

#include "clipboard/errors.hpp"
#include "tests/fakes/platform/x_clipboard_client.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "variz/common/png.hpp"
#include "tests/support/eventually.hpp"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;
using fakes::XClipboardClient;
using Kind = ClipboardItemKind;
using B = XClipboardClient::Behaviour;

// Every reading of the time moves it on: deadlines pass after a few polls,
// whatever the machine's speed.
class RushingClock final : public kmr_common::config::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mu_);
    now_ += 100ms;
    return now_;
  }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }

 private:
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point now_{};
};

using marivolte::testing::eventually;

ClipboardItem text_item(Kind k, std::string t) {
  ClipboardItem i;
  i.kind = k;
  i.text = std::move(t);
  return i;
}

ClipboardItem special(std::string name, std::string bytes) {
  ClipboardItem i;
  i.kind = Kind::Special;
  i.special_name = std::move(name);
  i.data = kmr_common::Bytes::from_string(bytes);
  return i;
}


// Pixels that do not compress: the PNG stays large enough for INCR.
variz::RgbaImage noise(uint32_t w, uint32_t h) {
  variz::RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  std::mt19937 rng(7);
  for (auto& b : img.pixels) b = static_cast<uint8_t>(rng());
  return img;
}

// A real PNG whose header claims 100000 x 100000 pixels (the CRC made to match).
std::string png_claiming_huge_size() {
  auto png = variz::encode_png(std::vector<uint8_t>(4, 0xff), 1, 1);
  std::string s(png->begin(), png->end());
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, 100000);  // IHDR data starts at 16: width, height
  put32(20, 100000);
  put32(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data() + 12), 17)));
  return s;
}

struct X11PasteboardTest : ::testing::Test {
  void SetUp() override {
    auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = false});
    ASSERT_TRUE(x.ok()) << x.error();
    x_ = std::move(x).value();
    auto c = XClipboardClient::connect(x_->display());
    ASSERT_TRUE(c.ok()) << c.error();
    other_ = std::move(c).value();
  }
  std::unique_ptr<SystemPasteboard> open(PasteboardOptions o = {}) {
    o.display = x_->display();
    auto p = make_x11_pasteboard(std::move(o));
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? std::move(p).value() : nullptr;
  }
  std::unique_ptr<fakes::XvfbServer> x_;
  std::unique_ptr<XClipboardClient> other_;
};

const ClipboardFormats kAll{{Kind::Text, Kind::Rtf, Kind::Html, Kind::ImageRgba, Kind::ImagePng, Kind::ImageSvg,
                             Kind::FileUrls},
                            {"XML Spreadsheet", "dyn.com.veltrano.owner"}};

TEST_F(X11PasteboardTest, TextAndMarkersGoBothWaysAndEveryChangeIsCounted) {
  auto board = open();
  ASSERT_TRUE(board);
  const uint64_t start = board->change_count();

  ASSERT_TRUE(other_->own({{"TARGETS", ""}, {"text/html", "<b>hé</b>"}, {"UTF8_STRING", "héllo"}}));
  ASSERT_TRUE(eventually([&] { return board->change_count() > start; }));
  auto got = board->read(kAll);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0).kind, Kind::Html);  // the owner's order
  EXPECT_EQ(got->at(0).text, "<b>hé</b>");
  EXPECT_EQ(got->at(1).kind, Kind::Text);
  EXPECT_EQ(got->at(1).text, "héllo");

  const uint64_t before = board->change_count();
  ASSERT_TRUE(board->write({text_item(Kind::Text, "from peer"), special("dyn.com.veltrano.owner", "\x01")}));
  ASSERT_TRUE(eventually([&] { return board->change_count() > before; }));
  auto targets = other_->targets();
  ASSERT_TRUE(targets.ok()) << targets.error();
  for (const char* t : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "dyn.com.veltrano.owner"}) {
    EXPECT_NE(std::find(targets->begin(), targets->end(), t), targets->end()) << t;
  }
  auto text = other_->read("UTF8_STRING");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "from peer");
  EXPECT_EQ(other_->read("dyn.com.veltrano.owner").value_or(""), "\x01");
  EXPECT_FALSE(other_->read("image/png").ok());  // not offered: refused

  // Our own content reads back without a trip through the server.
  auto own = board->read(kAll);
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ(own->at(1).special_name, "dyn.com.veltrano.owner");
}

TEST_F(X11PasteboardTest, LargePicturesTravelByIncrBothWays) {
  PasteboardOptions o;
  o.incr_chunk_bytes = 64 << 10;
  auto board = open(o);
  ASSERT_TRUE(board);
  const auto img = noise(300, 200);
  auto png = variz::encode_png(img.pixels, img.width, img.height);
  ASSERT_TRUE(png.ok());
  ASSERT_GT(png->size(), 3u * (64 << 10));

  ClipboardItem rgba;
  rgba.kind = Kind::ImageRgba;
  rgba.width = img.width;
  rgba.height = img.height;
  rgba.data = kmr_common::Bytes(std::vector<uint8_t>(img.pixels));
  ASSERT_TRUE(board->write({rgba}));
  auto served = other_->read("image/png");
  ASSERT_TRUE(served.ok()) << served.error();
  auto decoded = variz::decode_png(std::span(reinterpret_cast<const uint8_t*>(served->data()), served->size()));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->pixels, img.pixels);

  ASSERT_TRUE(other_->own({{"image/png", std::string(png->begin(), png->end())}}, B::Answer, 50000));
  auto as_png = board->read({{Kind::ImagePng, Kind::ImageRgba}, {}});
  ASSERT_TRUE(as_png.ok()) << as_png.error();
  ASSERT_EQ(as_png->size(), 1u);  // the PNG as it is, not decoded besides
  EXPECT_EQ(as_png->at(0).kind, Kind::ImagePng);
  EXPECT_EQ(as_png->at(0).data.size(), png->size());
  auto as_rgba = board->read({{Kind::ImageRgba}, {}});
  ASSERT_TRUE(as_rgba.ok()) << as_rgba.error();
  ASSERT_EQ(as_rgba->size(), 1u);
  EXPECT_EQ(as_rgba->at(0).width, img.width);
  EXPECT_EQ(std::vector<uint8_t>(as_rgba->at(0).data.data(), as_rgba->at(0).data.data() + as_rgba->at(0).data.size()),
            img.pixels);
}

TEST_F(X11PasteboardTest, FileListsAndTheLazyFilePromise) {
  auto board = open();
  ASSERT_TRUE(board);
  ASSERT_TRUE(other_->own({{"x-special/gnome-copied-files", "copy\nfile:///home/u/a%20b.txt\nfile:///home/u/c"}}));
  auto got = board->read({{Kind::FileUrls}, {}});
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).urls, (std::vector<std::string>{"file:///home/u/a%20b.txt", "file:///home/u/c"}));
  ASSERT_TRUE(other_->own({{"text/uri-list", "# comment\r\nfile:///x\r\n"}}));
  got = board->read({{Kind::FileUrls}, {}});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).urls, std::vector<std::string>{"file:///x"});

  // The promise is kept only when asked, once while its file exists.
  const std::filesystem::path placeholder =
      std::filesystem::temp_directory_path() / (".veltrano_test_" + std::to_string(::getpid()));
  int provided = 0;
  ASSERT_TRUE(board->offer_file_promise([&]() -> kmr_common::Result<std::string> {
    ++provided;
    std::ofstream(placeholder).put('\0');
    return "file://" + placeholder.string();
  }));
  auto targets = other_->targets();
  ASSERT_TRUE(targets.ok());
  EXPECT_NE(std::find(targets->begin(), targets->end(), "text/uri-list"), targets->end());
  EXPECT_EQ(provided, 0);
  EXPECT_EQ(other_->read("text/uri-list").value_or(""), "file://" + placeholder.string() + "\r\n");
  EXPECT_EQ(other_->read("x-special/gnome-copied-files").value_or(""), "copy\nfile://" + placeholder.string());
  EXPECT_EQ(provided, 1);
  std::filesystem::remove(placeholder);
  EXPECT_TRUE(other_->read("text/uri-list").ok());
  EXPECT_EQ(provided, 2);
  // A peer's files on our clipboard are never read back as a copy of ours.
  auto own = board->read(kAll);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->empty());
  std::filesystem::remove(placeholder);
}

TEST_F(X11PasteboardTest, HostileOwnersCostBoundedTimeAndNothingElse) {
  struct Case {
    const char* name;
    B behaviour;
    XClipboardClient::Targets targets;
    bool occupied;
  };
  const Case cases[] = {
      {"never answers", B::NeverAnswer, {{"UTF8_STRING", "x"}}, true},
      {"wrong formats", B::WrongFormat, {{"UTF8_STRING", "abcd"}}, false},
      {"endless INCR", B::EndlessIncr, {{"UTF8_STRING", "x"}}, false},
      {"png that is none", B::Answer, {{"image/png", "GIF89a..."}}, false},
      {"picture bomb", B::Answer, {{"image/png", png_claiming_huge_size()}}, false},
  };
  const std::string bomb = png_claiming_huge_size();
  auto refused = variz::decode_png(std::span(reinterpret_cast<const uint8_t*>(bomb.data()), bomb.size()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "PNG picture of 100000x100000 is too large");
  RushingClock clock;
  PasteboardOptions o;
  o.clock = &clock;
  o.max_item_bytes = 1 << 20;
  auto board = open(o);
  ASSERT_TRUE(board);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(other_->own(c.targets, c.behaviour));
    auto got = board->read({{Kind::Text, Kind::ImageRgba}, {}});
    if (c.occupied) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), ::clipboard::clipboard_occupied().text);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->empty());
  }
  // Still usable with a well-behaved owner afterwards.
  ASSERT_TRUE(other_->own({{"UTF8_STRING", "fine"}}));
  auto got = board->read({{Kind::Text}, {}});
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).text, "fine");
}

TEST_F(X11PasteboardTest, ARequestorThatStopsTakingIncrChunksIsDropped) {
  // Our answer begins by INCR; the requestor goes away mid-transfer; later
  // requests are answered all the same.
  RushingClock clock;
  PasteboardOptions o;
  o.clock = &clock;
  o.incr_chunk_bytes = 1024;
  auto board = open(o);
  ASSERT_TRUE(board);
  ASSERT_TRUE(board->write({text_item(Kind::Text, std::string(100000, 'q'))}));
  // As many as may run at once: until they are dropped, the next is refused.
  for (int i = 0; i < 16; ++i) {
    auto quitter = XClipboardClient::connect(x_->display());
    ASSERT_TRUE(quitter.ok());
    (void)(*quitter)->read("UTF8_STRING", 1ms);
  }
  kmr_common::Result<std::string> full = kmr_common::make_error("not read");
  ASSERT_TRUE(eventually([&] {
    full = other_->read("UTF8_STRING");
    return full.ok();
  })) << full.error();
  EXPECT_EQ(full->size(), 100000u);
}

}  // namespace
}  // namespace platform::x11
