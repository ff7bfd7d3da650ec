// The account server's records: reading rules by table, their written forms.
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "ui/models/kmrs.hpp"

namespace veltrano::ui {
namespace {

QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

// A missing status means normal, but one of the wrong type, such as "0" as a string, fails the
// whole record, as does a name that is not a string. is_admin is more lenient: anything but a JSON
// true, even "true", reads as false.
TEST(KmrsRecords, UsersByTable) {
  struct Case {
    const char* json;
    bool ok;
    UserStatus status;
    bool admin;
  };
  for (const Case& c : {Case{R"({"name":"a","status":0})", true, UserStatus::kDisabled, false},
                        Case{R"({"name":"a","status":-1})", true, UserStatus::kUnverified, false},
                        Case{R"({"name":"a"})", true, UserStatus::kNormal, false},
                        Case{R"({"name":"a","is_admin":"true"})", true, UserStatus::kNormal, false},
                        Case{R"({"name":"a","is_admin":true,"verifier":null})", true, UserStatus::kNormal, true},
                        Case{R"({"name":1})", false, UserStatus::kNormal, false},
                        Case{R"({"name":"a","status":"0"})", false, UserStatus::kNormal, false}}) {
    auto u = UserPayload::fromJson(obj(c.json));
    ASSERT_EQ(u.ok(), c.ok) << c.json;
    // A failed read holds no record to look at; the status and admin values in those rows are
    // fillers.
    if (!u.ok()) continue;
    EXPECT_EQ(u->status, c.status) << c.json;
    EXPECT_EQ(u->isAdmin, c.admin) << c.json;
  }
  auto u = UserPayload::fromJson(obj(R"({"name":"a","display_name":"  ","status":0})"));
  // The blank display name is written back unchanged and the absent avatar as an empty string,
  // while displayNameOrName treats blanks as no name and gives "a".
  EXPECT_EQ(u->toJsonText(), R"({"name":"a","display_name":"  ","avatar":"","status":0})");
  EXPECT_EQ(u->displayNameOrName(), "a");
  EXPECT_EQ(userStatusText(UserStatus::kUnverified), "UserStatus.kUnverified");
}

TEST(KmrsRecords, DevicePlatformsAndPeers) {
  struct Case {
    const char* os;
    std::optional<QString> platform;
  };
  // The system is recognised only in text with a slash-separated form: "Ubuntu / linux 6.1" gives
  // Linux through its second part, while a bare "linux" gives nothing.
  for (const Case& c : {Case{"macos / 14.1", QString("Mac OS")}, Case{"Windows / 11", QString("Windows")},
                        Case{"Ubuntu / linux 6.1", QString("Linux")}, Case{"Ubuntu / 22.04", std::nullopt},
                        Case{"linux", std::nullopt}}) {
    EXPECT_EQ(PeerPayload::platform(QString(c.os)), c.platform) << c.os;
  }
  EXPECT_EQ(PeerPayload::platform(QVariant()), std::nullopt);
  // An info that is a list, not an object, does not fail the record; the fields taken from it stay
  // empty. user_name becomes loginName, separate from the username inside info.
  auto p = PeerPayload::fromJson(obj(R"({"id":"1","info":[1],"user_name":"u","device_group_name":null})"));
  ASSERT_TRUE(p.ok());
  const Peer peer = p->toPeer();
  EXPECT_EQ(peer.id, "1");
  EXPECT_EQ(peer.loginName, "u");
  EXPECT_EQ(peer.username, "");
  EXPECT_EQ(peer.platform, "");
  auto q = PeerPayload::fromJson(obj(R"({"id":"2","info":{"os":"linux / x","device_name":"box","username":"me"}})"));
  EXPECT_EQ(q->toPeer().platform, "Linux");
  EXPECT_EQ(q->toPeer().hostname, "box");
  EXPECT_FALSE(PeerPayload::fromJson(obj(R"({"status":"x"})")).ok());
}

TEST(KmrsRecords, LoginRequestsAndAnswers) {
  LoginRequest code{.username = std::nullopt, .password = std::nullopt, .id = "1", .uuid = "u", .autoLogin = true,
                    .type = "email_code", .verificationCode = "123456", .tfaCode = std::nullopt, .secret = "s"};
  // Unset optionals are left out of the text entirely, and device info that does not parse as JSON
  // is written as an empty object.
  EXPECT_EQ(code.toJsonText("not json"),
            R"({"id":"1","uuid":"u","autoLogin":true,"type":"email_code","verificationCode":"123456","secret":"s","deviceInfo":{}})");
  auto r = LoginResponse::fromJson(obj(R"({"type":"email_check","tfa_type":null,"user":{"name":"a"}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->type, QString("email_check"));
  // A null tfa_type reads as absent, whereas a user that is a string instead of an object fails
  // the whole answer.
  EXPECT_FALSE(r->tfaType);
  EXPECT_EQ(r->user->name, "a");
  EXPECT_FALSE(LoginResponse::fromJson(obj(R"({"user":"a"})")).ok());
  EXPECT_EQ((RequestException{401, "x"}).text(), "RequestException, statusCode: 401, error: x");
}

}  // namespace
}  // namespace veltrano::ui
