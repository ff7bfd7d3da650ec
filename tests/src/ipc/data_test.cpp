// Data: exact texts of the writer, round trips in every accepted form, and the
// reader's acceptance and rejection rules with their error kinds.
#include "ipc/data.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "samples.hpp"
#include "tests/support/refused_utf8.hpp"

namespace marivolte::ipc {
namespace {

using K = IpcDecodeErrorKind;
using kmr_common::Bytes;
using testing::samples;

// Turns a result into one word, "ok" or the name of the error kind, so a failed comparison prints
// names. A case that expects a refusal fails on "ok" if the text is accepted.
std::string kind_of(const std::string& text) {
  auto r = deserialize_ipc_data(text);
  if (r.ok()) return "ok";
  return std::string(decode_error_kind_name(r.error().kind));
}

// A refused text is recorded as a failure and a default Data is returned, so a loop over cases
// goes on to the next one. The default could happen to equal an expected value; the recorded
// failure is what keeps a refusal from passing unnoticed.
Data decode(const std::string& text) {
  auto r = deserialize_ipc_data(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : Data{};
}

// The comparison is byte for byte, so key order, spacing and the form of numbers are all fixed by
// the samples. The same samples feed the round trips below.
TEST(DataWriter, WritesTheExactTextOfEveryVariant) {
  std::set<size_t> seen;
  for (const auto& s : samples()) {
    // Collects the variant's index rather than counting samples: several samples of one variant
    // count once, and a variant without any leaves the set short.
    seen.insert(s.value.index());
    EXPECT_EQ(serialize_ipc_data(s.value), s.text) << data_variant_name(s.value);
  }
  // The indexes run from 0 to 60. A variant added to Data needs a sample, and this number has to
  // move with it, as does the count in the test of the names below.
  EXPECT_EQ(seen.size(), 61u) << "every variant has a sample";
}

// Four spellings of one value must decode alike. The one with the content first takes another path
// through the reader: it meets `c` before it knows the variant, so it has to buffer the content
// and interpret it once `t` is read.
TEST(DataReader, ReadsEveryWrittenTextBackInEachAcceptedForm) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(decode(s.text), s.value);
    // The rewritten text is printed as well, because the trace above shows only the text it was
    // made from.
    EXPECT_EQ(decode(testing::content_first(s.text)), s.value) << testing::content_first(s.text);
    EXPECT_EQ(decode(testing::array_form(s.text)), s.value) << testing::array_form(s.text);
    // The four white space characters of JSON are accepted before the value, and white space after
    // it does not count as trailing characters.
    EXPECT_EQ(decode(" \t\r\n" + s.text + "\n "), s.value);
  }
}

TEST(DataReader, VariantNamesAreTheFormatsInOrder) {
  // Positions are checked along with names, at the first, the last and two in between. A variant
  // inserted or moved ahead of one of them shifts it and fails here.
  const auto& names = VariantNames<Data>::kNames;
  EXPECT_EQ(names[0], "Login");
  EXPECT_EQ(names[16], "FS");
  EXPECT_EQ(names[33], "SwitchSidesUuid");
  EXPECT_EQ(names[60], "ControlPermissionsRemoteModify");
  // A set drops repeats, so a size of 61 means that no two variants share a name; the tag could
  // not tell them apart if they did.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 61u);
}

// The whole Data is compared, so a case fixes the chosen variant as well as the fields in it.
struct Accept {
  std::string text;
  Data expected;
};

// Record fields are matched by name, not by place: {"file_num":2,"conn_id":3,"id":7} gives
// FileReadDone{7, 2, 3}, in the order of the struct. Unknown keys are skipped with whatever is
// nested in them, and a unit variant may leave out `c` or give it as null.
TEST(DataReader, AcceptsTheLenientForms) {
  // A few results are not what the text says at first sight. In Options the key "a" comes twice
  // and the last value, "2", wins, though a repeated field of a record is refused. FileBlockFromCM
  // ignores the [1,2] in `data` and comes out empty, because its bytes arrive in a frame of their
  // own. WriteBlock takes a string for its bytes, while RawMessage refuses one.
  const Accept cases[] = {
      {R"({"c":5,"t":"ClickTime"})", data::ClickTime{5}},
      {R"({"t":"Close","c":null})", data::Close{}},
      {R"({"c":null,"t":"Close"})", data::Close{}},
      {R"({"t":"SystemInfo"})", data::SystemInfo{}},
      {R"({"t":"SwitchSidesUuid","c":["u","x",{"Consume":null},null]})",
       data::SwitchSidesUuid{"u", "x", SwitchSidesUuidOp::kConsume, std::nullopt}},
      {R"({"t":"ConfirmedKey"})", data::ConfirmedKey{}},
      {R"({"x":1,"t":"Close","y":[{"a":[]},"s"],"z":{"t":"Test"}})", data::Close{}},
      {R"({"t":"ClickTime","q":null,"c":9,"r":[1]})", data::ClickTime{9}},
      {R"({"t":"Clos\u0065"})", data::Close{}},
      {R"({"t":{"Close":null}})", data::Close{}},
      {R"({"t":{"ClickTime":null},"c":3})", data::ClickTime{3}},
      {R"(["ClickTime",5])", data::ClickTime{5}},
      {R"({"t":"ClickTime","c":-9223372036854775808})", data::ClickTime{INT64_MIN}},
      {R"({"t":"Theme","c":"\ud83d\ude00\/"})", data::Theme{"\xf0\x9f\x98\x80/"}},
      {R"({"t":"FileReadDone","c":{"file_num":2,"conn_id":3,"id":7}})", data::FileReadDone{7, 2, 3}},
      {R"({"t":"FileReadDone","c":{"x":{"y":[1,{}]},"id":7,"file_num":2,"data":[],"conn_id":3}})",
       data::FileReadDone{7, 2, 3}},
      {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3,"data":[1,2]}})",
       data::FileBlockFromCM{.id = 1, .file_num = 2, .compressed = false, .conn_id = 3, .data = {}}},
      {R"({"t":"SwitchPermission","c":{"name":"wallpaper","enabled":true}})", data::SwitchPermission{"wallpaper", true}},
      {R"({"t":"PrivacyModeState","c":[7,{"c":null,"t":"OffByPeer"},"k"]})",
       data::PrivacyModeState{7, Unit<"OffByPeer">{}, "k"}},
      {R"({"t":"PrivacyModeState","c":[7,["OffByPeer",null],"k"]})",
       data::PrivacyModeState{7, Unit<"OffByPeer">{}, "k"}},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", data::Options{std::map<std::string, std::string>{{"a", "2"}}}},
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":[1,2,3,4,"t"]}]})",
       data::Whiteboard{"k", Newtype<"Cursor", Cursor>{Cursor{FiniteFloat::make(1).value(),
                                                              FiniteFloat::make(2).value(), 3, 4, "t"}}}},
      {R"({"t":"Whiteboard","c":["k",{"c":{"text":"t","btns":4,"argb":3,"y":2.0,"x":1e0},"t":"Cursor"}]})",
       data::Whiteboard{"k", Newtype<"Cursor", Cursor>{Cursor{FiniteFloat::make(1).value(),
                                                              FiniteFloat::make(2).value(), 3, 4, "t"}}}},
      // FS
      {R"({"t":"FS","c":{"c":{"include_hidden":true,"dir":"/d"},"t":"ReadDir"}})", Data{data::FS{fs::ReadDir{"/d", true}}}},
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"x":[1,{}],"dir":"/d","include_hidden":true}}})",
       Data{data::FS{fs::ReadDir{"/d", true}}}},
      {R"({"t":"FS","c":["ReadDir",{"dir":"","include_hidden":false}]})", Data{data::FS{fs::ReadDir{"", false}}}},
      {R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"abc","compressed":false}}})",
       Data{data::FS{fs::WriteBlock{1, 0, Bytes::from_string("abc"), false}}}},
      {R"({"t":"FS","c":{"t":"Rename","c":{"id":1,"path":"../x","new_name":"a/../../b"}}})",
       Data{data::FS{fs::Rename{1, "../x", "a/../../b"}}}},  // passed through; the file layer checks them
      // Input, control and portable-service payloads.
      {R"({"t":"Mouse","c":{"t":"Refresh","c":null}})", Data{data::Mouse{mouse::Refresh{}}}},
      {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":null}}})", Data{data::Mouse{mouse::Down{InputMouseButton::kLeft}}}},
      {R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Alt":null}}})",
       Data{data::Keyboard{keyboard::KeyUp{InputKey::named(NamedKey::kAlt)}}}},
      {R"({"t":"DataPortableService","c":{"t":"ConnCount"}})", Data{data::DataPortableService{portable::ConnCount{}}}},
      {R"({"t":"DataPortableService","c":{"t":"Ping"}})", Data{data::DataPortableService{portable::Ping{}}}},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"maxy":4,"miny":3,"z":0,"maxx":2,"minx":1}}})",
       Data{data::Control{control::Resolution{1, 2, 3, 4}}}},
      // Content before the tag: the buffered reader also takes a variant index and {} for null.
      {R"({"c":[7,null],"t":"Mouse"})", Data{data::Mouse{mouse::Refresh{}}}},
      {R"({"c":{"t":{"Refresh":{}}},"t":"Mouse"})", Data{data::Mouse{mouse::Refresh{}}}},
      {R"({"c":{"t":"Down","c":{"Left":{}}},"t":"Mouse"})", Data{data::Mouse{mouse::Down{InputMouseButton::kLeft}}}},
  };
  // decode reports a refusal itself and the comparison normally fails after it, so one refused
  // case can show up as two failures.
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
}

