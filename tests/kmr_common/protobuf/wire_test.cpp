// Reading rules: every failure kind, inputs that read and how they re-encode,
// and the nesting limit for records and skipped groups.
#include <gtest/gtest.h>

#include <string>

#include "kmr_common/protobuf/record.hpp"
#include "kmr_test/test_schema.hpp"

namespace {

using kmr_common::Bytes;
using kmr_proto::ParseError;
using kmr_test::AllTypes;

// Merges the hex input into a fresh record and returns the kind the stream recorded, since the
// returned Status carries only text. The bytes sit in a named local because the stream is handed a
// span, which doesn't own them.
ParseError read_error(const std::string& hex) {
  Bytes in = Bytes::from_hex(hex);
  AllTypes r;
  kmr_proto::InputStream s(in.span());
  kmr_common::Status st = r.merge_from(s);
  // The record's status and the stream's state must agree for good and bad input alike. A read
  // that failed in one but not in the other would let a caller go on with half a record.
  EXPECT_EQ(st.ok(), s.ok());
  return s.error();
}

// One input that must fail, and the kind it must fail with. For example, 108080808010 is tag 10
// and then a five-byte varint whose last byte gives 0x10 << 28 = 2^32, too large for i32, so
// kValueOutOfRange. The name becomes the test's suffix and must be unique and alphanumeric.
struct FailureCase {
  const char* name;
  const char* hex;
  ParseError kind;
};

// Lets the test framework print the case by name rather than as raw bytes holding pointers.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

// The length cases tell two kinds apart. 420561 is a text of 5 bytes with 1 left, so
// kUnexpectedEnd; 5a050801 is a nested record of 5 bytes with 2 left, so kLengthBeyondEnclosing.
// In 5a041a05080108010801 the child wants 5 bytes where its parent has 2 left; the whole input
// still has 6, so only a check against the parent catches it.
class ReadFailure : public ::testing::TestWithParam<FailureCase> {};

// Each input goes through both ways of reading: merge_from on a stream, which exposes the kind,
// and parse_from_bytes, which gives only a message.
TEST_P(ReadFailure, FailsWithKind) {
  EXPECT_EQ(read_error(GetParam().hex), GetParam().kind) << GetParam().hex;
  auto r = AllTypes::parse_from_bytes(Bytes::from_hex(GetParam().hex));
  ASSERT_FALSE(r.ok());
  // A search rather than an equality, so the message may carry more than the text of the kind.
  EXPECT_NE(r.error().find(kmr_proto::parse_error_text(GetParam().kind)), std::string::npos) << r.error();
}

// Tags of AllTypes: flag 08, i32 10, s32 18, u32 20, double 39, text 42,
// data 4a, color 50, inner 5a, numbers 60/62; Inner.children 1a.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadFailure,
    ::testing::Values(FailureCase{"MissingValue", "08", ParseError::kUnexpectedEnd},
                      FailureCase{"TruncatedVarint", "0880", ParseError::kUnexpectedEnd},
                      FailureCase{"TruncatedDouble", "3900", ParseError::kUnexpectedEnd},
                      FailureCase{"TruncatedFixed32", "fd010000", ParseError::kUnexpectedEnd},
                      FailureCase{"TruncatedFixed64", "f901000000", ParseError::kUnexpectedEnd},
                      FailureCase{"TextPastEnd", "420561", ParseError::kUnexpectedEnd},
                      FailureCase{"PackedPastEnd", "62030102", ParseError::kUnexpectedEnd},
                      FailureCase{"UnterminatedGroup", "0b0801", ParseError::kUnexpectedEnd},
                      FailureCase{"GroupPastNestedEnd", "5a020b080c", ParseError::kUnexpectedEnd},
                      FailureCase{"TenthByteAboveOne", "08ffffffffffffffffff02", ParseError::kMalformedVarint},
                      FailureCase{"ElevenByteVarint", "08ffffffffffffffffff8001", ParseError::kMalformedVarint},
                      FailureCase{"TagBeyond32Bits", "808080801000", ParseError::kMalformedVarint},
                      FailureCase{"FieldNumberZero", "0000", ParseError::kMalformedTag},
                      FailureCase{"WireType6", "0e", ParseError::kMalformedTag},
                      FailureCase{"WireType7", "0f00", ParseError::kMalformedTag},
                      FailureCase{"WireType6InGroup", "0b0e0c", ParseError::kMalformedTag},
                      FailureCase{"FieldZeroInGroup", "0b00000c", ParseError::kMalformedTag},
                      FailureCase{"EndGroupWithNoneOpen", "0c", ParseError::kUnexpectedWireType},
                      FailureCase{"EndGroupInNestedRecord", "5a010c", ParseError::kUnexpectedWireType},
                      FailureCase{"Int32Of2Pow32", "108080808010", ParseError::kValueOutOfRange},
                      FailureCase{"Int32FiveByteNegative", "10ffffffff0f", ParseError::kValueOutOfRange},
                      FailureCase{"Uint32Of2Pow32", "208080808010", ParseError::kValueOutOfRange},
                      FailureCase{"Sint32Beyond32Bits", "188080808010", ParseError::kValueOutOfRange},
                      FailureCase{"EnumBeyondInt32", "508080808010", ParseError::kValueOutOfRange},
                      FailureCase{"PackedElementOutOfRange", "62058080808010", ParseError::kValueOutOfRange},
                      FailureCase{"TextCountBeyond32Bits", "428080808010", ParseError::kValueOutOfRange},
                      FailureCase{"BytesCountBeyond32Bits", "4a8080808010", ParseError::kValueOutOfRange},
                      FailureCase{"InvalidUtf8Byte", "4201ff", ParseError::kInvalidUtf8},
                      FailureCase{"OverlongUtf8", "4202c080", ParseError::kInvalidUtf8},
                      FailureCase{"Utf8Surrogate", "4203eda080", ParseError::kInvalidUtf8},
                      FailureCase{"Utf8BeyondMax", "4204f4908080", ParseError::kInvalidUtf8},
                      FailureCase{"TruncatedUtf8", "4202e282", ParseError::kInvalidUtf8},
                      FailureCase{"InvalidUtf8InNestedLabel", "5a03120180", ParseError::kInvalidUtf8},
                      FailureCase{"NestedPastEnd", "5a050801", ParseError::kLengthBeyondEnclosing},
                      FailureCase{"NestedPastEnclosingRecord", "5a041a05080108010801",
                                  ParseError::kLengthBeyondEnclosing}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One input that must read, and the exact bytes it is written back as. The hex is split into
// adjacent literals, one per field, which the language joins into one string. Different bytes in
// the two columns show what reading normalizes: 6001 62020203 6004 gives the numbers 1, 2, 3, 4,
// written as one packed field 62 04 01020304.
struct AcceptCase {
  const char* name;
  const char* hex;
  const char* reencoded;
};

std::ostream& operator<<(std::ostream& os, const AcceptCase& c) { return os << c.name; }

// The table also pins the order of writing. A union member comes after the ordinary output even
// when its number is lower: a001 is field 20 and 807d is field 2000, yet a00105 is expected last.
class ReadAccept : public ::testing::TestWithParam<AcceptCase> {};

// Comparing the written bytes checks values, dropped defaults and field order in one go, which
// comparing records could not do.
TEST_P(ReadAccept, ReadsAndReencodes) {
  auto r = AllTypes::parse_from_bytes(Bytes::from_hex(GetParam().hex));
  ASSERT_TRUE(r.ok()) << r.error();
  auto out = r->write_to_bytes();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->hex(), GetParam().reencoded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadAccept,
    ::testing::Values(
        AcceptCase{"Empty", "", ""},
        AcceptCase{"UnknownMovesToEnd", "f80105" "0801", "0801" "f80105"},
        AcceptCase{"DeclaredNumberWrongWireType", "0a0100", "0a0100"},
        AcceptCase{"GroupSkipped", "0b08010c" "0801", "0801"},
        AcceptCase{"GroupOfEveryWireTypeSkipped", "0b" "0801" "110000000000000000" "1a0161" "1d00000000" "0b0c" "0c", ""},
        AcceptCase{"PackedAndUnpackedMixed", "6001" "62020203" "6004", "620401020304"},
        AcceptCase{"LastScalarWins", "1001" "1002", "1002"},
        AcceptCase{"SecondNestedReplacesWhole", "5a020805" "5a03120178", "5a03120178"},
        AcceptCase{"SecondUnionMemberReplaces", "a00105" "aa010178", "aa010178"},
        AcceptCase{"UnionMemberWrittenLast", "a00105" "807d01", "807d01" "a00105"},
        AcceptCase{"UnionMemberAtDefault", "a00100", "a00100"},
        AcceptCase{"AnyNonZeroBoolIsTrue", "0802", "0801"},
        AcceptCase{"NegativeInt32TenBytes", "10ffffffffffffffffff01", "10ffffffffffffffffff01"},
        AcceptCase{"Int32Min", "1080808080f8ffffffff01", "1080808080f8ffffffff01"},
        AcceptCase{"Uint32Max", "20ffffffff0f", "20ffffffff0f"},
        AcceptCase{"Int64TenthByteOne", "28ffffffffffffffffff01", "28ffffffffffffffffff01"},
        AcceptCase{"NegativeZeroNotWritten", "390000000000000080", ""},
        AcceptCase{"NanWritten", "39000000000000f87f", "39000000000000f87f"},
        AcceptCase{"InvalidUtf8InBytesAccepted", "4a01ff", "4a01ff"},
        AcceptCase{"UnnamedEnumNumberKept", "5007", "5007"},
        AcceptCase{"NegativePackedEnum", "6a0affffffffffffffffff01", "6a0affffffffffffffffff01"},
        AcceptCase{"EmptyPackedList", "6200", ""},
        // Per number: 32-bit, 64-bit, varints, length-delimited; each kind in arrival order.
        AcceptCase{"UnknownStoreOrder", "f80101" "a2060161" "fd0102000000" "f80103" "f9010400000000000000",
                   "fd0102000000" "f9010400000000000000" "f80101" "f80103" "a2060161"},
        AcceptCase{"UnknownLengthDelimitedNotDescended", "a206020b00", "a206020b00"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// 0a is field 1 as length-delimited, while flag is field 1 as a varint. The mismatch is no error:
// the second occurrence goes to the unknown fields under its number, and the value read from 0801
// stays.
TEST(ReadValues, DeclaredFieldKeepsValueWhenWireTypeIsWrong) {
  auto r = AllTypes::parse_from_bytes(Bytes::from_hex("0801" "0a0100"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->flag);
  ASSERT_EQ(r->unknown_fields().items().size(), 1u);
  EXPECT_EQ(r->unknown_fields().items()[0].number, 1u);
}

// The first record sets value to 5 and the second holds only the label. Value reads 0 afterwards
// because the second replaces the whole record; a merge field by field would have left 5.
TEST(ReadValues, ReplacedNestedRecordLosesFirstFields) {
  auto r = AllTypes::parse_from_bytes(Bytes::from_hex("5a020805" "5a03120178"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->inner.get().value, 0);
  EXPECT_EQ(r->inner.get().label, "x");
}

// Checks the values in memory, since an equal re-encoding could hide a reader and a writer that
// are wrong in the same way.
TEST(ReadValues, ScalarsReadExactly) {
  // The i32 of -1 takes ten bytes because it is sign-extended to 64 bits, while s32 is
  // zigzag-coded, so 1 stands for -1. Nine bytes carry 63 bits, which gives INT64_MAX; the tenth
  // byte 01 adds the top bit for UINT64_MAX.
  auto r = AllTypes::parse_from_bytes(
      Bytes::from_hex("10ffffffffffffffffff01" "1801" "20ffffffff0f" "28ffffffffffffffff7f" "30ffffffffffffffffff01"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->i32, -1);
  EXPECT_EQ(r->s32, -1);
  EXPECT_EQ(r->u32, 0xFFFFFFFFu);
  EXPECT_EQ(r->i64, INT64_MAX);
  EXPECT_EQ(r->u64, UINT64_MAX);
}

// Reading twice into one record, each time from its own stream: a scalar absent from the second
// input keeps its value, a scalar present is set, and repeated elements are appended, so numbers
// ends as 1, 2.
TEST(ReadValues, MergeFromKeepsFieldsThatDontOccur) {
  AllTypes r;
  Bytes first = Bytes::from_hex("0801" "6001");
  Bytes second = Bytes::from_hex("1005" "6002");
  kmr_proto::InputStream a(first.span());
  ASSERT_TRUE(r.merge_from(a).ok());
  kmr_proto::InputStream b(second.span());
  ASSERT_TRUE(r.merge_from(b).ok());
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.i32, 5);
  EXPECT_EQ(r.numbers, (std::vector<int32_t>{1, 2}));
}

// Chain.next is field 1: each level wraps the previous one.
std::string nested_chain(int levels, const std::string& innermost_hex) {
  // The innermost bytes are the starting body and may be empty. With zero levels they are returned
  // as they are, so levels counts the nested records and leaves out the outermost one.
  Bytes b = Bytes::from_hex(innermost_hex);
  std::string body(b.view());
  // Builds from the inside out, because a length prefix can be written only once the size of what
  // it encloses is known.
  for (int i = 0; i < levels; ++i) {
    std::string prefix = "\x0a";
    // Writes the length as a varint, low seven bits first: a body of 200 bytes gives c8 01. The
    // loop has no condition of its own, so a length of 0 still writes its one byte 00, which the
    // empty innermost record needs.
    for (uint64_t n = body.size(); ; n >>= 7) {
      if (n < 0x80) {
        prefix += static_cast<char>(n);
        break;
      }
      prefix += static_cast<char>((n & 0x7F) | 0x80);
    }
    body = prefix + body;
  }
  return body;
}

// The status of the merge is dropped on purpose, as the tests compare the kind kept by the stream.
ParseError chain_error(const std::string& raw) {
  kmr_test::Chain c;
  kmr_proto::InputStream in(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  (void)c.merge_from(in);
  return in.error();
}

// Opens n groups and then closes them, so they nest instead of following one another: n = 2 gives
// 1b1b1c1c.
std::string group_hex(int n) {
  std::string h;
  for (int i = 0; i < n; ++i) h += "1b";  // start group, field 3
  for (int i = 0; i < n; ++i) h += "1c";
  return h;
}

// Pins the limit from both sides: 100 nested records are read, 101 are refused.
TEST(NestingLimit, RecordsHundredLevelsDeepReadAndOneMoreFails) {
  EXPECT_EQ(chain_error(nested_chain(100, "")), ParseError::kNone);
  EXPECT_EQ(chain_error(nested_chain(101, "")), ParseError::kNestingTooDeep);
  // The innermost record carries level 7, which proves that the deepest one was really read and
  // not just passed over.
  auto ok = kmr_test::Chain::parse_from_bytes(Bytes::from_string(nested_chain(100, "1007")));
  ASSERT_TRUE(ok.ok());
  const kmr_test::Chain* c = &ok.value();
  // One step for each wrapped level. The pointer leads into the parsed value, so that value has to
  // outlive the walk.
  for (int i = 0; i < 100; ++i) c = &c->next.get();
  EXPECT_EQ(c->level, 7);
}

// Skipping has to count depth as well, or input made of start-group tags alone could nest without
// bound.
TEST(NestingLimit, GroupsInsideSkippedGroupsCountLevels) {
  EXPECT_EQ(chain_error(Bytes::from_hex(group_hex(100)).to_string()), ParseError::kNone);
  EXPECT_EQ(chain_error(Bytes::from_hex(group_hex(101)).to_string()), ParseError::kNestingTooDeep);
  // Levels of records and groups add up.
  EXPECT_EQ(chain_error(nested_chain(99, group_hex(1))), ParseError::kNone);
  // 99 records and 2 groups make 101 levels, one too many, though neither count is over the limit
  // by itself.
  EXPECT_EQ(chain_error(nested_chain(99, group_hex(2))), ParseError::kNestingTooDeep);
}

// Unlike other unknown fields, which are kept and written back, a skipped group leaves nothing
// behind, so the re-encoding holds just the 1005 that followed the groups.
TEST(NestingLimit, DeepGroupsAreNotStored) {
  auto r = kmr_test::Chain::parse_from_bytes(Bytes::from_hex(group_hex(50) + "1005"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->unknown_fields().empty());
  EXPECT_EQ(r->write_to_bytes()->hex(), "1005");
}

}  // namespace

namespace {

// Read from a shared buffer, a bytes field that is most of it becomes a
// slice of that buffer; small fields, and any field read from a plain
// span, are copies that keep no large buffer alive.
TEST(SharedInput, LargeBytesFieldsShareTheBufferSmallOnesAreCopied) {
  AllTypes big, small;
  // Twice the sharing minimum puts this field clearly on the sharing side, while the four bytes of
  // the other one are copied.
  big.data = Bytes(std::vector<uint8_t>(kmr_proto::kShareMinBytes * 2, 0x42));
  small.data = Bytes::from_string("tiny");
  for (const AllTypes* r : {&big, &small}) {
    auto wire = r->write_to_bytes();
    ASSERT_TRUE(wire.ok());
    // Passing the Bytes itself gives the parser a buffer it can share; the span on the next line
    // refers to the same memory but carries no ownership, so nothing can be shared from it.
    auto shared = AllTypes::parse_from_bytes(*wire);
    auto copied = AllTypes::parse_from_bytes(wire->span());
    ASSERT_TRUE(shared.ok() && copied.ok());
    EXPECT_EQ(shared->data, r->data);
    EXPECT_EQ(copied->data, r->data);
    // Sharing is expected for the big record alone, hence the comparison of addresses.
    EXPECT_EQ(shared->data.shares_storage_with(*wire), r == &big);
    EXPECT_FALSE(copied->data.shares_storage_with(*wire));
  }
}

}  // namespace
