#include "vorix/keys/key_table.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vorix/keys/input_key.hpp"

namespace vorix {
namespace {

// Every code of every row leads back to that row, and no code names two keys.
TEST(KeyTable, EveryColumnWalksBackToItsRow) {
  std::set<PhysicalKey> keys;
  for (const KeyRow& r : key_rows()) {
    SCOPED_TRACE(static_cast<int>(r.key));
    EXPECT_TRUE(keys.insert(r.key).second);
    EXPECT_EQ(row_of_key(r.key), &r);
    if (r.mac != kNoMacCode) {
      EXPECT_EQ(row_of_mac(r.mac), &r);
    }
    if (r.hid != 0) {
      EXPECT_EQ(row_of_hid(r.hid), &r);
    }
    if (r.evdev != 0) {
      EXPECT_EQ(row_of_evdev(r.evdev), &r);
    }
    if (auto x = x_keycode(r)) {
      EXPECT_EQ(row_of_x_keycode(*x), &r);
    }
    for (const KeyRow& o : key_rows()) {
      if (&o == &r) continue;
      if (r.windows != kNoWindowsCode) {
        EXPECT_NE(o.windows, r.windows);
      }
      if (r.android != 0) {
        EXPECT_NE(o.android, r.android);
      }
    }
  }
}

TEST(KeyTable, KnownKeys) {
  struct Case {
    PhysicalKey key;
    uint16_t mac, hid, windows;
    int x;  // -1: no X keycode
  };
  const Case cases[] = {
      {PhysicalKey::kKeyA, 0x00, 0x04, 0x1E, 38},          {PhysicalKey::kKeyZ, 0x06, 0x1D, 0x2C, 52},
      {PhysicalKey::kKeyY, 0x10, 0x1C, 0x15, 29},          {PhysicalKey::kControlLeft, 0x3B, 0xE0, 0x1D, 37},
      {PhysicalKey::kMetaLeft, 0x37, 0xE3, 0xE05B, 133},   {PhysicalKey::kAltGr, 0x3D, 0xE6, 0xE038, 108},
      {PhysicalKey::kDelete, 0x75, 0x4C, 0xE053, 119},     {PhysicalKey::kKpReturn, 0x4C, 0x58, 0xE01C, 104},
      {PhysicalKey::kFunction, 0x3F, 0, 0, -1},            {PhysicalKey::kPause, kNoMacCode, 0x48, 0xE046, 127},
  };
  for (const Case& c : cases) {
    const KeyRow* r = row_of_key(c.key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mac, c.mac);
    EXPECT_EQ(r->hid, c.hid);
    EXPECT_EQ(r->windows, c.windows);
    const auto x = x_keycode(*r);
    EXPECT_EQ(x ? int{*x} : -1, c.x) << static_cast<int>(c.key);
  }
  EXPECT_EQ(row_of_mac(0x34), nullptr);  // no key has this code
  EXPECT_EQ(row_of_x_keycode(3), nullptr);
  EXPECT_EQ(row_of_mac(0xFFFFFFFF), nullptr);
}

TEST(InputKeyTest, OrderAndLayoutChecks) {
  EXPECT_EQ(kNamedKeyNames[static_cast<size_t>(NamedKey::kF10)], "F10");
  EXPECT_EQ(static_cast<int>(NamedKey::kF10), 10);
  EXPECT_EQ(static_cast<int>(NamedKey::kF2), 13);
  EXPECT_EQ(kInputKeyNames.size(), 82u);
  EXPECT_EQ(input_key_name(InputKey::raw(7)), "Raw");
  EXPECT_TRUE(InputKey::layout(U'\U0001F600').ok());
  EXPECT_FALSE(InputKey::layout(0xDFFF).ok());
}

}  // namespace
}  // namespace vorix