// Holds only the kind that is expected. What the message says is tested separately, in
// ErrorsNameWhatTheyConcern.
struct Reject {
  std::string text;
  K kind;
};

// Writes n openings and then n closings with nothing between them: nest("[", 3, "]") is "[[[]]]",
// three levels deep. An n of 0 gives an empty string.
std::string nest(const std::string& open, int n, const std::string& close) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// The same mistake can have a different kind depending on whether the content was buffered. MoveTo
// with [10,20,30] is kTrailingCharacters when the tag comes first and kInvalidLength when the
// content does; a KeyDown of 5 is kSyntax in the first case and kInvalidType in the second. Both
// orders are listed where they differ, so a change to one path must not be copied blindly to the
// other.
TEST(DataReader, RefusesWithTheRightErrorKind) {
  // For integers the kind depends on where the number stops fitting. One that fits 64 bits but not
  // its field is kInvalidValue: 2147483648 for NatType, or 9223372036854775808 for ClickTime,
  // which still fits an unsigned 64-bit integer. One that fits neither 64-bit form, such as
  // -9223372036854775809, is read as a real number and gives kInvalidType, as 1.0 and -0 do.
  const Reject cases[] = {
      // Top level and object syntax.
      {"", K::kEndOfInput},
      {"   ", K::kEndOfInput},
      {R"({"t":"Close")", K::kEndOfInput},
      {R"({"t":"Clo)", K::kEndOfInput},
      {R"("Close")", K::kInvalidType},
      {"5", K::kInvalidType},
      {"true", K::kInvalidType},
      {"false", K::kInvalidType},
      {"null", K::kInvalidType},
      {R"({"t":"Close"}x)", K::kTrailingCharacters},
      {R"({"t":"Close"}{"t":"Close"})", K::kTrailingCharacters},
      {R"({"t":"Close",})", K::kSyntax},
      {R"({"t":"Close" "c":null})", K::kSyntax},
      {R"({"t" "Close"})", K::kSyntax},
      {R"({t:"Close"})", K::kSyntax},
      {R"({"x":[1,],"t":"Close"})", K::kSyntax},
      {R"({"x":tru,"t":"Close"})", K::kSyntax},
      {R"({"x":"\q","t":"Close"})", K::kSyntax},
      {"{\"x\":\"a\x01\",\"t\":\"Close\"}", K::kSyntax},
      {R"({"x":"\ud800","t":"Close"})", K::kSyntax},
      {R"({"x":"\udc00","t":"Close"})", K::kSyntax},
      {R"({"x":1e999,"t":"Close"})", K::kSyntax},
      {R"({"x":01,"t":"Close"})", K::kSyntax},
      {"{\"t\":\"Close\",\"x\":\"\xff\"}", K::kSyntax},  // not UTF-8
      // Tag and content keys.
      {"{}", K::kMissingField},
      {R"({"x":1})", K::kMissingField},
      {R"({"c":1})", K::kMissingField},
      {R"({"t":"ClickTime"})", K::kMissingField},
      {R"({"t":"Close","t":"Close"})", K::kDuplicateField},
      {R"({"t":"ClickTime","c":1,"t":"ClickTime"})", K::kDuplicateField},
      {R"({"t":"ClickTime","c":1,"c":1})", K::kDuplicateField},
      {R"({"c":1,"t":"ClickTime","c":1})", K::kDuplicateField},
      {R"({"c":1,"c":1,"t":"ClickTime"})", K::kDuplicateField},
      {R"({"t":"close"})", K::kUnknownVariant},
      {R"({"t":"CLOSE"})", K::kUnknownVariant},
      {R"({"t":" Close"})", K::kUnknownVariant},
      {R"({"t":"7"})", K::kUnknownVariant},
      {R"({"t":null})", K::kSyntax},
      {R"({"t":7})", K::kSyntax},
      {R"({"t":{"Close":0}})", K::kInvalidType},
      {R"({"t":{"Close":null,"Test":null}})", K::kSyntax},
      {R"({"t":"Close","c":0})", K::kInvalidType},
      {R"({"t":"Close","c":{}})", K::kInvalidType},
      // The content read before the tag is buffered: a unit is null there too.
      {R"({"c":{},"t":"Close"})", K::kInvalidType},
      {R"({"c":{},"t":"Test"})", K::kInvalidType},
      // Array form.
      {"[]", K::kInvalidLength},
      {R"(["Close"])", K::kInvalidLength},
      {R"(["ClickTime",5,6])", K::kTrailingCharacters},
      {R"(["ClickTime",5,])", K::kSyntax},
      {R"([7,5])", K::kInvalidType},
      {R"([{"ClickTime":null},5])", K::kInvalidType},
      // Integers.
      {R"({"t":"ClickTime","c":1.0})", K::kInvalidType},
      {R"({"t":"ClickTime","c":1e2})", K::kInvalidType},
      {R"({"t":"ClickTime","c":-0})", K::kInvalidType},
      {R"({"t":"ClickTime","c":"5"})", K::kInvalidType},
      {R"({"t":"ClickTime","c":null})", K::kInvalidType},
      {R"({"t":"ClickTime","c":9223372036854775808})", K::kInvalidValue},
      {R"({"t":"ClickTime","c":-9223372036854775809})", K::kInvalidType},  // beyond 64 bits: a real number
      {R"({"t":"ClickTime","c":99999999999999999999})", K::kInvalidType},
      {R"({"c":1.0,"t":"ClickTime"})", K::kInvalidType},
      {R"({"c":-0,"t":"ClickTime"})", K::kInvalidType},
      {R"({"t":"UserSid","c":-1})", K::kInvalidValue},
      {R"({"t":"UserSid","c":4294967296})", K::kInvalidValue},
      {R"({"t":"NatType","c":2147483648})", K::kInvalidValue},
      {R"({"t":"RawMessage","c":[256]})", K::kInvalidValue},
      {R"({"t":"RawMessage","c":"abc"})", K::kInvalidType},
      {R"({"t":"ClipboardFileEnabled","c":1})", K::kInvalidType},
      // Tuples.
      {R"({"t":"SwitchSidesUuid","c":["u","x","Check"]})", K::kInvalidLength},
      {R"({"t":"SwitchSidesUuid","c":["u","x","Check",null,1]})", K::kTrailingCharacters},
      {R"({"t":"SwitchSidesUuid","c":{"uuid":"u"}})", K::kInvalidType},
      {R"({"t":"SwitchSidesUuid","c":["u","x","check",null]})", K::kUnknownVariant},
      {R"({"t":"SwitchSidesUuid","c":["u","x",5,null]})", K::kSyntax},
      {R"({"t":"Config","c":["id"]})", K::kInvalidLength},
      {R"({"t":"Config","c":["id",null,null]})", K::kTrailingCharacters},
      {R"({"t":"PrivacyModeState","c":[7,"OffByPeer","k"]})", K::kInvalidType},
      {R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer","c":1},"k"]})", K::kInvalidType},
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor"}]})", K::kMissingField},
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":[1,2,3,4]}]})", K::kInvalidLength},
      {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1e39,"y":0,"argb":0,"btns":0,"text":""}}]})",
       K::kInvalidValue},
      // Records.
      {R"({"t":"FileReadDone","c":{"id":7}})", K::kMissingField},
      {R"({"t":"FileReadDone","c":{}})", K::kMissingField},
      {R"({"t":"FileReadDone","c":{"id":7,"id":7,"file_num":1,"conn_id":1}})", K::kDuplicateField},
      {R"({"t":"FileReadDone","c":[7,2,3]})", K::kInvalidType},
      {R"({"t":"FileReadDone","c":{"id":2147483648,"file_num":0,"conn_id":0}})", K::kInvalidValue},
      {R"({"t":"FileReadDone","c":{"id":1.0,"file_num":0,"conn_id":0}})", K::kInvalidType},
      {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":-1,"file_size":0,"is_resume":false,"conn_id":4}})",
       K::kInvalidValue},
      {R"({"t":"SwitchPermission","c":{"name":"keyboard","enabled":1}})", K::kInvalidType},
      {R"({"t":"SwitchPermission","c":{"name":"keyboard","enabled":"Y"}})", K::kInvalidType},
      {R"({"t":"AllFilesResult","c":{"id":7,"conn_id":3,"path":"/p","result":{"Ok":[256]}}})", K::kInvalidValue},
      {R"({"t":"AllFilesResult","c":{"id":7,"conn_id":3,"path":"/p","result":{"Ok":[],"Err":""}}})", K::kSyntax},
      {R"({"t":"AllFilesResult","c":{"id":7,"conn_id":3,"path":"/p","result":{"Fine":[]}}})", K::kUnknownVariant},
      {R"({"t":"AllFilesResult","c":{"id":7,"conn_id":3,"path":"/p","result":"Ok"}})", K::kInvalidType},
      {R"({"t":"TrustedDeviceManagement","c":"Remove"})", K::kInvalidType},
      {R"({"t":"TrustedDeviceManagement","c":{"Remove":[[1,2]]}})", K::kInvalidLength},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":"Devices"}})", K::kInvalidType},
      // FS
      {R"({"t":"FS","c":{"t":"ReadDir"}})", K::kMissingField},
      {R"({"t":"FS","c":{"c":{"dir":"","include_hidden":true}}})", K::kMissingField},
      {R"({"t":"FS","c":{"t":"readdir","c":{}}})", K::kUnknownVariant},
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/d"}}})", K::kMissingField},
      {R"({"t":"FS","c":{"t":"ReadDir","c":["/d",true]}})", K::kInvalidType},
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/d","include_hidden":1}}})", K::kInvalidType},
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/d","include_hidden":null}}})", K::kInvalidType},
      {R"({"t":"FS","c":{"t":"SendConfirm","c":"abc"}})", K::kInvalidType},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/p","id":1,"file_num":0,"files":[["a"]],"overwrite_detection":true,"total_size":1,"conn_id":3}}})",
       K::kInvalidLength},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/p","id":1,"file_num":0,"files":[["a",1,2]],"overwrite_detection":true,"total_size":1,"conn_id":3}}})",
       K::kTrailingCharacters},
      {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967296}}})", K::kInvalidValue},
      {R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":-1,"last_modified":4,"is_upload":true,"is_resume":false}}})",
       K::kInvalidValue},
      {R"({"t":"FS","c":[]})", K::kInvalidLength},
      {R"({"t":"FS","c":["ReadDir"]})", K::kInvalidLength},
      {R"({"t":"FS","c":"ReadDir"})", K::kInvalidType},
      // Keys, buttons and the small enums.
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"ab"}}})", K::kInvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":""}}})", K::kInvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65536}}})", K::kInvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":-1}}})", K::kInvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Layout"}})", K::kInvalidType},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":1}}})", K::kInvalidType},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"alt"}})", K::kUnknownVariant},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null,"Tab":null}}})", K::kSyntax},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":5}})", K::kSyntax},
      {R"({"c":{"t":"KeyDown","c":{"Alt":null,"Tab":null}},"t":"Keyboard"})", K::kInvalidValue},
      {R"({"c":{"t":"KeyDown","c":5},"t":"Keyboard"})", K::kInvalidType},
      {R"({"t":"Keyboard","c":{"t":"keydown","c":"Alt"}})", K::kUnknownVariant},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":1}})", K::kInvalidType},
      {R"({"t":"Mouse","c":{"t":"Refresh","c":0}})", K::kInvalidType},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[10]}})", K::kInvalidLength},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,20,30]}})", K::kTrailingCharacters},
      {R"({"c":{"t":"MoveTo","c":[10,20,30]},"t":"Mouse"})", K::kInvalidLength},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[2147483648,0]}})", K::kInvalidValue},
      {R"({"t":"Mouse","c":{"t":"Down","c":"left"}})", K::kUnknownVariant},
      {R"({"t":"Mouse","c":[7,null]})", K::kInvalidType},
      {R"({"c":[8,null],"t":"Mouse"})", K::kInvalidValue},
      {R"({"c":["Refresh",null,null],"t":"Mouse"})", K::kInvalidLength},
      {R"({"t":"DataPortableService","c":{"t":"ConnCount","c":-1}})", K::kInvalidValue},
      {R"({"t":"DataPortableService","c":{"t":"ConnCount","c":1.5}})", K::kInvalidType},
      {R"({"t":"DataPortableService","c":{"t":"AuthResult"}})", K::kMissingField},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[],1,"t",2,true]}})", K::kInvalidLength},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[300],1,"t",2,true,false]}})", K::kInvalidValue},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[],1,"t",-1,true,false]}})", K::kInvalidValue},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"maxx":2,"miny":3,"maxy":4}}})",
       K::kDuplicateField},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2}}})", K::kMissingField},
      {R"({"t":"Control","c":{"t":"Resolution","c":[1,2,3,4]}})", K::kInvalidType},
      {R"({"t":"Control","c":{"t":"Check","c":{}}})", K::kUnknownVariant},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(c.text), decode_error_kind_name(c.kind)) << c.text;
  }
}

