/*
 * Runs the command-line commands inside the test process and checks their outcome, their text on
 * stdout and stderr, their exit status and the messages they send. Each test turns an argument
 * list into an environment with env() and hands it to core_main(); where a service has to be
 * faked, the test changes e.services between those two steps. Commands that talk to the background
 * server meet a FakeIpcServer on main_socket(), which answers from the state in FakeBackground and
 * has to exist before the command runs. Tests that must pass the admin gate skip without root and
 * call install_here() first. The update and import tests work on files under home_ and depend on
 * the order in which the checks are made.
 */
#include "core_main/commands.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_ipc_server.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "test_env.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"

namespace marivolte::core_main {
namespace {

namespace fs = std::filesystem;
namespace data = marivolte::ipc::data;
using marivolte::ipc::Data;
using marivolte::testing::FakeIpcServer;
using Options = std::map<std::string, std::string>;

// A background server that keeps an option map and an id.
struct FakeBackground {
  // Guards the fields below: the fake server calls answer() while the test's own thread is busy in
  // run() or is comparing options.
  std::mutex mu;
  Options options{{"a", "1"}};
  std::string id = "987654321";
  std::string unlock_pin;
  // An absent value in a Config message means a read and a present one a write. Returning nullopt
  // means there is nothing to reply.
  std::optional<Data> answer(const Data& d) {
    std::lock_guard lock(mu);
    if (auto* c = std::get_if<data::Config>(&d)) {
      if (c->name == "id" && !c->value) return data::Config{"id", id};
      if (c->name == "salt" && !c->value) return data::Config{"salt", std::string("saltysalt")};
      if (c->name == "permanent-password") return data::Config{"permanent-password", std::string("Y")};
      if (c->name == "permanent-password-storage-and-salt") return data::Config{c->name, std::nullopt};
      // A change is read back on the same connection, as the real server answers it.
      if (c->name == "unlock-pin") {
        // A write stores the PIN and falls through to the nullopt below; only a read returns from
        // here, with whatever was stored last.
        if (c->value) unlock_pin = *c->value;
        else return data::Config{"unlock-pin", unlock_pin};
      }
      return std::nullopt;
    }
    if (auto* o = std::get_if<data::Options>(&d)) {
      // The map that arrives replaces the stored one as a whole and is not merged, so a key is
      // removed by sending a map without it. The reply holds the map after the change.
      if (o->value) options = *o->value;
      return data::Options{options};
    }
    return std::nullopt;
  }
};

// One overload of run() builds a fresh environment from the arguments; the other takes an
// environment whose services the test has already changed. Both return core_main()'s result, where
// a refusal is an ok result holding Failed and only an error makes ok() false.
class CommandsTest : public test::CoreMainFixture {
 protected:
  kmr_common::Result<CoreMainOutcome> run(std::vector<std::string> args) {
    auto e = env(std::move(args));
    return core_main(e);
  }
  kmr_common::Result<CoreMainOutcome> run(CoreMainEnv& e) { return core_main(e); }
};

TEST_F(CommandsTest, GetIdWithoutServerCreatesTheSettingsFile) {
  auto r = run({"--get-id"});
  ASSERT_TRUE(r.ok());
  const std::string id = out_.str();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.back(), '\n');
  // The printed text is the id and one newline, so the last character is cut off before it is
  // compared with the id in the settings.
  EXPECT_EQ(id.substr(0, id.size() - 1), kmr_common::config::Config::get_id());
  EXPECT_TRUE(fs::exists(kmr_common::config::Config::file()));
  EXPECT_EQ(log_names_, std::vector<std::string>{"get-id"});
}

// The id comes from the fake server and then also becomes the local one, as the last check shows.
// The surplus argument after --get-id changes nothing.
TEST_F(CommandsTest, GetIdTakesTheServersId) {
  FakeBackground bg;
  FakeIpcServer server(main_socket(), [&](const Data& d) { return bg.answer(d); });
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(run({"--get-id", "ignored"}).ok());
  EXPECT_EQ(out_.str(), "987654321\n");
  EXPECT_EQ(kmr_common::config::Config::get_id(), "987654321");
}

// install_here() is not called, so the gate refuses even when the tests run as root, and this test
// needs no skip.
TEST_F(CommandsTest, OptionNeedsAnInstalledCopyAndRoot) {
  auto r = run({"--option", "a"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, CoreMainOutcome{Failed{1}});
  EXPECT_EQ(err_.str(), "Installation and administrative privileges required!\n");
  EXPECT_EQ(out_.str(), "");
}

// The number of values picks the action: one reads the option, two set it, and three print nothing
// yet still end with an ok result. A missing key reads as a blank line, not as a failure.
TEST_F(CommandsTest, OptionReadsAndSetsThroughTheBackgroundServer) {
  if (geteuid() != 0) GTEST_SKIP() << "the admin gate needs root";
  install_here();
  FakeBackground bg;
  FakeIpcServer server(main_socket(), [&](const Data& d) { return bg.answer(d); });
  ASSERT_TRUE(run({"--option", "a"}).ok());
  EXPECT_EQ(out_.str(), "1\n");
  ASSERT_TRUE(run({"--option", "missing"}).ok());
  EXPECT_EQ(out_.str(), "\n");
  // A write is not answered: the server may handle it after the command ends.
  auto options_become = [&](const Options& want) {
    // Polls up to 500 times with a 10 ms pause, so it waits for about five seconds before it
    // reports a failure.
    for (int i = 0; i < 500; ++i) {
      {
        // The inner block releases the lock before the pause; held across it, the lock would keep
        // answer() from applying the very change being waited for.
        std::lock_guard lock(bg.mu);
        if (bg.options == want) return true;
      }
      poll(nullptr, 0, 10);
    }
    std::lock_guard lock(bg.mu);
    ADD_FAILURE() << "options never became the expected map; " << bg.options.size() << " keys";
    return false;
  };
  ASSERT_TRUE(run({"--option", "b", "2"}).ok());
  EXPECT_EQ(out_.str(), "");
  // The command was given only b=2, but the server must end up with a=1 as well: the map that is
  // sent has to carry the options that were already there.
  EXPECT_TRUE(options_become(Options{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(run({"--option", "a", ""}).ok());  // an empty value removes the key
  EXPECT_TRUE(options_become(Options{{"b", "2"}}));
  ASSERT_TRUE(run({"--option", "a", "b", "c"}).ok());
  EXPECT_EQ(out_.str(), "");
}

// There is no install_here() and no root check here, so each expected text also proves that the
// settings gate is tested before the admin gate; in the other order the privilege message would
// appear instead.
TEST_F(CommandsTest, SettingsGatesComeFirst) {
  auto& b = kmr_common::config::builtin_settings_map();
  b.set("disable-settings", "Y");
  // A refusal is a failure a script sees: its text on stderr, status 1.
  auto refused = [&](std::vector<std::string> args, const std::string& text) {
    auto r = run(std::move(args));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, CoreMainOutcome{Failed{1}}) << text;
    EXPECT_EQ(err_.str(), text + "\n");
    EXPECT_EQ(out_.str(), "");
  };
  refused({"--option", "x", "y"}, "Settings are disabled!");
  refused({"--set-id", "x"}, "Settings are disabled!");
  refused({"--password", "x"}, "Settings are disabled!");
  // The settings made so far stay in the map, and disable-settings would go on refusing with its
  // own text. This one lifts it for the command line, so the narrower gates below can be reached.
  b.set("allow-command-line-settings-when-settings-disabled", "Y");
  b.set("disable-change-id", "Y");
  refused({"--set-id", "a"}, "Changing ID is disabled!");
  b.set("disable-unlock-pin", "Y");
  refused({"--set-unlock-pin", "1234"}, "Unlock PIN is disabled!");
  b.set("register-device", "N");
  refused({"--assign", "--token", "t"}, "Cannot assign an unregistrable device!");
  refused({"--deploy", "--token", "t"}, "Cannot deploy an unregistrable device!");
}

// Wrong usage ends with status 2, where a refused command ends with 1. It is found before any log
// is opened, so log_names_ stays empty.
TEST_F(CommandsTest, SetIdWithThreeArgumentsIsAUsageError) {
  auto r = run({"--set-id", "a", "b"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, CoreMainOutcome{Failed{2}});
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(err_.str().starts_with("veltrano: too many values for --set-id: <id>\n")) << err_.str();
  EXPECT_TRUE(log_names_.empty());
}

TEST_F(CommandsTest, ConfigTextFailureIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "the admin gate needs root";
  install_here();
  // Text that cannot be parsed comes back as an error result, unlike the refusals of the gates,
  // which are ok results holding Failed.
  auto bad = run({"--config", "neither form"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("Failed to parse"), std::string::npos);
  std::vector<std::pair<std::string, std::string>> set;
  auto e = env({"--config", "host=a,key=b"});
  e.services.set_option_with_side_effects = [&](const std::string& k, const std::string& v) { set.emplace_back(k, v); };
  ASSERT_TRUE(run(e).ok());
  // The text names two settings, yet four are set, the key first. A vector is compared because it
  // also shows the order and any repeated call, which a map would hide.
  EXPECT_EQ(set, (std::vector<std::pair<std::string, std::string>>{
                     {"key", "b"}, {"custom-rendezvous-server", "a"}, {"api-server", ""}, {"relay-server", ""}}));
}

TEST_F(CommandsTest, UnlockPinAndPasswordOverIpc) {
  if (geteuid() != 0) GTEST_SKIP() << "the admin gate needs root";
  install_here();
  FakeBackground bg;
  FakeIpcServer server(main_socket(), [&](const Data& d) { return bg.answer(d); });
  // The length limits are 4 and 128, so 3 and 129 characters are the nearest values outside them.
  // Both are refused with a text on stderr while the result stays ok.
  ASSERT_TRUE(run({"--set-unlock-pin", "123"}).ok());
  EXPECT_EQ(err_.str(), "Requires at least 4 characters\n");
  ASSERT_TRUE(run({"--set-unlock-pin", std::string(129, '1')}).ok());
  EXPECT_EQ(err_.str(), "No more than 128 characters\n");
  // The blanks around the PIN are trimmed before it is sent: the check at the end looks for
  // exactly "1234" in the server's messages.
  ASSERT_TRUE(run({"--set-unlock-pin", " 1234 "}).ok());
  EXPECT_EQ(out_.str(), "Done!\n");
  // The capture must begin before the password command, or a log line holding the password would
  // be missed.
  kmr_common::log::ScopedCapture cap;
  ASSERT_TRUE(run({"--password", "s3cret-Pass"}).ok());
  EXPECT_EQ(out_.str(), "Done!\n");
  EXPECT_FALSE(cap.contains("s3cret-Pass"));
  ASSERT_TRUE(server.wait_for(2));
  bool saw_pin = false;
  for (const auto& d : server.received()) {
    // Reads of unlock-pin carry no value and so never equal "1234"; the flag is kept once set, so
    // a later read cannot clear it.
    if (auto* c = std::get_if<data::Config>(&d); c && c->name == "unlock-pin") saw_pin = saw_pin || c->value == "1234";
  }
  EXPECT_TRUE(saw_pin);
}

// The default services post --assign through the HTTP layer itself.
TEST_F(CommandsTest, AssignPostsToTheApiServerThroughTheHttpLayer) {
  if (geteuid() != 0) GTEST_SKIP() << "the admin gate needs root";
  install_here();
  auto web = marivolte::testing::TestHttpServer::start();
  ASSERT_TRUE(web.ok()) << web.error();
  (*web)->respond(marivolte::testing::CannedResponse{200, {}, ""});
  // Points the API address at the local test server, so the real HTTP code runs without leaving
  // this machine.
  kmr_common::config::Config::set_option("api-server", (*web)->base_url());
  ASSERT_TRUE(run({"--assign", "--token", "t0k", "--note", "x"}).ok());
  EXPECT_EQ(out_.str(), "Done!\n");
  const auto seen = (*web)->requests();
  // Exactly one request is expected: a repeated post would fail here, and the lines below may then
  // use seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/devices/cli");
  bool bearer = false;
  for (const auto& [name, value] : seen[0].headers) bearer = bearer || (name == "Authorization" && value == "Bearer t0k");
  EXPECT_TRUE(bearer);
  EXPECT_EQ(nlohmann::json::parse(seen[0].body).at("note"), "x");
  (*web)->stop();
}

TEST_F(CommandsTest, AssignBuildsTheBodyFromGivenOptions) {
  if (geteuid() != 0) GTEST_SKIP() << "the admin gate needs root";
  install_here();
  std::string url, body, header;
  auto e = env({"--assign", "--token", "t0k", "--note", "x", "--address_book_tag", "ignored"});
  // Replaces the HTTP post with a recorder, so that the address, body and header can be checked as
  // they were built.
  e.services.post_request_sync = [&](const std::string& u, const std::string& b, const std::string& h) {
    url = u, body = b, header = h;
    return kmr_common::Result<std::string>(std::string());
  };
  kmr_common::config::Config::set_option("custom-rendezvous-server", "10.1.2.3");
  ASSERT_TRUE(run(e).ok());
  EXPECT_EQ(out_.str(), "Done!\n");
  EXPECT_EQ(url, "http://10.1.2.3:21114/api/devices/cli");
  EXPECT_EQ(header, "Authorization: Bearer t0k");
  auto j = nlohmann::json::parse(body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The body has id and uuid besides the given note. The tag is left out because no address book
  // is named. The keys come in sorted order, as nlohmann::json keeps its objects sorted by
  // default.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "note", "uuid"}));
  // A tag alone does not count as one of the required options, so the command prints the list of
  // those that do.
  ASSERT_TRUE(run({"--assign", "--token", "t", "--address_book_tag", "x"}).ok());
  EXPECT_TRUE(err_.str().starts_with("At least one of the following options is required:\n  --user_name\n"));
  // --token stands last with nothing after it, which is treated the same as leaving it out.
  ASSERT_TRUE(run({"--assign", "--note", "x", "--token"}).ok());
  EXPECT_EQ(err_.str(), "--token is required!\n");
}

TEST_F(CommandsTest, DeployStatusesAndIdChecks) {
  if (geteuid() != 0) GTEST_SKIP() << "the admin gate needs root";
  install_here();
  // Pairs a result of the deploy service with the exit status and text it must give. No status
  // means success, and the text is then expected on stdout.
  struct Case { DeployOutcome outcome; std::optional<int> status; const char* printed; };
  for (const Case& c : {Case{{DeployResult::kDeployed, ""}, std::nullopt, "Device deployed.\n"},
                        Case{{DeployResult::kNotEnabled, ""}, 3, "Server does not require deployment.\n"},
                        Case{{DeployResult::kInvalidInput, ""}, 5, "Invalid input.\n"},
                        Case{{DeployResult::kIdTaken, "abc"}, 6, "Id `abc` is already used by another machine on the server.\n"},
                        Case{{DeployResult::kOther, "boom"}, 1, "boom\n"}}) {
    // Cleared in each round so that the status compared below was set by this run and not left
    // over from the case before.
    exit_status_.reset();
    // Starts as a text no case passes, so finding nullopt afterwards proves that the service was
    // called, and called without an ID.
    std::optional<std::string> seen_id = "unset";
    auto e = env({"--deploy", "--token", "t", "--id"});
    e.services.deploy_device = [&](const std::string&, const std::optional<std::string>& id) {
      seen_id = id;
      return c.outcome;
    };
    ASSERT_TRUE(run(e).ok());
    // Only the success is printed on stdout; every failure on stderr.
    EXPECT_EQ((c.status ? err_ : out_).str(), c.printed);
    EXPECT_EQ((c.status ? out_ : err_).str(), "");
    EXPECT_EQ(exit_status_, c.status);
    EXPECT_EQ(seen_id, std::nullopt);  // "--id" last: no ID
  }
  bool called = false;
  // A word that begins like an option is not accepted as the ID. The command ends with status 5,
  // as for invalid input, before the service is called.
  auto flag = env({"--deploy", "--token", "t", "--id", "--evil"});
  flag.services.deploy_device = [&](const std::string&, const std::optional<std::string>&) {
    called = true;
    return DeployOutcome{DeployResult::kDeployed, ""};
  };
  ASSERT_TRUE(run(flag).ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(exit_status_, 5);
}

TEST_F(CommandsTest, UpdateRefusesUnverifiedImagesAndBadForms) {
  auto legacy = run({"--update", "/tmp/x.dmg"});
  ASSERT_FALSE(legacy.ok());
  EXPECT_NE(err_.str().find("Warning: legacy offline update: signed metadata not found"), std::string::npos);
  EXPECT_EQ(out_.str(), "");
  // --signature has no value here, so the form is incomplete and the usage text is the error.
  auto five = run({"--update", "a.dmg", "--metadata", "m", "--signature"});
  ASSERT_FALSE(five.ok());
  EXPECT_TRUE(five.error().starts_with("Usage: --update"));
  const fs::path md = home_ / "m.json", sig = home_ / "m.sig";
  // The release id without its v must equal the version; 1.2.4 against 1.2.3 gives the mismatch
  // expected below.
  std::ofstream(md) << R"({"version":"1.2.3","release_id":"v1.2.4"})";
  std::ofstream(sig) << "sig";
  auto e = env({"--update", (home_ / "a.dmg").string(), "--metadata", md.string(), "--signature", sig.string()});
  e.services.main_bundle_identifier = [] { return std::optional<std::string>("com.dovrent.veltrano"); };
  auto mismatch = run(e);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "offline update metadata version and release id mismatch");
  // The same mismatching files, but no bundle identifier: the other error shows that the
  // identifier is checked before the versions are compared.
  auto e2 = env({"--update", (home_ / "a.dmg").string(), "--metadata", md.string(), "--signature", sig.string()});
  auto no_bundle = run(e2);
  ASSERT_FALSE(no_bundle.ok());
  EXPECT_EQ(no_bundle.error(), "client bundle identifier is missing");
  // This environment has no bundle identifier either, yet the error names the sidecar, so the
  // sidecar files are inspected first of all.
  auto e3 = env({"--update", "a.dmg", "--metadata", (home_ / "nope").string(), "--signature", sig.string()});
  auto missing = run(e3);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("failed to inspect update sidecar "));
}

// Follows an accepted update through its steps: the metadata and signature are read, the verifier
// returns the signed name, size and digest, the name is compared with the image's file name, and
// size and digest go on to the image check.
TEST_F(CommandsTest, VerifiedUpdatePassesTheSignedArtifactOn) {
  const fs::path md = home_ / "m.json", sig = home_ / "m.sig";
  std::ofstream(md) << R"({"version":"1.2.3","release_id":"v1.2.3","extra":1})";
  std::ofstream(sig) << "sig";
  const std::string image = (home_ / "Veltrano-1.2.3.dmg").string();
  std::string package;
  std::string checked;
  auto make = [&](std::string artifact_name) {
    auto e = env({"--update", image, "--metadata", md.string(), "--signature", sig.string()});
    e.services.main_bundle_identifier = [] { return std::optional<std::string>("com.dovrent.veltrano"); };
    // artifact_name is captured by copy because it is a parameter of make() and is gone by the
    // time the service is called. The strings captured by reference belong to the test and outlive
    // every run.
    e.services.verify_update_metadata = [&, artifact_name](const std::vector<uint8_t>&, const std::vector<uint8_t>& s,
                                                           const std::string& v, const std::string& rid,
                                                           const std::string& pkg) -> kmr_common::Result<SignedArtifact> {
      package = pkg;
      EXPECT_EQ(std::string(s.begin(), s.end()), "sig");
      EXPECT_EQ(v, "1.2.3");
      EXPECT_EQ(rid, "v1.2.3");
      return SignedArtifact{artifact_name, 42, "ab"};
    };
    e.services.verify_update_dmg = [&](const std::string& p, uint64_t size, const std::string& sha) {
      checked = p + "|" + std::to_string(size) + "|" + sha;
      return kmr_common::Status();
    };
    return e;
  };
  // The application name of this test is not "Veltrano": the bundle id is the package id.
  auto e = make("Veltrano-1.2.3.dmg");
  ASSERT_TRUE(run(e).ok());
  EXPECT_EQ(package, "com.dovrent.veltrano");
  EXPECT_EQ(checked, image + "|42|ab");
  EXPECT_EQ(out_.str(), "Updating from DMG verified by signed metadata: " + image + "\nVerified update process started\n");
  // Emptied so that, after the refusal of the wrong name, a text still empty proves that the image
  // check was never reached.
  checked.clear();
  auto other = make("Other.dmg");
  auto r = run(other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "local update file name does not match signed metadata");
  EXPECT_TRUE(checked.empty());
  // Both version entries hold the same value, so it is the repeated key itself that makes the
  // document invalid.
  std::ofstream(md) << R"({"version":"1.2.3","version":"1.2.3","release_id":"v1.2.3"})";
  auto dup = make("Veltrano-1.2.3.dmg");
  auto r2 = run(dup);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().starts_with("invalid update metadata JSON")) << r2.error();
}

// Nothing unsigned and nothing older: `--update` alone has no digest to
// check and runs nothing; a correctly signed release not newer than this
// build is refused naming both versions, before the image is touched.
TEST_F(CommandsTest, UpdateRefusesUnsignedBundlesAndSignedDowngrades) {
  auto alone = env({"--update"});
  alone.services.relaunch_after_update_check = default_services().relaunch_after_update_check;
  auto r = run(alone);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "an update without a verified SHA-256 digest is refused");
  EXPECT_EQ(out_.str(), "Starting update process...\n");
  // One version below the running 1.0.0 and one equal to it: installing the same version again is
  // refused as well.
  for (const std::string version : {"0.9.0", "1.0.0"}) {
    const fs::path md = home_ / "m.json", sig = home_ / "m.sig";
    std::ofstream(md) << R"({"version":")" + version + R"(","release_id":"v)" + version + R"("})";
    std::ofstream(sig) << "sig";
    const std::string image = (home_ / ("Veltrano-" + version + ".dmg")).string();
    auto e = env({"--update", image, "--metadata", md.string(), "--signature", sig.string()});
    e.services.main_bundle_identifier = [] { return std::optional<std::string>("com.dovrent.veltrano"); };
    // Accepts the metadata and returns a matching file name, which leaves the version comparison
    // as the only reason to refuse.
    e.services.verify_update_metadata = [&](const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::string&,
                                            const std::string&, const std::string&) -> kmr_common::Result<SignedArtifact> {
      return SignedArtifact{"Veltrano-" + version + ".dmg", 42, "ab"};
    };
    bool installed = false;
    e.services.verify_update_dmg = [&](const std::string&, uint64_t, const std::string&) {
      installed = true;
      return kmr_common::Status();
    };
    auto d = run(e);
    ASSERT_FALSE(d.ok()) << version;
    EXPECT_EQ(d.error(), "update version " + version + " is not newer than the running version 1.0.0");
    EXPECT_FALSE(installed) << version;
  }
}

// File times decide about an import: the source has to be older than the executable and newer than
// the current settings file, and a missing file counts as older.
TEST_F(CommandsTest, ImportConfigWritesAnOlderSourceOverAMissingFile) {
  using kmr_common::config::Config;
  using kmr_common::config::Config2;
  const fs::path dir = home_ / "import";
  fs::create_directories(dir);
  Config c;
  c.id = "123456789";
  c.key_pair = kmr_common::config::KeyPair::generate();
  c.salt = "salt";
  auto text = Config::write_toml(c);
  ASSERT_TRUE(text.ok());
  std::ofstream(dir / "Veltrano.toml") << *text;
  // The second settings file is looked for beside the first. An empty one is enough for Config2's
  // file to be created too.
  std::ofstream(dir / "Veltrano2.toml") << "";
  // Older than the executable, newer than the (missing) current file.
  const auto when = fs::last_write_time("/proc/self/exe") - std::chrono::hours(1);
  // Without this the file just written would be newer than the executable and would be skipped, as
  // the end of the test shows.
  fs::last_write_time(dir / "Veltrano.toml", when);
  ASSERT_TRUE(import_config(dir / "Veltrano.toml").ok());
  ASSERT_TRUE(fs::exists(Config::file()));
  EXPECT_TRUE(fs::exists(Config2::file()));
  std::ifstream in(Config::file());
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("123456789"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(Config::file().c_str(), &st), 0);
  // The mask keeps only the permission bits of st_mode, without the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Config::file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the settings folder the import made
  // A source newer than the executable is not imported.
  fs::remove(Config::file());
  // The target was removed first, so its absence afterwards proves the skip. The call itself still
  // succeeds: skipping a source is not an error.
  fs::last_write_time(dir / "Veltrano.toml", fs::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(import_config(dir / "Veltrano.toml").ok());
  EXPECT_FALSE(fs::exists(Config::file()));
}

// One leading v is dropped; then exactly three decimal parts must follow, each at most 65535. So
// vv1.2.3 fails on its second v and 1.2.65536 on its last part. 0.0.0 has the right form but is
// refused with a text of its own.
TEST(ReleaseVersion, Forms) {
  EXPECT_EQ(*parse_release_version("v1.2.3"), "1.2.3");
  EXPECT_EQ(*parse_release_version("65535.0.1"), "65535.0.1");
  for (const char* bad : {"1.2", "1.2.3.4", "1.a.3", "1.2.65536", "v", "1..3", "vv1.2.3"}) {
    auto r = parse_release_version(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("Release id is not a stable display version: ") + bad);
  }
  EXPECT_EQ(parse_release_version("0.0.0").error(), "Release id has invalid display version: 0.0.0");
}

TEST_F(CommandsTest, ImportConfigReportsAnEmptySourceAndRemoveDeletes) {
  const fs::path src = home_ / "import" / "Veltrano.toml";
  fs::create_directories(src.parent_path());
  std::ofstream(home_ / "import" / "Veltrano2.toml") << "";
  // The source file does not exist yet, only its folder and the second file do. The error has to
  // name the path that could not be used.
  auto r = run({"--import-config", src.string()});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(src.string()), std::string::npos);
  std::ofstream(src) << "id = \"\"\n";
  auto empty = run({"--import-config", src.string()});
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().find("Empty source config"), std::string::npos);
  const fs::path victim = home_ / "victim";
  std::ofstream(victim) << "x";
  auto rm = run({"--remove", victim.string()});
  ASSERT_TRUE(rm.ok());
  EXPECT_FALSE(fs::exists(victim));
  // Only the form with one path is the remove command. With two, the arguments fall through to the
  // normal start, and the outcome is a LaunchList.
  auto rm2 = run({"--remove", "a", "b"});
  ASSERT_TRUE(rm2.ok());
  EXPECT_TRUE(std::holds_alternative<LaunchList>(*rm2));
}

}  // namespace
}  // namespace marivolte::core_main

namespace marivolte::core_main {
namespace {

// The default services verify with the built-in release key only: a document
// signed by anyone else, however well formed, installs nothing.
TEST_F(CommandsTest, OfflineUpdateTrustsOnlyTheBuiltInKey) {
  const fs::path md = home_ / "m.json", sig = home_ / "m.sig", link = home_ / "link.sig";
  std::ofstream(md) << R"({"version":"1.2.3","release_id":"v1.2.3"})";
  // 86 characters and two padding signs are 88 characters of base64, which decode to 64 bytes, the
  // length of an ed25519 signature. The document is thus well formed, and the refusal is due to
  // its key id.
  std::ofstream(sig) << R"({"schema_version":1,"algorithm":"ed25519","key_id":"someone-2026","signature":")"
                     << std::string(86, 'A') << "==\"}";
  // The link leads to the same signature file that was read without complaint above, so only its
  // being a link can cause the second refusal.
  fs::create_symlink(sig, link);
  const std::string image = (home_ / "veltrano-1.2.3.dmg").string();
  auto e = env({"--update", image, "--metadata", md.string(), "--signature", sig.string()});
  e.services.main_bundle_identifier = [] { return std::optional<std::string>("com.dovrent.veltrano"); };
  auto r = run(e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unsupported update signature key");
  auto linked = env({"--update", image, "--metadata", md.string(), "--signature", link.string()});
  linked.services.main_bundle_identifier = e.services.main_bundle_identifier;
  auto l = run(linked);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), "update sidecar is not a regular file: " + link.string());
}

}  // namespace
}  // namespace marivolte::core_main
