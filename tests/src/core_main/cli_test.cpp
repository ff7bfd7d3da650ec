// The host executable run as a separate process, as a person would run it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "fake_ipc_server.hpp"
#include "kmr_common/config/paths.hpp"
#include "tests/support/private_tmp.hpp"

namespace {

namespace fs = std::filesystem;

struct CliRun {
  int status = -1;
  std::string out;
};

// The executable runs under the product's own name, whose socket folders in
// /tmp a real session on this machine may be using: the test runs on a /tmp
// of its own.
using marivolte::testing::private_tmp;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_tmp().empty()) GTEST_SKIP() << "needs a private /tmp (root): " << private_tmp();
    char tmpl[] = "/tmp/veltrano-cli-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (home_.empty()) return;
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  CliRun run(const std::string& args) {
    const std::string cmd = "HOME='" + home_.string() + "' '" VELTRANO_EXE "' " + args + " 2>&1";
    CliRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  fs::path home_;
};

TEST_F(CliTest, VersionAndBuildDate) {
  auto v = run("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "1.0.0\n");
  auto d = run("--build-date");
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(std::regex_match(d.out, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}\n)"))) << d.out;
  // Nothing is logged before the version texts.
  EXPECT_FALSE(fs::exists(home_ / ".local" / "state"));
}

TEST_F(CliTest, GetIdPrintsTheIdAndCreatesTheSettingsFile) {
  auto r = run("--get-id");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"([0-9]{6,}\n)"))) << r.out;
  EXPECT_TRUE(fs::exists(home_ / ".config" / "com.dovrent.Veltrano" / "Veltrano.toml"));
}

TEST_F(CliTest, ConnectIsForwardedToAListeningMainWindow) {
  const std::string sock = kmr_common::config::ConfigPaths::ipc_path("_url");
  marivolte::testing::FakeIpcServer url(sock, [](const marivolte::ipc::Data&) { return std::nullopt; });
  ASSERT_TRUE(url.listening());
  auto r = run("--connect 123.veltrano --password abc --relay");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(url.wait_for(1));
  const auto got = url.received();
  const auto* link = std::get_if<marivolte::ipc::data::UrlLink>(&got[0]);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->value, "veltrano://connect/123?password=abc&relay=true");
  // Without its peer ID: a usage error, nothing sent.
  auto last = run("--connect");
  EXPECT_EQ(last.status, 2);
  EXPECT_TRUE(last.out.starts_with("veltrano: --connect needs a value: <id>\n")) << last.out;
  EXPECT_EQ(url.received().size(), 1u);
}

TEST_F(CliTest, FailuresEndNonZero) {
  auto cfg = run("--update x.dmg");
  EXPECT_EQ(cfg.status, 1);
  EXPECT_NE(cfg.out.find("Command failed: "), std::string::npos);
}

}  // namespace