// A layout key that is not UTF-8 is no key, whatever character it would decode to.
TEST(DataReader, RefusesLayoutKeysThatAreNotUtf8) {
  // The control case: these four bytes are one valid UTF-8 character, so the layout key is
  // accepted. Without it, the refusals below could come from a mistake in the surrounding text.
  EXPECT_EQ(kind_of("{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}}"), "ok");
  for (const auto& r : tests::refused_utf8()) {
    // Only a refusal is asked for, and no particular kind. The bytes are put into the string
    // unescaped, so the reader meets them as they would arrive in a frame.
    EXPECT_NE(kind_of("{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"" + r.bytes + "\"}}}"), "ok")
        << r.what;
  }
}

// Looks for names within the detail instead of comparing it whole, so the wording may change as
// long as the field or variant is still named in backticks.
TEST(DataReader, ErrorsNameWhatTheyConcern) {
  // An accepted text gives "ok", which contains no backticked name, so the searches below fail on
  // it instead of passing.
  auto detail = [](const std::string& text) {
    auto r = deserialize_ipc_data(text);
    return r.ok() ? std::string("ok") : r.error().detail;
  };
  EXPECT_NE(detail(R"({"t":"ClickTime"})").find("`c`"), std::string::npos);
  // Both `id` and `conn_id` are absent from this record. The opening backtick in the search keeps
  // a message about `conn_id` from matching.
  EXPECT_NE(detail(R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/p","file_num":0,"files":[],"overwrite_detection":true,"total_size":1}}})")
                .find("`id`"),
            std::string::npos);
  EXPECT_NE(detail(R"({"t":"FileReadDone","c":{"id":1,"conn_id":1}})").find("`file_num`"), std::string::npos);
  EXPECT_NE(detail(R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"maxy":2}}})").find("`miny`"),
            std::string::npos);

  // An unknown name lists every name of its enum, in order.
  auto listed = [&](const std::string& text, auto names) {
    std::string d = detail(text);
    size_t at = 0;
    for (std::string_view n : names) {
      // The search starts from the place of the name before, so the names have to appear in the
      // given order. The backticks keep a short name from matching inside a longer one.
      size_t p = d.find("`" + std::string(n) + "`", at);
      // Stops at the first name that is missing and shows the whole message with it.
      if (p == std::string::npos) return ::testing::AssertionFailure() << n << " missing in " << d;
      at = p;
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(listed(R"({"t":"Nope"})", VariantNames<Data>::kNames));
  // The variant KeyDown is right and the key in it is wrong, so the list is that of the keys. In
  // the next case the variant itself is wrong, and the list is the five names of Keyboard.
  EXPECT_TRUE(listed(R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Foo":null}}})", kInputKeyNames));
  EXPECT_TRUE(listed(R"({"t":"Keyboard","c":{"t":"keydown","c":"Alt"}})",
                     std::array<std::string_view, 5>{"Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState"}));
  EXPECT_TRUE(listed(R"({"t":"FS","c":{"t":"readdir","c":{}}})", VariantNames<ipc::FS>::kNames));
  EXPECT_NE(detail(R"({"t":"Control","c":{"t":"Check","c":{}}})").find("`Resolution`"), std::string::npos);

  auto r = deserialize_ipc_data("{\n  \"t\": 5}");
  ASSERT_FALSE(r.ok());
  // Lines and columns count from 1. The second line is two spaces, then "t" in columns 3 to 5, the
  // colon in 6, a space in 7 and the offending 5 in column 8.
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 8u);
}

