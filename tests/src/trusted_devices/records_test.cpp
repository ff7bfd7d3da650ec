// The JSON forms of the trusted-device records: what the writers produce
// byte for byte, and which texts the readers refuse.
#include "trusted_devices/records.hpp"

#include <gtest/gtest.h>

namespace marivolte::trusted_devices {
namespace {

std::string bytes(size_t n, int v = 0) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

TEST(Records, WritersAreCompactInDeclaredOrderAndReadBack) {
  EXPECT_EQ(write_grants(Grants{}), "{\"scope\":null,\"generation\":" + bytes(32) + ",\"records\":[]}");
  Grants g;
  g.scope = Digest{};
  g.scope->fill(7);
  g.generation.fill(9);
  g.records.push_back(Record{Digest{}, DeviceInfo{5, 0, "id\"1", "n", "p"}, false, std::nullopt});
  g.records.push_back(Record{Digest{}, DeviceInfo{6, std::nullopt, "", "", ""}, true, Digest{}});
  const std::string text = write_grants(g);
  EXPECT_NE(text.find(R"({"time":5,"expires_at":0,"id":"id\"1","name":"n","platform":"p"},"legacy":false})"),
            std::string::npos)
      << text;  // no "origin" key when absent
  EXPECT_NE(text.find(R"("expires_at":null)"), std::string::npos);
  auto back = read_grants(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, g);

  SavedToken t{Issuer{"direct-ip:10.0.0.1:21118", std::nullopt}, {1, 2}};
  EXPECT_EQ(write_saved_token(t), R"({"issuer":{"namespace":"direct-ip:10.0.0.1:21118","public_key":null},"ciphertext":[1,2]})");
}

TEST(Records, ReadersTakeWhatTheRulesAllowAndRefuseTheRest) {
  const std::string gen = bytes(32, 1);
  const std::string info = R"({"time":1,"id":"a","name":"b","platform":"c"})";
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> grants{
      {R"({"generation":)" + gen + R"(,"records":[]})", true},                    // scope missing: absent
      {R"({"records":[],"generation":)" + gen + R"(,"extra":{"x":1}})", true},    // any order, extra skipped
      {"[null," + gen + ",[]]", true},                                             // array form
      {R"({"generation":)" + bytes(31) + R"(,"records":[]})", false},
      {R"({"generation":)" + bytes(33) + R"(,"records":[]})", false},
      {R"({"generation":)" + bytes(32, 256) + R"(,"records":[]})", false},
      {R"({"generation":")" + std::string(44, 'A') + R"(","records":[]})", false},  // bytes as a string
      {R"({"generation":)" + gen + R"(,"records":[],"records":[]})", false},         // a key twice
      {R"({"records":[]})", false},
      {R"({"generation":)" + gen + R"(,"records":[]} {})", false},                   // a second value
      {R"({"generation":)" + gen + R"(,"records":[]} )" + "\n", true},
      {R"({"generation":)" + gen + R"(,"records":[{"verifier":)" + gen + R"(,"info":)" + info + "}]}", true},
      {R"({"generation":)" + gen + R"(,"records":[{"verifier":)" + gen + R"(,"info":)" + info +
           R"(,"origin":null,"legacy":true}]})",
       true},
      {R"({"generation":)" + gen + R"(,"records":[{"verifier":)" + gen + R"(}]})", false},  // info required
      {R"({"generation":)" + gen + R"(,"records":[{"verifier":)" + gen +
           R"(,"info":{"time":1,"id":"a","name":"b"}}]})",
       false},  // platform required
      {R"({"generation":)" + gen + R"(,"records":[{"verifier":)" + gen + R"(,"info":[1,null,"a","b","c"]}]})",
       true},  // array form
      {R"({"generation":)" + gen + R"(,"records":[{"verifier":)" + gen + R"(,"info":[1,null,"a","b"]}]})",
       false},  // an array that stops before platform
      {R"({"generation":)" + gen + R"(,"records":[{"verifier":)" + gen +
           R"(,"info":{"time":"1","id":"a","name":"b","platform":"c"}}]})",
       false},
  };
  for (const auto& c : grants) EXPECT_EQ(read_grants(c.text).ok(), c.ok) << c.text;

  auto r = read_grants(R"({"generation":)" + gen + R"(,"records":[{"verifier":)" + gen + R"(,"info":)" + info + "}]}");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->records[0].legacy);
  EXPECT_FALSE(r->records[0].origin);
  EXPECT_FALSE(r->records[0].info.expires_at);

  auto legacy = read_legacy_devices(R"([{"hwid":[],"time":0,"id":"","name":"","platform":"","other":[1]}])");
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_TRUE(legacy->at(0).hwid.empty());
  auto missing = read_legacy_devices(R"([{"hwid":[1],"time":0,"id":"","name":""}])");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `platform`"), std::string::npos) << missing.error();
  EXPECT_FALSE(read_legacy_devices(R"([[[1],0,null,"","",""]])").ok());  // only the object form

  EXPECT_FALSE(read_saved_token(R"({"issuer":{"namespace":"x"}})").ok());  // no ciphertext
  auto no_key = read_saved_token(R"({"issuer":{"namespace":"x"},"ciphertext":[1]})");
  ASSERT_TRUE(no_key.ok()) << no_key.error();
  EXPECT_FALSE(no_key->issuer.public_key);
  EXPECT_FALSE(read_saved_token(R"({"issuer":{"namespace":"x","public_key":[1,2]},"ciphertext":[1]})").ok());
}

}  // namespace
}  // namespace marivolte::trusted_devices
