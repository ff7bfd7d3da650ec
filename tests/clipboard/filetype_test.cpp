#include "clipboard/filetype.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace clipboard {
namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct Record {
  uint32_t flags = 0x406C;
  uint32_t attributes = 0x80;
  uint32_t mode = 0100644;
  uint64_t write_time = kUnixEpochFileTime;
  uint64_t size = 0;
  std::u16string name = u"a.txt";
  bool terminate = true;
};

// A block written the way a peer (Windows or ours) writes it.
std::vector<uint8_t> block_of(const std::vector<Record>& records) {
  std::vector<uint8_t> b(4 + 592 * records.size(), 0);
  put32(b, 0, static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const size_t o = 4 + 592 * i;
    put32(b, o, r.flags);
    put32(b, o + 36, r.attributes);
    put32(b, o + 52, r.mode);
    put32(b, o + 56, static_cast<uint32_t>(r.write_time));
    put32(b, o + 60, static_cast<uint32_t>(r.write_time >> 32));
    put32(b, o + 64, static_cast<uint32_t>(r.size >> 32));
    put32(b, o + 68, static_cast<uint32_t>(r.size));
    for (size_t k = 0; k < r.name.size() && k < 260; ++k) {
      b[o + 72 + 2 * k] = static_cast<uint8_t>(r.name[k]);
      b[o + 72 + 2 * k + 1] = static_cast<uint8_t>(r.name[k] >> 8);
    }
  }
  return b;
}

std::string parse_error(const std::vector<uint8_t>& block) {
  auto r = parse_file_group_descriptor(block, 1);
  return r ? "ok" : r.error();
}

TEST(FileDescriptor, WritesTheGoldenRecord) {
  std::array<uint8_t, 16> id;
  id.fill(0xAB);
  DescriptorEntry e{"Docs/sub/a.txt", 0x80, 0100644, FileTime{1, 234567891}, (uint64_t{1} << 32) + 5};
  auto enc = encode_file_group_descriptor({e}, id);
  ASSERT_TRUE(enc) << enc.error();
  const uint8_t* b = enc->block.data();
  ASSERT_EQ(enc->block.size(), 596u);
  EXPECT_EQ(get32(b), 1u);
  const uint8_t* r = b + 4;
  EXPECT_EQ(get32(r), 0x406Cu);
  for (int i = 8; i < 24; ++i) EXPECT_EQ(b[i], 0xAB) << i;
  EXPECT_EQ(get32(r + 36), 0x80u);
  EXPECT_EQ(get32(r + 52), 0100644u);
  const uint64_t ft = get32(r + 56) | uint64_t{get32(r + 60)} << 32;
  EXPECT_EQ(ft, kUnixEpochFileTime + 10'000'000 + 2345678);
  EXPECT_EQ(get32(r + 64), 1u);
  EXPECT_EQ(get32(r + 68), 5u);
  const std::u16string want = u"Docs\\sub\\a.txt";
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(r[72 + 2 * k] | r[73 + 2 * k] << 8, want[k]) << k;
  for (size_t k = 2 * want.size(); k < 520; ++k) EXPECT_EQ(r[72 + k], 0) << k;
  EXPECT_EQ(enc->hash, fnv1a32(std::span(b, enc->block.size())));
}