// The value of an unknown key is thrown away, but its levels count against the budget just as
// those of a value that is kept.
TEST(DataReader, NestingBudgetIs127OpenLevelsEvenWhereValuesAreSkipped) {
  // The top-level object plus 126 arrays is 127 levels: allowed; one more is not.
  const std::string ok_skipped = R"({"x":)" + nest("[", 126, "]") + R"(,"t":"Close"})";
  EXPECT_EQ(kind_of(ok_skipped), "ok");
  // The object and 127 arrays make 128 levels, one over the budget.
  EXPECT_EQ(kind_of(R"({"x":)" + nest("[", 127, "]") + R"(,"t":"Close"})"),
            decode_error_kind_name(K::kRecursionLimit));
  // Buffered content (it then fails as a byte array, but not on depth).
  EXPECT_EQ(kind_of(R"({"c":)" + nest("[", 126, "]") + R"(,"t":"RawMessage"})"),
            decode_error_kind_name(K::kInvalidType));
  // Here `c` comes before `t`, so the arrays are buffered before the variant is known. With one
  // level more than in the case above, the depth error has to come before the type error.
  EXPECT_EQ(kind_of(R"({"c":)" + nest("[", 127, "]") + R"(,"t":"RawMessage"})"),
            decode_error_kind_name(K::kRecursionLimit));
  // Very deep input fails quickly instead of exhausting the stack.
  const std::string deep = R"({"x":)" + std::string(1'000'000, '[');
  // The brackets are never closed, so a reader that went on to the end would report the end of the
  // input. The kind expected here shows that it stops at the limit.
  EXPECT_EQ(kind_of(deep), decode_error_kind_name(K::kRecursionLimit));
  // At the top level an array is the array form, whose first element has to be the tag. A second
  // bracket in that place is already the wrong type, so the depth is never reached.
  EXPECT_EQ(kind_of(std::string(1'000'000, '[')), decode_error_kind_name(K::kInvalidType));
}

