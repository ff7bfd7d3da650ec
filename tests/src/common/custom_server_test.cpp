#include "common/custom_server.hpp"

#include <gtest/gtest.h>

#include "sign_helper.hpp"

namespace marivolte::common {
namespace {

// The encoded form of a byte string: URL-safe Base64 without padding, reversed.
std::string encode(const std::vector<uint8_t>& bytes) {
  std::string b = base64_encode(bytes, Base64Kind::kUrlSafeNoPadding);
  return std::string(b.rbegin(), b.rend());
}
std::string encode(std::string_view text) { return encode(std::vector<uint8_t>(text.begin(), text.end())); }

TEST(CustomServerPlain, Items) {
  struct Case { const char* in; CustomServer out; };
  for (const Case& c : {Case{"Host=a,KEY=Bb,api=c,relay=d", {"Bb", "a", "c", "d"}},
                        Case{"xyz-host=a,key=b.exe", {"b", "a", "", ""}}, Case{"host=a, key=b", {"", "a", "", ""}},
                        Case{"host=a,host=b", {"", "b", "", ""}}, Case{"host=a,key=b.exe.exe", {"b", "a", "", ""}},
                        Case{"host=", {"", "", "", ""}}}) {
    auto r = get_custom_server_from_string(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(CustomServerEncoded, UnsignedSignedAndInFileNames) {
  // A fixed key: a file name splits at "--", which a random signature's
  // encoding may hold.
  test::TestSigner signer(7);
  const std::string json = R"({"host":"h.example","key":"K","api":"https://api","relay":"r"})";
  const CustomServer want{"K", "h.example", "https://api", "r"};
  const std::string enc = encode(json);
  EXPECT_EQ(*get_custom_server_from_config_string(enc, signer.public_b64()), want);
  const std::string signed_enc = encode(signer.sign(json));
  EXPECT_EQ(*get_custom_server_from_config_string(signed_enc, signer.public_b64()), want);
  for (const std::string& name : {"app-licensed-" + enc + " (1).exe", "app--" + enc + ".exe", enc,
                                  "app-licensed---" + signed_enc}) {
    auto r = get_custom_server_from_string(name, signer.public_b64());
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(*r, want);
  }
}

TEST(CustomServerEncoded, Failures) {
  test::TestSigner signer, other;
  const std::string json = R"({"host":"h"})";
  auto bad_sig = get_custom_server_from_config_string(encode(other.sign(json)), signer.public_b64());
  ASSERT_FALSE(bad_sig.ok());
  EXPECT_EQ(bad_sig.error(), "sign:verify failed");
  EXPECT_FALSE(get_custom_server_from_config_string(encode(R"({"host":"a","host":"b"})"), signer.public_b64()).ok());
  EXPECT_FALSE(get_custom_server_from_config_string(encode(R"({"host":5})"), signer.public_b64()).ok());
  auto none = get_custom_server_from_string("neither form", signer.public_b64());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Failed to parse");
}

TEST(CustomServerJson, ReaderTakesStringsOnlyAndNothingAfterTheValue) {
  struct Case {
    const char* in;
    std::optional<CustomServer> out;
  };
  const std::vector<Case> cases{
      {"{}", CustomServer{}},
      {" {\"host\":\"h\",\"other\":{\"x\":[1]}} \n", CustomServer{"", "h", "", ""}},
      {R"(["k","h","a","r"])", CustomServer{"k", "h", "a", "r"}},
      {R"({"relay":null})", std::nullopt},
      {R"({"key":1})", std::nullopt},
      {R"({"host":"a","host":"b"})", std::nullopt},
      {R"({} {})", std::nullopt},
      {R"(["k","h","a"])", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_custom_server_json(c.in);
    EXPECT_EQ(r.ok(), c.out.has_value()) << c.in;
    if (r.ok() && c.out) {
      EXPECT_EQ(*r, *c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace marivolte::common