TEST(FileDescriptor, RefusesBlocksOfTheWrongLength) {
  EXPECT_EQ(parse_error({}), "invalid request: file descriptor request with infficient length");
  EXPECT_EQ(parse_error({0, 0, 0}), "invalid request: file descriptor request with infficient length");
  auto empty = parse_file_group_descriptor(std::vector<uint8_t>{0, 0, 0, 0}, 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<uint8_t> one = block_of({Record{}});
  std::vector<uint8_t> shorter(one.begin(), one.end() - 1);
  std::vector<uint8_t> longer = one;
  longer.push_back(0);
  EXPECT_EQ(parse_error(shorter), "invalid request: file descriptor request with invalid length");
  EXPECT_EQ(parse_error(longer), "invalid request: file descriptor request with invalid length");
  // A huge count with nothing behind it is refused before anything is allocated.
  EXPECT_EQ(parse_error({0xFF, 0xFF, 0xFF, 0xFF}), "invalid request: file descriptor request with invalid length");
  std::vector<uint8_t> wrapping(4 + 592, 0);
  put32(wrapping, 0, 0x80000001u);
  EXPECT_EQ(parse_error(wrapping), "invalid request: file descriptor request with invalid length");
}

TEST(FileDescriptor, RefusesHostileNames) {
  const std::string bad = "invalid request: clipboard file name is not a normalized relative path";
  struct Case {
    std::u16string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {u"Docs\\..\\..\\etc\\passwd", "invalid request: path traversal detected in file name"},
      {u"..", "invalid request: path traversal detected in file name"},
      {u"C:\\x", bad},
      {u"\\etc\\passwd", bad},
      {u"a\\\\b", bad},
      {u"a\\", bad},
      {u".\\a", bad},
      {u"a\\.\\b", bad},
      {u"", bad},
      {u"bad\xDC00name", "conversion failure"},
      {u"bad\xD800", "conversion failure"},
      {u"Docs\\sub\\a.txt", "ok"},
      {u"\xD83D\xDE00.txt", "ok"},
  };
  for (const Case& c : cases) {
    Record r;
    r.name = c.name;
    EXPECT_EQ(parse_error(block_of({r})), c.want) << std::string(c.name.begin(), c.name.end());
  }
  Record full;
  full.name = std::u16string(260, u'x');
  EXPECT_EQ(parse_error(block_of({full})), "invalid request: clipboard file name is not null-terminated");
  Record longest;
  longest.name = std::u16string(259, u'x');
  EXPECT_EQ(parse_error(block_of({longest})), "ok");
  Record no_attributes;
  no_attributes.flags = 0x4000;
  EXPECT_EQ(parse_error(block_of({no_attributes})), "invalid request: file description must have valid attributes");
}

TEST(FileDescriptor, ReadsModesAndTimesAsWritten) {
  struct Case {
    uint32_t flags, attributes;
    uint64_t write_time;
    uint16_t perm;
    bool is_dir;
    FileTime time;
  };
  const std::vector<Case> cases = {
      {0x4, 0x10, kUnixEpochFileTime + 10'000'000, 0755, true, {}},  // no time flag: the epoch
      {0x406C, 0x80, kUnixEpochFileTime + 25'000'001, 0100644, false, {2, 500000100}},
      {0x406C, 0x10, kUnixEpochFileTime, 0100644, true, {}},  // the mode wins over the attributes
      {0x24, 0x01, kUnixEpochFileTime - 1, 0444, false, {}},  // before 1970: the epoch
      {0x4, 0x02, 0, 0400, false, {}},
      {0x4, 0x00, 0, 0644, false, {}},
      {0x4, 0x80, 0, 0755, false, {}},
  };
  for (const Case& c : cases) {
    Record r;
    r.flags = c.flags;
    r.attributes = c.attributes;
    r.write_time = c.write_time;
    r.size = 7;
    auto files = parse_file_group_descriptor(block_of({r}), 9);
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 1u);
    const FileDescription& f = files->front();
    EXPECT_EQ(f.perm, c.perm) << c.flags << "/" << c.attributes;
    EXPECT_EQ(f.is_dir, c.is_dir);
    EXPECT_EQ(f.modified, c.time);
    EXPECT_EQ(f.conn_id, 9);
    EXPECT_EQ(f.size, 7u);
  }
}

TEST(FileDescriptor, RoundTripKeepsNamesSizesModesAndTimes) {
  const std::vector<DescriptorEntry> entries = {
      {"Docs", 0x10, 040755, FileTime{1700000000, 123456789}, 0},
      {"Docs/sub/ä \xF0\x9F\x98\x80.txt", 0x80, 0100600, FileTime{5, 99}, 10 * 1024 * 1024},
      {".hidden", 0x03, 0100444, FileTime{-5, 0}, uint64_t{1} << 40},
  };
  std::array<uint8_t, 16> id{};
  id[0] = 1;
  auto enc = encode_file_group_descriptor(entries, id);
  ASSERT_TRUE(enc) << enc.error();
  auto files = parse_file_group_descriptor(std::span(enc->block.data(), enc->block.size()), 3);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const FileDescription& f = (*files)[i];
    EXPECT_EQ(f.path, entries[i].name);
    EXPECT_EQ(f.size, entries[i].size);
    EXPECT_EQ(f.perm, entries[i].mode);
    EXPECT_EQ(f.is_dir, (entries[i].attributes & 0x10) != 0);
    EXPECT_EQ(f.list_hash, enc->hash);
    // Kept to 100 ns; before 1970 reads as the epoch.
    const FileTime want = entries[i].modified.sec < 0
                              ? FileTime{}
                              : FileTime{entries[i].modified.sec, entries[i].modified.nsec / 100 * 100};
    EXPECT_EQ(f.modified, want) << i;
  }
  id[0] = 2;
  auto again = encode_file_group_descriptor(entries, id);
  ASSERT_TRUE(again);
  EXPECT_NE(again->hash, enc->hash);
}

TEST(FileDescriptor, EncoderRefusesNamesAPeerWouldRefuse) {
  std::array<uint8_t, 16> id{};
  const auto error_of = [&](std::string name) {
    auto r = encode_file_group_descriptor({DescriptorEntry{std::move(name), 0x80, 0100644, {}, 1}}, id);
    return r ? "ok" : r.error();
  };
  EXPECT_EQ(error_of(std::string(259, 'x')), "ok");
  EXPECT_EQ(error_of(std::string(260, 'x')), "invalid request: clipboard file name exceeds 259 UTF-16 code units");
  EXPECT_EQ(error_of("a/../b"), "invalid request: path traversal detected in file name");
  auto empty = encode_file_group_descriptor({}, id);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->block.size(), 4u);
}

}  // namespace
}  // namespace clipboard
