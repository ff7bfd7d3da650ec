// Record operations: equality, copy, union and nested-field access, open
// enumerations, the debug form, the 4 GiB limit and concurrent writes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "kmr_common/protobuf/record.hpp"
#include "kmr_test/test_schema.hpp"

namespace {

using kmr_common::Bytes;
using kmr_test::AllTypes;
using kmr_test::Color;
using kmr_test::Inner;

// EXPECT does not stop the calling test, so a failed parse is reported and an empty record
// returned, rather than reading a value that is not there.
AllTypes parse(const std::string& hex) {
  auto r = AllTypes::parse_from_bytes(Bytes::from_hex(hex));
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : AllTypes();
}

TEST(Equality, FollowsFieldValues) {
  // Fields compare as floating point does: NaN differs from itself, so a record holding one is not
  // even equal to its own copy. By the same rule 0.0 and -0.0 are equal, though their bits differ.
  AllTypes nan;
  nan.dbl = std::numeric_limits<double>::quiet_NaN();
  AllTypes nan_copy = nan;
  EXPECT_FALSE(nan == nan_copy);

  AllTypes zero, negative_zero;
  negative_zero.dbl = -0.0;
  EXPECT_TRUE(zero == negative_zero);

  AllTypes absent, present_empty;
  // mut() creates the nested record, and that alone makes the field present, with nothing set
  // inside it.
  present_empty.inner.mut();
  EXPECT_FALSE(absent == present_empty);

  AllTypes int_member, text_member, int_member_other;
  // Zero and the empty text are the members' defaults, yet setting one still selects it. The
  // selected member counts in the comparison, not just its value.
  int_member.set_choice_int(0);
  text_member.set_choice_text("");
  int_member_other.set_choice_int(1);
  EXPECT_FALSE(int_member == AllTypes());
  EXPECT_FALSE(int_member == text_member);
  EXPECT_FALSE(int_member == int_member_other);

  AllTypes ab, ba;
  ab.numbers = {1, 2};
  ba.numbers = {2, 1};
  EXPECT_FALSE(ab == ba);
}

TEST(Equality, UnknownStoreCountsAndCachedSizeDoesNot) {
  // 08 01 is field 1 with value 1. f8 01 is the tag 248, which is 31 * 8 + 0: field 31 as a
  // varint, here 5. The schema has no such field, so it goes to the unknown store.
  AllTypes with_unknown = parse("0801f80105");
  AllTypes without = parse("0801");
  EXPECT_FALSE(with_unknown == without);
  EXPECT_TRUE(parse("0801f80105") == with_unknown);
  EXPECT_FALSE(parse("0801f80106") == with_unknown);

  AllTypes sized = without;
  // compute_size keeps its result in the record, 2 here, while a freshly parsed one has none yet.
  // The two must still be equal.
  EXPECT_EQ(sized.compute_size(), 2u);
  EXPECT_NE(sized.cached_size(), AllTypes(parse("0801")).cached_size());
  EXPECT_TRUE(sized == parse("0801"));
  // An emptied store equals an absent one.
  AllTypes cleared = with_unknown;
  cleared.mut_unknown_fields().clear();
  EXPECT_TRUE(cleared == without);
}

// Bytes are shared between copies, so copying a large payload is cheap. Nested records and the
// union are the copy's own, so changing them leaves the original as it was.
TEST(Copy, SharesBytesAndDeepCopiesTheRest) {
  AllTypes r;
  r.data = Bytes::from_string("payload");
  r.blobs = {Bytes::from_string("blob")};
  r.inner.mut().label = "first";
  r.set_choice_bytes(Bytes::from_string("member"));
  r.mut_unknown_fields().add_length_delimited(99, Bytes::from_string("unknown"));
  // Fills the cached size, so that the comparison after the copy is about a real value and not two
  // zeros.
  r.compute_size();

  AllTypes c = r;
  EXPECT_TRUE(c == r);
  EXPECT_EQ(c.cached_size(), r.cached_size());
  EXPECT_TRUE(c.data.shares_storage_with(r.data));
  EXPECT_TRUE(c.blobs[0].shares_storage_with(r.blobs[0]));
  EXPECT_TRUE(c.choice_bytes().shares_storage_with(r.choice_bytes()));
  const auto& item = c.unknown_fields().items().at(0);
  EXPECT_TRUE(c.unknown_fields().payload(item).shares_storage_with(r.unknown_fields().payload(item)));

  c.inner.mut().label = "second";
  c.set_choice_int(4);
  EXPECT_EQ(r.inner.get().label, "first");
  EXPECT_TRUE(r.has_choice_bytes());

  AllTypes moved = std::move(c);
  EXPECT_EQ(moved.choice_int(), 4);
  EXPECT_EQ(moved.inner.get().label, "second");
}

TEST(Copy, ReadingDoesNotReferToTheInput) {
  // The tag 4a is 9 * 8 + 2: field 9, length-delimited, then two bytes, "ab". The input is changed
  // after the parse, which must not show in the record.
  std::vector<uint8_t> input = {0x4a, 0x02, 0x61, 0x62};
  auto r = AllTypes::parse_from_bytes(std::span<const uint8_t>(input));
  ASSERT_TRUE(r.ok());
  input[2] = 0x7a;
  EXPECT_EQ(r->data.to_string(), "ab");
}

TEST(Union, MemberAccessors) {
  AllTypes r;
  EXPECT_EQ(r.union_case(), AllTypes::UnionCase::kNone);
  EXPECT_EQ(r.choice_text(), "");
  // Reading a member that is not selected gives the shared default instance by address: nothing is
  // created and the union stays empty.
  EXPECT_EQ(&r.choice_inner(), &Inner::default_instance());
  EXPECT_EQ(r.choice_int(), 0);

  r.set_choice_text("hello");
  EXPECT_TRUE(r.has_choice_text());
  EXPECT_EQ(r.union_case(), AllTypes::UnionCase::kChoiceText);
  // Selecting one member discards the other, so the text reads as empty again.
  r.set_choice_int(3);
  EXPECT_FALSE(r.has_choice_text());
  EXPECT_EQ(r.choice_text(), "");
  EXPECT_EQ(r.choice_int(), 3);

  r.mut_choice_inner().value = 8;
  EXPECT_EQ(r.union_case(), AllTypes::UnionCase::kChoiceInner);
  // The member is already selected, so this returns the same record and the value 8 set before
  // stays.
  r.mut_choice_inner().label = "kept";
  EXPECT_EQ(r.choice_inner().value, 8);
  r.set_choice_text(r.choice_inner().label);  // the argument is taken before the member is discarded
  EXPECT_EQ(r.choice_text(), "kept");
  r.clear_union();
  EXPECT_EQ(r.union_case(), AllTypes::UnionCase::kNone);
  EXPECT_EQ(static_cast<uint32_t>(AllTypes::UnionCase::kChoiceU32), 30u);
}

TEST(NestedField, PresenceAndDefaults) {
  AllTypes r;
  EXPECT_FALSE(r.inner.has());
  EXPECT_EQ(&r.inner.get(), &Inner::default_instance());
  r.inner.mut().value = 2;
  EXPECT_TRUE(r.inner.has());
  Inner other;
  other.label = "x";
  // set replaces the whole nested record and does not merge: the value 2 from above is back to 0.
  r.inner.set(other);
  EXPECT_EQ(r.inner.get().value, 0);
  EXPECT_EQ(r.inner.get().label, "x");
  r.inner.clear();
  EXPECT_FALSE(r.inner.has());
  EXPECT_EQ(Inner::default_instance(), Inner());
}

TEST(OpenEnum, UnnamedNumberSurvives) {
  // 50 07 is field 10 with the number 7, and 6a 03 is field 13 with three packed numbers, 7, 1 and
  // 2. No enumerator is 7: from_i32 and enum_name find nothing for it, but the field keeps it and
  // writes it back.
  AllTypes r = parse("5007" "6a03070102");
  EXPECT_EQ(kmr_proto::to_i32(r.color), 7);
  EXPECT_EQ(kmr_proto::from_i32<Color>(7), std::nullopt);
  EXPECT_EQ(kmr_proto::from_i32<Color>(2), Color::Blue);
  EXPECT_EQ(kmr_proto::enum_name(r.color), "");
  EXPECT_EQ(kmr_proto::enum_name(Color::Green), "Green");
  AllTypes c = r;
  EXPECT_TRUE(c == r);
  EXPECT_EQ(c.write_to_bytes()->hex(), "5007" "6a03070102");
  EXPECT_NE(r.debug_string().find("color: 7,"), std::string::npos) << r.debug_string();
  EXPECT_NE(r.debug_string().find("colors: [7, Green, Blue]"), std::string::npos) << r.debug_string();
}

TEST(DebugForm, OneLineWithUnionAndSpecialFields) {
  Inner i;
  i.value = -3;
  i.label = "a\"b\n";
  i.chunks = {Bytes::from_hex("0102")};
  // Text is quoted and escaped, which keeps the form on one line; bytes are printed as decimal
  // numbers.
  EXPECT_EQ(i.debug_string(),
            "Inner { value: -3, label: \"a\\\"b\\n\", children: [], chunks: [[1, 2]], special_fields: SpecialFields "
            "{ unknown_fields: {}, cached_size: 0 } }");

  // In order: the flag, a nested record with value 5, the colour 1, the union member in field 25,
  // and the unknown field 31 with value 9.
  AllTypes r = parse("0801" "5a020805" "5001" "c80101" "f80109");
  std::string d = r.debug_string();
  // rfind from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(d.rfind("AllTypes { flag: true, i32: 0,", 0), 0u) << d;
  EXPECT_NE(d.find("color: Green"), std::string::npos) << d;
  EXPECT_NE(d.find("inner: Some(Inner { value: 5,"), std::string::npos) << d;
  EXPECT_NE(d.find("delete: false"), std::string::npos) << d;
  EXPECT_NE(d.find("union: Some(ChoiceMode(On))"), std::string::npos) << d;
  EXPECT_NE(d.find("special_fields: SpecialFields { unknown_fields: {31: varint 9}, cached_size: 0 } }"),
            std::string::npos)
      << d;
  EXPECT_NE(AllTypes().debug_string().find("inner: None"), std::string::npos);
  EXPECT_NE(AllTypes().debug_string().find("union: None"), std::string::npos);
}

TEST(KeywordNames, GetTrailingUnderscore) {
  AllTypes r;
  r.delete_ = true;
  // 90 01 is the tag 144, field 18 as a varint. The underscore is only in the C++ name: the debug
  // form above prints "delete".
  EXPECT_EQ(r.write_to_bytes()->hex(), "900101");
}

// A shared 1 MiB buffer repeated 4097 times passes 4 GiB without using memory.
std::vector<Bytes> over_four_gib() {
  // Copies of Bytes share their storage, so all 4097 entries point at this one buffer; together
  // they count as 4 GiB and 1 MiB.
  Bytes chunk(std::vector<uint8_t>(1 << 20, 0xAB));
  return std::vector<Bytes>(4097, chunk);
}

TEST(SizeLimit, NestedRecordOf4GiBFailsInsteadOfWrapping) {
  AllTypes r;
  r.inner.mut().chunks = over_four_gib();
  // The size is a 64-bit number. Cut to 32 bits it would come out at about 1 MiB and the write
  // would look possible.
  EXPECT_GT(r.compute_size(), uint64_t{1} << 32);
  auto bytes = r.write_to_bytes();
  ASSERT_FALSE(bytes.ok());
  EXPECT_NE(bytes.error().find("too large"), std::string::npos);

  std::vector<uint8_t> small(16);
  kmr_proto::OutputStream out(small);
  EXPECT_FALSE(r.write_to(out).ok());
}

TEST(SizeLimit, TopRecordOf4GiBFails) {
  AllTypes r;
  r.blobs = over_four_gib();
  EXPECT_FALSE(r.write_to_bytes().ok());
  // 4000 MiB and a few bytes of tag and length per entry stay below 4096 MiB. Only the size is
  // computed, so the output is never allocated.
  r.blobs.resize(4000);
  EXPECT_LT(r.compute_size(), uint64_t{1} << 32);
  EXPECT_EQ(r.cached_size(), r.compute_size());
}

TEST(Writing, OutputStreamTooSmallFails) {
  AllTypes r = parse("0801" "4203616263");
  // 2 bytes for the flag and 5 for the text make 7, so the buffer of 6 is one byte short.
  uint64_t size = r.compute_size();
  std::vector<uint8_t> buf(size - 1);
  kmr_proto::OutputStream out(buf);
  EXPECT_FALSE(r.write_to(out).ok());
}

// A record is never written in a form its reader refuses: text that is not
// UTF-8, wherever it sits, fails the write and names the field; bytes do not.
TEST(Writing, InvalidUtf8TextFailsAndNamesTheField) {
  // E9 opens a three-byte sequence in UTF-8, and nothing follows it.
  const std::string latin1 = "caf\xE9";
  struct Case {
    const char* name;
    std::function<void(AllTypes&)> set;
    const char* error;  // nullptr: written and read back
  };
  // Text is refused in every place it can sit. For a nested record the error names the record that
  // holds the text, Inner.label, not the path down to it.
  const Case cases[] = {
      {"singular", [&](AllTypes& r) { r.text = latin1; }, "text field AllTypes.text"},
      {"repeated", [&](AllTypes& r) { r.texts = {"ok", latin1}; }, "text field AllTypes.texts"},
      {"union member", [&](AllTypes& r) { r.set_choice_text(latin1); }, "text field AllTypes.choice_text"},
      {"nested deep", [&](AllTypes& r) { r.inner.mut().children.emplace_back().label = latin1; },
       "text field Inner.label"},
      {"a lone surrogate", [](AllTypes& r) { r.text = "\xED\xA0\x80"; }, "text field AllTypes.text"},
      {"bytes may hold anything", [&](AllTypes& r) { r.data = Bytes::from_string(latin1); }, nullptr},
      {"valid UTF-8", [](AllTypes& r) { r.text = "caf\xC3\xA9"; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllTypes r;
    r.flag = true;
    c.set(r);
    auto bytes = r.write_to_bytes();
    if (c.error == nullptr) {
      ASSERT_TRUE(bytes.ok()) << bytes.error();
      auto back = AllTypes::parse_from_bytes(*bytes);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, r);
      continue;
    }
    ASSERT_FALSE(bytes.ok());
    // Compared whole, so a change to the wording of the error has to be made here as well.
    EXPECT_EQ(bytes.error(), std::string("cannot write the record: ") + c.error + " is not valid UTF-8");
  }
}

TEST(Writing, ConcurrentWritesOfOneRecordAgree) {
  AllTypes r = parse("0801" "5a0b0805" "1a020801" "1a03120178" "6203010203" "aa0103616263");
  const AllTypes& shared = r;
  // Sized before the threads start: each writes only its own slot and the vector never moves, so
  // no lock is needed.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&shared, &results, t] {
      for (int i = 0; i < 200; ++i) results[t] = shared.write_to_bytes()->hex();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : results) EXPECT_EQ(s, results[0]);
  // Agreeing is not enough, as all could be wrong alike: the bytes must also be those that were
  // parsed.
  EXPECT_EQ(results[0], "0801" "5a0b0805" "1a020801" "1a03120178" "6203010203" "aa0103616263");
}

}  // namespace
