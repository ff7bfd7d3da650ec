#include "client/cursor_messages.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "common/cursor_digest.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::client {
namespace {

kmr_common::Bytes pack(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
  out.resize(n);
  return kmr_common::Bytes(std::move(out));
}

kmr::CursorData cursor(uint64_t id, int32_t w, int32_t h, int32_t hx = 0, int32_t hy = 0, uint8_t fill = 0x80) {
  kmr::CursorData c;
  c.id = id;
  c.width = w;
  c.height = h;
  c.hotx = hx;
  c.hoty = hy;
  if (w > 0 && h > 0 && w <= 1024 && h <= 1024) c.colors = pack(std::vector<uint8_t>(size_t(w) * h * 4, fill));
  return c;
}

TEST(CursorDecode, ChecksComeInOrderAndBoundTheWork) {
  struct Case {
    const char* name;
    kmr::CursorData c;
    std::string error;  // prefix; empty: accepted
  };
  auto oversized = cursor(1, 4, 4);
  oversized.colors = kmr_common::Bytes(std::vector<uint8_t>(ZSTD_compressBound(64) + 1, 0));
  auto at_bound = cursor(1, 4, 4);
  at_bound.colors = kmr_common::Bytes(std::vector<uint8_t>(ZSTD_compressBound(64), 0));
  auto short_data = cursor(1, 4, 4);
  short_data.colors = pack(std::vector<uint8_t>(60, 1));
  auto long_data = cursor(1, 4, 4);
  long_data.colors = pack(std::vector<uint8_t>(68, 1));  // would overrun the exact buffer
  auto negative = cursor(1, 4, 4);
  negative.width = -4;
  const std::vector<Case> cases = {
      {"largest", cursor(1, 512, 512, 511, 511), ""},
      {"too wide", cursor(1, 513, 1), "invalid source size 513x1"},
      {"no width", cursor(1, 0, 8), "invalid source size 0x8"},
      {"negative", negative, "invalid source size -4x4"},
      {"huge", cursor(1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()),
       "invalid source size 2147483647x2147483647"},
      {"hotspot at width", cursor(1, 8, 8, 8, 0), "hotspot (8,0) is outside the cursor image"},
      {"negative hotspot", cursor(1, 8, 8, 0, -1), "hotspot (0,-1) is outside the cursor image"},
      {"last pixel hotspot", cursor(1, 8, 8, 7, 7), ""},
      {"one byte past the bound", oversized,
       "compressed cursor data too large: " + std::to_string(ZSTD_compressBound(64) + 1) + " bytes (limit " +
           std::to_string(ZSTD_compressBound(64)) + ")"},
      {"garbage at the bound", at_bound, "failed to decompress cursor data"},
      {"short", short_data, "invalid RGBA length: expected 64, got 60"},
      {"long", long_data, "failed to decompress cursor data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_cursor_data(c.c);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->colors.size(), size_t(c.c.width) * c.c.height * 4);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
  }
}

struct RecordingCursorUi final : CursorUi {
  std::vector<kmr::CursorData> shapes;
  std::vector<uint64_t> ids;
  std::vector<std::pair<int32_t, int32_t>> positions;
  std::vector<std::string> events;  // "name:id"
  void set_cursor_data(const kmr::CursorData& d) override { shapes.push_back(d); }
  void set_cursor_id(uint64_t id) override { ids.push_back(id); }
  void set_cursor_position(int32_t x, int32_t y) override { positions.emplace_back(x, y); }
  void push_session_event(std::string_view name, std::vector<std::pair<std::string, std::string>> f) override {
    events.push_back(std::string(name) + ":" + f.at(0).first + "=" + f.at(0).second);
  }
};

TEST(CursorMessages, CurrentPeerShapesAreCachedPackedAndBadOnesBecomeIds) {
  RecordingCursorUi ui;
  CursorCache cache;
  CursorHandler h(ui, cache);
  h.set_peer_version("1.5.0");
  ASSERT_FALSE(h.is_legacy_cursor_peer());
  const auto good = cursor(77, 16, 16, 3, 4);
  h.handle_cursor_data(good);
  ASSERT_EQ(ui.shapes.size(), 1u);
  EXPECT_EQ(ui.shapes[0].id, 77u);
  EXPECT_EQ(ui.shapes[0].colors.size(), 16u * 16 * 4);
  auto cached = cache.get(77);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->colors, good.colors);  // the packed form, as received
  EXPECT_EQ(cached->hotx, 3);

  kmr_common::log::ScopedCapture cap;
  h.handle_cursor_data(cursor(78, 600, 1));
  EXPECT_TRUE(cap.contains("Invalid cursor data 78: invalid source size 600x1"));
  EXPECT_EQ(ui.ids, std::vector<uint64_t>{78});
  EXPECT_FALSE(cache.get(78));
  kmr::Message id_msg, pos_msg, other;
  id_msg.set_cursor_id(5);
  kmr::CursorPosition pos;
  pos.x = -3;
  pos.y = 9;
  pos_msg.set_cursor_position(pos);
  other.set_misc(kmr::Misc{});
  EXPECT_TRUE(h.handle_message(id_msg));
  EXPECT_TRUE(h.handle_message(pos_msg));
  EXPECT_FALSE(h.handle_message(other));
  EXPECT_EQ(ui.ids, (std::vector<uint64_t>{78, 5}));
  EXPECT_EQ(ui.positions, (std::vector<std::pair<int32_t, int32_t>>{{-3, 9}}));
}

TEST(CursorMessages, LegacyPeerIdsBecomeContentHashes) {
  RecordingCursorUi ui;
  CursorCache cache;
  CursorHandler h(ui, cache);
  h.set_peer_version("1.4.9");
  ASSERT_TRUE(h.is_legacy_cursor_peer());
  const auto a = cursor(1, 8, 8, 1, 1);
  auto same_image = a;
  same_image.id = 2;
  const uint64_t hash = common::cursor_digest(8, 8, 1, 1, a.colors.span());

  h.handle_cursor_data(a);
  h.handle_cursor_data(same_image);  // decoded once; the second is an id event
  ASSERT_EQ(ui.shapes.size(), 1u);
  EXPECT_EQ(ui.shapes[0].id, hash);
  EXPECT_TRUE(cache.get(hash));
  EXPECT_EQ(ui.events, std::vector<std::string>{"cursor_id:id=" + std::to_string(hash)});

  h.handle_cursor_id(2);
  h.handle_cursor_id(99);  // never seen: passed on unchanged
  EXPECT_EQ(ui.ids, (std::vector<uint64_t>{hash, 99}));

  // A bad shape under a known id moves that id to the bad shape's hash.
  auto bad = cursor(2, 8, 8, 9, 0);
  h.handle_cursor_data(bad);
  const uint64_t bad_hash = common::cursor_digest(8, 8, 9, 0, bad.colors.span());
  EXPECT_EQ(ui.events.back(), "cursor_id:id=" + std::to_string(bad_hash));
  h.handle_cursor_id(2);
  EXPECT_EQ(ui.ids.back(), bad_hash);
}

TEST(CursorMessages, TablesAndCacheAreCapped) {
  RecordingCursorUi ui;
  CursorCache cache;
  CursorHandler h(ui, cache);
  h.set_peer_version("1.4.0");
  // One image under ever new ids, then ever new images.
  const auto one = cursor(0, 2, 2);
  for (uint64_t id = 0; id < CursorHandler::kMaxLegacyEntries + 50; ++id) {
    auto c = one;
    c.id = id;
    h.handle_cursor_data(c);
  }
  EXPECT_EQ(h.legacy_ids(), CursorHandler::kMaxLegacyEntries);
  for (uint32_t n = 0; n < CursorHandler::kMaxLegacyEntries + 50; ++n) {
    h.handle_cursor_data(cursor(n, 2 + n % 64, 1 + (n / 64) % 64, (n / 4096) % 2));
  }
  EXPECT_LE(h.legacy_ids(), CursorHandler::kMaxLegacyEntries);
  EXPECT_EQ(h.legacy_hashes(), CursorHandler::kMaxLegacyEntries);
  EXPECT_LE(cache.size(), CursorCache::kMaxEntries);

  // Bytes: large incompressible shapes push the oldest ones out.
  CursorCache big;
  for (uint64_t id = 0; id < 40; ++id) {
    kmr::CursorData c;
    c.id = id;
    c.colors = kmr_common::Bytes(std::vector<uint8_t>(1u << 20, static_cast<uint8_t>(id)));
    big.insert(std::move(c));
  }
  EXPECT_LE(big.size() * (1u << 20), CursorCache::kMaxBytes);
  EXPECT_TRUE(big.get(39));
  EXPECT_FALSE(big.get(0));
  // Replacing an entry keeps one copy.
  kmr::CursorData again;
  again.id = 39;
  big.insert(again);
  EXPECT_EQ(big.get(39)->colors.size(), 0u);
}

}  // namespace
}  // namespace marivolte::client
