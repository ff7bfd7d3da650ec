// The account login records: the reply classification, the strict readers
// (types, required members, repeated members, the status range) and the
// writers' member order.
#include <gtest/gtest.h>

#include "kmrs_http/account_records.hpp"

namespace marivolte::kmrs_http {
namespace {

using json = nlohmann::json;
using Kind = ApiResponse<AuthBody>::Kind;

const char* kUser = R"({"name":"ann","info":{}})";

std::string auth_body_with(const std::string& user, const std::string& extra = "") {
  return R"({"access_token":"tok","type":"access_token",)" + extra + R"("user":)" + user + "}";
}

TEST(AccountRecords, TheAuthUrlReplyIsClassifiedByItsErrorMemberFirstAndOnlyWebUrlsAreData) {
  struct Case {
    std::string body;
    std::optional<ApiResponse<OidcAuthUrl>::Kind> kind;  // empty: not classified
    std::string detail;                                  // the error text, or the normalised url
  };
  using K = ApiResponse<OidcAuthUrl>::Kind;
  const Case cases[] = {
      {R"({"error":"refused","code":"c","url":"https://a.example/"})", K::kError, "refused"},
      {R"({"error":null,"code":"c","url":"https://a.example/"})", K::kErrorFormat, ""},
      {R"({"error":7})", K::kErrorFormat, ""},
      {R"({"code":"c","url":"/relative/path"})", K::kDataTypeFormat, ""},
      {R"j({"code":"c","url":"javascript:alert(1)"})j", K::kDataTypeFormat, ""},
      {R"({"code":"c","url":"file:///etc/passwd"})", K::kDataTypeFormat, ""},
      {R"({"code":"c","code":"d","url":"https://a.example/"})", K::kDataTypeFormat, ""},
      {R"({"code":1,"url":"https://a.example/"})", K::kDataTypeFormat, ""},
      {R"( {"code":"c","url":"HTTPS://Login.Example"} )", K::kData, "https://login.example/"},
      {R"({"code":"c","url":"http://h:8080/p?q=1"})", K::kData, "http://h:8080/p?q=1"},
      {R"([{"code":"c"}])", std::nullopt, ""},
      {R"({"code":"c"} trailing)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = classify_oidc_auth_url(c.body);
    ASSERT_EQ(r.ok(), c.kind.has_value());
    if (!r.ok()) continue;
    EXPECT_EQ(r->kind, *c.kind);
    if (r->kind == K::kError) {
      EXPECT_EQ(r->error, c.detail);
    }
    if (r->kind == K::kData) {
      EXPECT_EQ(r->data->url, c.detail);
    }
  }
}

TEST(AccountRecords, AuthBodyReadingIsStrictAboutTypesRequiredMembersRepeatsAndTheStatus) {
  struct Case {
    std::string body;
    Kind kind;
  };
  const Case cases[] = {
      {auth_body_with(kUser), Kind::kData},
      {auth_body_with(R"({"name":"ann"})"), Kind::kDataTypeFormat},  // no "info"
      {auth_body_with(R"({"name":"ann","info":{},"status":2})"), Kind::kDataTypeFormat},
      {auth_body_with(R"({"name":"ann","info":{},"status":1.0})"), Kind::kDataTypeFormat},
      {auth_body_with(R"({"name":"ann","info":{},"status":-1})"), Kind::kData},
      {auth_body_with(R"({"name":"ann","info":{},"is_admin":null})"), Kind::kDataTypeFormat},
      {auth_body_with(kUser, R"("tfa_type":null,)"), Kind::kDataTypeFormat},
      {auth_body_with(kUser, R"("access_token":"second",)"), Kind::kDataTypeFormat},
      {auth_body_with(R"({"name":"ann","info":{"other":{"a":"x","a":"y"}}})"), Kind::kDataTypeFormat},
      {auth_body_with(R"({"name":"ann","info":{"other":{"a":1}}})"), Kind::kDataTypeFormat},
      {auth_body_with(R"({"name":"ann","info":{"login_device_whitelist":[{"data":"d","info":{},"exp":-5}]}})"),
       Kind::kDataTypeFormat},
      {R"({"access_token":"tok","user":{"name":"ann","info":{}}})", Kind::kDataTypeFormat},  // no "type"
      {R"({"error":"No authed oidc is found"})", Kind::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = classify_auth_body(c.body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, c.kind);
  }
  auto status = read_user_payload(json::parse(R"({"name":"ann","info":{},"status":2})"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "invalid value: 2, expected one of: 0, 1, -1");
  EXPECT_FALSE(read_user_payload(json::parse("[]")).ok());
}

TEST(AccountRecords, AbsentOptionalMembersTakeTheirDefaultsAndAreWrittenBackInTableOrder) {
  auto r = classify_auth_body(auth_body_with(kUser));
  ASSERT_TRUE(r.ok() && r->data);
  const AuthBody& b = *r->data;
  EXPECT_EQ(b.tfa_type, "");
  EXPECT_EQ(b.secret, "");
  EXPECT_EQ(b.user.status, UserStatus::kNormal);
  EXPECT_FALSE(b.user.is_admin);
  EXPECT_EQ(b.user.info, UserInfo{});
  EXPECT_EQ(to_json(b).dump(),
            R"({"access_token":"tok","type":"access_token","tfa_type":"","secret":"","user":{"name":"ann",)"
            R"("display_name":null,"avatar":null,"email":null,"note":null,"status":1,"info":{"email_verification":false,)"
            R"("email_alarm_notification":false,"login_device_whitelist":[],"other":{}},"is_admin":false,)"
            R"("third_auth_type":null}})");

  auto item = read_whitelist_item(json::parse(R"({"exp":9,"info":{},"data":"d"})"));
  ASSERT_TRUE(item.ok()) << item.error();
  EXPECT_EQ(to_json(*item).dump(), R"({"data":"d","info":{"os":"","type":"","name":""},"exp":9})");
  for (const char* bad : {R"({"data":"d","info":{},"exp":-5})", R"({"data":"d","info":{},"exp":1.5})",
                          R"({"data":"d","exp":1})", R"({"data":"d","info":[],"exp":1})"}) {
    EXPECT_FALSE(read_whitelist_item(json::parse(bad)).ok()) << bad;
  }
}

TEST(AccountRecords, TheAnswerWrapperMustCarryABodyText) {
  auto ok = read_http_response_body(R"({"status_code":200,"body":"{\"a\":1}","headers":{}})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, R"({"a":1})");
  for (const char* bad : {R"({"status_code":200})", R"({"body":5})", R"(["body"])", "nope"}) {
    EXPECT_FALSE(read_http_response_body(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace marivolte::kmrs_http
