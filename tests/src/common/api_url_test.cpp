#include "common/api_url.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/testing.hpp"

namespace marivolte::common {
namespace {

class ApiUrlTest : public ::testing::Test {
 protected:
  void TearDown() override { kmr_common::config::reset_settings_maps(); }
};

TEST_F(ApiUrlTest, GetApiServer) {
  struct Case { const char* api; const char* custom; const char* out; };
  for (const Case& c : {Case{"http://x.y/", "", "http://x.y"}, Case{"http://x.y/", "1.2.3.4", "http://x.y"},
                        Case{"", "1.2.3.4:21116", "http://1.2.3.4:21114"}, Case{"", "1.2.3.4", "http://1.2.3.4:21114"},
                        Case{"", "[2001:db8::1]:21116", "http://[2001:db8::1]:21114"},
                        Case{"", "2001:db8:0:0:0:0:0:1", "http://[2001:db8:0:0:0:0:0:1]:21114"},
                        Case{"", "host.example:30000", "http://host.example:29998"}, Case{"", "", ""},
                        Case{"https://a.b:21114", "", "https://a.b"}, Case{"http://a.b:21114", "", "http://a.b:21114"}}) {
    EXPECT_EQ(get_api_server(c.api, c.custom), c.out) << c.api << " | " << c.custom;
  }
  EXPECT_EQ(get_audit_url("", "", "conn"), "");
}

TEST_F(ApiUrlTest, BuiltInSettingsGateTheUrl) {
  auto& b = kmr_common::config::builtin_settings_map();
  b.set("allow-https-21114", "Y");
  EXPECT_EQ(get_api_server("https://a.b:21114", ""), "https://a.b:21114");
  b.set("register-device", "N");
  EXPECT_EQ(get_api_server("https://a.b", "c"), "");
}

TEST_F(ApiUrlTest, PublicServerAndAuditUrl) {
  for (const char* yes : {"veltrano.com", "https://veltrano.com.", "api.veltrano.com:21114", "HTTPS://API.Veltrano.com/x"}) {
    EXPECT_TRUE(is_public_server_url(yes)) << yes;
  }
  for (const char* no : {"veltrano.com.evil", "notveltrano.com", "https://x.org/veltrano.com", "", "::"}) {
    EXPECT_FALSE(is_public_server_url(no)) << no;
  }
  EXPECT_EQ(get_audit_url("https://api.veltrano.com", "", "conn"), "");
  EXPECT_EQ(get_audit_url("http://my.host", "", "file"), "http://my.host/api/audit/file");
}

TEST_F(ApiUrlTest, UrlForLogDropsSecretsAndDefaultPorts) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : {Case{"https://user:pw@h.example:443/p/q?token=s#f", "https://h.example/p/q"},
                        Case{"http://h:80/", "http://h/"}, Case{"http://h:8080/a", "http://h:8080/a"},
                        Case{"https://[::1]:9/x", "https://[::1]:9/x"}, Case{"not a url", "<invalid-url>"},
                        Case{"mailto:x@y", "<invalid-url>"}}) {
    EXPECT_EQ(url_for_log(c.in), c.out) << c.in;
  }
}

TEST_F(ApiUrlTest, LocalOptionDefaults) {
  char tmpl[] = "/tmp/api-url-home-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  kmr_common::config::testing::reset_process_state();
  auto& local = kmr_common::config::local_settings_override_map();
  local.set("lang", "br");
  EXPECT_EQ(get_local_option_value("lang"), "pt-br");
  kmr_common::config::settings_override_map().set("custom-rendezvous-server", "10.0.0.1");
  EXPECT_EQ(get_local_option_value("enable-webrtc"), "N");
  kmr_common::config::settings_override_map().set("custom-rendezvous-server", "rs.veltrano.com");
  EXPECT_EQ(get_local_option_value("enable-udp-punch"), "");
  local.set("enable-ipv6-punch", "Y");
  EXPECT_EQ(get_local_option_value("enable-ipv6-punch"), "Y");
  kmr_common::config::testing::reset_process_state();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace marivolte::common