TEST(DataWriter, ProducesOnlyTextsItsReaderAccepts) {
  // A text that is not UTF-8 would be refused by the receiver (and close the
  // connection-manager link): each bad byte goes out as U+FFFD.
  Data chat = data::ChatMessage{"a\xff" "b\xc3"};
  std::string text = serialize_ipc_data(chat);
  // The byte ff never occurs in UTF-8, and c3 opens a two-byte character that the end of the text
  // cuts off. Each becomes ef bf bd, the three bytes of U+FFFD. The literals are split before the
  // b because a hex escape would otherwise take it in as one more digit.
  EXPECT_EQ(text, "{\"t\":\"ChatMessage\",\"c\":{\"text\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"}}");
  EXPECT_TRUE(deserialize_ipc_data(text).ok());
  // Keys of a map need the same repair as values. The key here is a surrogate encoded in three
  // bytes and the value is an overlong form; UTF-8 allows neither. The check asks only that the
  // result can be read, not what it becomes.
  Data key = data::Options{std::map<std::string, std::string>{{"\xed\xa0\x80", "\xc0\xaf"}}};
  EXPECT_TRUE(deserialize_ipc_data(serialize_ipc_data(key)).ok());

  // Values that have no readable form are refused when they are made.
  EXPECT_FALSE(FiniteFloat::make(std::numeric_limits<float>::quiet_NaN()).ok());
  // JSON has no notation for infinity or NaN, so such a float could not be written as a number
  // that reads back.
  EXPECT_FALSE(FiniteFloat::make(std::numeric_limits<float>::infinity()).ok());
  // 0xD800 is the first surrogate and 0x110000 is one past the last code point, 0x10FFFF. Neither
  // has a UTF-8 form, so neither could be written as a layout key.
  EXPECT_FALSE(InputKey::layout(0xD800).ok());
  EXPECT_FALSE(InputKey::layout(0x110000).ok());
}

