// Peer records: fixed encodings, the embedded descriptor, and a round trip of
// every record kind through the generated samples.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/message.hpp"
#include "base/message_samples.hpp"

namespace {

struct EncodingCase {
  const char* name;
  std::function<kmr_common::Result<kmr_common::Bytes>()> encode;
  const char* hex;
};

std::ostream& operator<<(std::ostream& os, const EncodingCase& c) { return os << c.name; }

class PeerEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(PeerEncoding, MatchesWireBytes) {
  auto bytes = GetParam().encode();
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(bytes->hex(), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerEncoding,
    ::testing::Values(
        // The union member comes after the list, although its number is lower.
        EncodingCase{"KeyEventUnionAfterList",
                     [] {
                       kmr::KeyEvent k;
                       k.down = true;
                       k.modifiers = {kmr::ControlKey::Shift};
                       k.set_chr(97);
                       return k.write_to_bytes();
                     },
                     "0801" "42011d" "2061"},
        EncodingCase{"KeyEventMemberAtDefault",
                     [] {
                       kmr::KeyEvent k;
                       k.set_chr(0);
                       return k.write_to_bytes();
                     },
                     "2000"},
        EncodingCase{"LoginRequestEmptyViewCamera",
                     [] {
                       kmr::LoginRequest l;
                       l.set_view_camera(kmr::ViewCamera());
                       return l.write_to_bytes();
                     },
                     "7a00"},
        EncodingCase{"MessageCursorIdZero",
                     [] {
                       kmr::Message m;
                       m.set_cursor_id(0);
                       return m.write_to_bytes();
                     },
                     "7000"},
        EncodingCase{"EmptyMessage", [] { return kmr::Message().write_to_bytes(); }, ""},
        EncodingCase{"NegativeModifierTakesTenBytes",
                     [] {
                       kmr::KeyEvent k;
                       k.modifiers = {static_cast<kmr::ControlKey>(-1)};
                       return k.write_to_bytes();
                     },
                     "420affffffffffffffffff01"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PeerDescriptor, EmbeddedFileDescriptorAndLookup) {
  EXPECT_EQ(kmr::schema_descriptor_bytes().size(), 20902u);
  const google::protobuf::Descriptor* video = kmr::find_record_descriptor("VideoFrame");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->full_name(), "kmr.VideoFrame");
  EXPECT_EQ(kmr::VideoFrame::descriptor(), video);
  const google::protobuf::EnumDescriptor* prv = kmr::find_enum_descriptor("BackNotification.PrivacyModeState");
  ASSERT_NE(prv, nullptr);
  EXPECT_EQ(kmr_proto::enum_descriptor<kmr::BackNotification::PrivacyModeState>(), prv);
  EXPECT_EQ(kmr::find_record_descriptor("NoSuchRecord"), nullptr);
  EXPECT_EQ(kmr::schema_file_descriptor()->message_type_count(), 112);
  EXPECT_EQ(kmr::schema_file_descriptor()->enum_type_count(), 6);
}

TEST(PeerDescriptor, TextFormat) {
  kmr::KeyEvent k;
  k.down = true;
  k.modifiers = {kmr::ControlKey::Shift};
  k.set_chr(97);
  EXPECT_EQ(k.text_format(), "down: true\nchr: 97\nmodifiers: Shift\n");
}

TEST(PeerEnums, OpenAndNamed) {
  EXPECT_EQ(kmr_proto::from_i32<kmr::ControlKey>(29), kmr::ControlKey::Shift);
  EXPECT_EQ(kmr_proto::from_i32<kmr::ControlKey>(101).has_value(), true);
  EXPECT_EQ(kmr_proto::from_i32<kmr::ControlKey>(80), std::nullopt);
  EXPECT_EQ(kmr_proto::enum_name(kmr::ControlKey::Shift), "Shift");
  EXPECT_EQ(kmr_proto::enum_name(static_cast<kmr::ControlKey>(90)), "");
  EXPECT_EQ(kmr_proto::to_i32(kmr::ControlKey::Shift), 29);
}

class PeerRoundTrip : public ::testing::TestWithParam<kmr_proto::testing::SampleCase> {};

TEST_P(PeerRoundTrip, WriteParseEqual) {
  kmr_common::Status s = GetParam().run();
  EXPECT_TRUE(s.ok()) << s.error();
}

INSTANTIATE_TEST_SUITE_P(Samples, PeerRoundTrip, ::testing::ValuesIn(kmr::samples::message_sample_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

template <class T>
kmr_common::Status status_of(const kmr_common::Result<T>& r) {
  if (!r.ok()) return r.error_value();
  return {};
}

std::vector<uint8_t> repeated_hex(const char* unit_hex, size_t total_bytes) {
  const kmr_common::Bytes unit = kmr_common::Bytes::from_hex(unit_hex);
  std::vector<uint8_t> out;
  out.reserve(total_bytes);
  while (out.size() + unit.size() <= total_bytes) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// About 1 MB of two-byte empty elements would cost tens of bytes each in
// memory: the read stops at its budget with a clean error.
TEST(ParseBudget, HostileFramesOfEmptyElementsFail) {
  struct Case {
    const char* name;
    const char* unit;
    std::function<kmr_common::Status(std::span<const uint8_t>)> parse;
  };
  const Case cases[] = {
      {"empty FileEntry list", "1a00",
       [](std::span<const uint8_t> d) { return status_of(kmr::FileDirectory::parse_from_bytes(d)); }},
      {"empty Clipboard items", "0a00",
       [](std::span<const uint8_t> d) { return status_of(kmr::MultiClipboards::parse_from_bytes(d)); }},
      {"empty unknown fields", "7a00",
       [](std::span<const uint8_t> d) { return status_of(kmr::FileDirectory::parse_from_bytes(d)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = repeated_hex(c.unit, 1 << 20);
    auto s = c.parse(frame);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "parse failed: record needs more memory than its size allows");
    // A small record of the same kind is far below the constant part.
    EXPECT_TRUE(c.parse(repeated_hex(c.unit, 64)).ok());
  }
}

// An honest listing of many files stays well within the budget.
TEST(ParseBudget, LargeHonestListingParses) {
  kmr::FileDirectory dir;
  dir.id = 1;
  dir.path = "/home/u/photos";
  for (int i = 0; i < 50000; ++i) {
    kmr::FileEntry& e = dir.entries.emplace_back();
    e.name = "IMG_" + std::to_string(i) + ".jpg";
    e.entry_type = kmr::FileType::File;
    e.size = 1000 + static_cast<uint64_t>(i);
    e.modified_time = 1700000000;
  }
  auto bytes = dir.write_to_bytes();
  ASSERT_TRUE(bytes.ok());
  auto back = kmr::FileDirectory::parse_from_bytes(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries.size(), 50000u);
}

}  // namespace