TEST(DataWriter, FloatsReadBackAsTheSameValue) {
  // The values sit at the edges of float: the largest finite one, the smallest normal one and,
  // with 1e-45f, the smallest subnormal one. 0.1f and 123456.789f have no exact binary form.
  // 16777217 is 2^24 + 1, which a float cannot hold, so the literal itself is already rounded to
  // 16777216.
  for (float f : {0.1f, -0.0f, 3.4028235e38f, 1.17549435e-38f, 1e-45f, 16777217.0f, 123456.789f}) {
    // The second coordinate is the negated value, so one pass covers both signs of each number.
    Data d = data::Whiteboard{"k", Newtype<"Cursor", Cursor>{Cursor{FiniteFloat::make(f).value(),
                                                                    FiniteFloat::make(-f).value(), 0, 0, ""}}};
    // Compares values and not texts: the writer may choose any digits that read back as the same
    // float.
    EXPECT_EQ(decode(serialize_ipc_data(d)), d) << serialize_ipc_data(d);
  }
}

}  // namespace
}  // namespace marivolte::ipc

namespace marivolte::ipc {
namespace {

// Why privacy mode went off, as the other processes read it: by name, or by an
// index below 3 where the content comes before the tag (the buffered reader);
// anything else is refused and says what it expected.
TEST(DataReader, PrivacyModeStateReadsByNameOrIndexBelowThree) {
  // Places the given JSON as the middle element of the tuple, with the content ahead of the tag,
  // so that the buffered reader handles it. That is the path on which an index is accepted in
  // place of a name.
  auto state = [](const std::string& s) {
    return deserialize_ipc_data(R"({"c":[7,)" + s + R"(,"k"],"t":"PrivacyModeState"})");
  };
  // The same state with the tag first, read in order and by name, and with `c` left out of the
  // inner object. OffUnknown is the third alternative, hence index 2.
  auto in_order = deserialize_ipc_data(R"({"t":"PrivacyModeState","c":[7,{"t":"OffUnknown"},"k"]})");
  ASSERT_TRUE(in_order.ok()) << in_order.error().message();
  EXPECT_EQ(std::get<data::PrivacyModeState>(in_order.value()).state.index(), 2u);
  // Pairs a spelling with the alternative it selects: OffSucceeded is 0, OffByPeer 1 and
  // OffUnknown 2, so [2,null] means the same as the name OffUnknown. The order of the alternatives
  // is thus part of the format, and moving one would change what an index from another process
  // means.
  const std::pair<const char*, size_t> good[] = {
      {R"({"t":"OffUnknown"})", 2}, {R"({"t":"OffByPeer"})", 1}, {R"(["OffSucceeded",null])", 0}, {"[2,null]", 2}};
  for (const auto& [text, index] : good) {
    auto r = state(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(std::get<data::PrivacyModeState>(r.value()).state.index(), index) << text;
  }
  // 3 is the first index out of range. The other is the largest unsigned 64-bit number: taken as
  // signed it would be -1, which a check of the upper bound alone would let through.
  for (const char* text : {"[3,null]", "[18446744073709551615,null]"}) {
    auto three = state(text);
    ASSERT_FALSE(three.ok()) << text;
    EXPECT_EQ(three.error().kind, K::kInvalidValue) << text;
    // The message has to give the permitted range, so the limit in it must follow the number of
    // alternatives.
    EXPECT_NE(three.error().detail.find("variant index 0 <= i < 3"), std::string::npos) << three.error().detail;
  }
  auto other = state(R"({"t":"OffLater"})");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind, K::kUnknownVariant);
  // Each search starts at the beginning of the message, so this asks for all three names but not
  // for their order.
  for (const char* n : {"`OffSucceeded`", "`OffByPeer`", "`OffUnknown`"}) {
    EXPECT_NE(other.error().detail.find(n), std::string::npos) << other.error().detail;
  }
  // A tag of the wrong type is kInvalidType in buffered content, whereas at the top level, read in
  // order, {"t":7} is kSyntax.
  EXPECT_EQ(state(R"({"t":true})").error().kind, K::kInvalidType);
}

// The whiteboard's three messages in their exact written form, and what the
// reader takes and refuses of a pointer event from the socket.
TEST(DataWhiteboard, TheThreeFormsAndTheReadersLimits) {
  // Builds the expected message for a cursor under the fixed key "7-cursor". The result of
  // FiniteFloat::make is used without a check, so the coordinates passed in have to be finite.
  auto cursor = [](float x, float y, uint32_t argb, int32_t btns, std::string text) {
    return Data{data::Whiteboard{"7-cursor", Newtype<"Cursor", Cursor>{Cursor{FiniteFloat::make(x).value(),
                                                                              FiniteFloat::make(y).value(), argb,
                                                                              btns, std::move(text)}}}};
  };
  // The fields carry a `t` of their own inside the variant's content, and a whole coordinate keeps
  // its fraction, 100.0. The colour 4281558732 is above 2147483647, so it would not survive a
  // signed 32-bit field.
  EXPECT_EQ(serialize_ipc_data(cursor(100.0f, 200.5f, 4281558732u, 0, "peer")),
            R"({"t":"Whiteboard","c":["7-cursor",{"t":"Cursor","c":{"t":"Cursor","x":100.0,"y":200.5,"argb":4281558732,"btns":0,"text":"peer"}}]})");
  // A variant without content is written with its tag alone; no null `c` goes out, though the
  // reader takes one.
  EXPECT_EQ(serialize_ipc_data(Data{data::Whiteboard{"7-cursor", Unit<"Clear">{}}}),
            R"({"t":"Whiteboard","c":["7-cursor",{"t":"Clear"}]})");
  // An empty key is still written as the first element, since the tuple is read by position and
  // needs both.
  EXPECT_EQ(serialize_ipc_data(Data{data::Whiteboard{"", Unit<"Exit">{}}}), R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})");

  // Integers, keys out of order, no inner tag, content before the tag.
  EXPECT_EQ(decode(R"({"c":["7-cursor",{"c":{"text":"peer","btns":0,"argb":0,"y":2,"x":1},"t":"Cursor"}],"t":"Whiteboard"})"),
            cursor(1.0f, 2.0f, 0, 0, "peer"));
  // Two refusals would give two equal default values, but decode records each of them as a
  // failure, so the comparison cannot pass that way.
  EXPECT_EQ(decode(R"({"t":"Whiteboard","c":["k",{"t":"Clear","c":null}]})"),
            decode(R"({"t":"Whiteboard","c":["k",{"t":"Clear"}]})"));
  // Wraps raw field text in a cursor message, so a case can repeat a field, drop one or give it a
  // null, which a Cursor value could not express. The closing text ends, in turn, the fields, the
  // variant, the tuple and the message.
  auto with = [](const std::string& fields) {
    return R"({"t":"Whiteboard","c":["7-cursor",{"t":"Cursor","c":{)" + fields + "}}]}";
  };
  // The last two fields, which most cases leave alone. There is no leading comma, so the text put
  // before it has to end in one.
  const std::string tail = R"("btns":0,"text":"p")";
  // 4294967295 is the largest colour accepted; the refusals below take the next number up, and -1.
  // The unknown field `extra` is skipped along with its array.
  EXPECT_EQ(decode(with(R"("x":1,"y":2,"argb":4294967295,"extra":[1],)" + tail)),
            cursor(1.0f, 2.0f, 4294967295u, 0, "p"));
  // Each case breaks one rule, so its kind can only come from that. The button field is signed
  // 32-bit, and 2147483648 is one past its end. A null coordinate is a wrong type rather than a
  // missing field. In the tuple, one element too many is kTrailingCharacters and one too few is
  // kInvalidLength.
  const Reject refused[] = {
      {R"({"t":"Whiteboard","c":["k",{"t":"Clear","c":5}]})", K::kInvalidType},
      {with(R"("x":1,"y":2,"argb":-1,)" + tail), K::kInvalidValue},
      {with(R"("x":1,"y":2,"argb":4294967296,)" + tail), K::kInvalidValue},
      {with(R"("x":1,"y":2,"argb":0,"btns":2147483648,"text":"p")"), K::kInvalidValue},
      {with(R"("x":null,"y":2,"argb":0,)" + tail), K::kInvalidType},
      {with(R"("x":1,"x":1,"y":2,"argb":0,)" + tail), K::kDuplicateField},
      {with(R"("x":1,"y":2,"argb":0,"btns":0)"), K::kMissingField},
      {R"({"t":"Whiteboard","c":["k",{"t":"Clear"},1]})", K::kTrailingCharacters},
      {R"({"t":"Whiteboard","c":["k"]})", K::kInvalidLength},
  };
  for (const auto& r : refused) EXPECT_EQ(kind_of(r.text), decode_error_kind_name(r.kind)) << r.text;
  // A coordinate that is not finite cannot be made, so never written; its null is refused.
  EXPECT_FALSE(FiniteFloat::make(std::numeric_limits<float>::infinity()).ok());
}

}  // namespace
}  // namespace marivolte::ipc
