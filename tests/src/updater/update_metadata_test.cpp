// The signed update metadata, read as a hostile update server or a tampered
// download would present it: a signer with its own key signs documents that
// each case then bends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/signed_text.hpp"
#include "updater/update_metadata.hpp"

namespace marivolte::updater {
namespace {

using nlohmann::ordered_json;

// Copies exactly s.size() bytes through the iterator pair, so text that isn't valid UTF-8, such as
// the "\xff\xfe" case further down, reaches the verifier unchanged.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Holds an Ed25519 key pair generated afresh for each instance, together with the id it is
// published under. Two signers therefore differ in their keys even when their key_id is set to the
// same text, which the "wrong key" case relies on.
struct Signer {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  std::string key_id = "testsigner-2026";
  Signer() {
    // sodium_init returns 0 on the first call, 1 when the library is already initialised and -1 on
    // failure, so every later Signer in the process sees 1 and must still pass.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  ~Signer() { sodium_memzero(sk.data(), sk.size()); }
  // The signed message is the context followed directly by the metadata bytes, with no separator
  // added here. Passing another context gives a signature that is sound in itself but doesn't fit
  // the message the verifier rebuilds.
  std::vector<uint8_t> raw_sig(std::string_view metadata, std::string_view context = kUpdateSignatureContext) const {
    std::vector<uint8_t> msg = bytes(context);
    msg.insert(msg.end(), metadata.begin(), metadata.end());
    std::vector<uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    return sig;
  }
  // Wraps the signature in the JSON document the verifier expects next to the metadata. Base64 is
  // of the standard, padded kind: 64 signature bytes become 88 characters that end in "==".
  std::string sig_doc(std::string_view metadata) const {
    ordered_json j = {{"schema_version", 1},
                      {"algorithm", "ed25519"},
                      {"key_id", key_id},
                      {"signature", common::base64_encode(raw_sig(metadata), common::Base64Kind::kStandard)}};
    return j.dump();
  }
  // Gives the public half in the form the expectations take. It reads key_id at the time of the
  // call, so a change to the id has to come before it.
  TrustedUpdateKey key() const { return {key_id, "ed25519", pk}; }
};

constexpr std::string_view kFolder = "https://download.veltrano.com/indir/veltrano/v1.2.3/";
// 64 hexadecimal digits, the length of a SHA-256 digest in text. No file with this digest is
// needed, since the verifier is handed just the two documents.
const std::string kSha(64, 'a');

// The URL is built from the same file name as file_name, so an untouched entry agrees with itself
// and a case can break that agreement by changing one of the two.
ordered_json artifact(std::string platform, std::string arch, std::string format, std::string file) {
  return {{"platform", platform}, {"arch", arch},  {"format", format}, {"url", std::string(kFolder) + file},
          {"file_name", file},    {"size", 1234}, {"sha256", kSha}};
}

// The order of the artifacts matters to the cases: entry 0 is for Windows and entry 1 is the macOS
// aarch64 image that the fixture's expectations select. Cases that bend the matching entry address
// it as index 1.
ordered_json good_metadata(const Signer& s) {
  return {{"schema_version", 1},
          {"app", "veltrano"},
          {"package_id", "veltrano"},
          {"version", "1.2.3"},
          {"release_id", "v1.2.3"},
          {"published_at", "2026-12-01T00:00:00Z"},
          {"signature_key_id", s.key_id},
          {"artifacts",
           {artifact("windows", "x86_64", "exe", "veltrano-1.2.3.exe"),
            artifact("macos", "aarch64", "dmg", "veltrano-1.2.3-aarch64.dmg")}}};
}

// The constructor sets expectations that good_metadata meets in full, so a test changes one thing,
// in the document or in expect_, and the error it then sees comes from that change.
class UpdateMetadataTest : public ::testing::Test {
 protected:
  UpdateMetadataTest() {
    keys_.push_back(signer_.key());
    expect_.version = "1.2.3";
    expect_.release_id = "v1.2.3";
    expect_.platform = "macos";
    expect_.arch = "aarch64";
    expect_.format = "dmg";
    expect_.package_id = "veltrano";
    expect_.trusted_keys = keys_;
    expect_.release_folder_url = std::string(kFolder);
  }
  // Signs the document as given, then verifies it.
  kmr_common::Result<VerifiedArtifact> verify(const ordered_json& md) {
    // Dumped once and used for both signing and verifying, because the signature covers the exact
    // bytes. The changed document is thus signed correctly, and a refusal has to come from a check
    // on its content.
    const std::string text = md.dump();
    return verify_update_metadata(bytes(text), bytes(signer_.sig_doc(text)), expect_);
  }
  // Folds success into the text "ok", so a table of cases can compare outcomes as plain strings
  // and a failure prints the real error.
  static std::string error_of(const kmr_common::Result<VerifiedArtifact>& r) { return r.ok() ? "ok" : r.error(); }

  Signer signer_;
  std::vector<TrustedUpdateKey> keys_;
  UpdateExpectations expect_;
};

TEST_F(UpdateMetadataTest, GoodDocumentYieldsTheOneArtifactForThisMachine) {
  auto r = verify(good_metadata(signer_));
  ASSERT_TRUE(r.ok()) << r.error();
  // The whole result is compared, so the digest and the size 1234 have to come from the signed
  // entry as well as the name and the URL.
  EXPECT_EQ(*r, (VerifiedArtifact{"1.2.3", std::string(kFolder) + "veltrano-1.2.3-aarch64.dmg",
                                  "veltrano-1.2.3-aarch64.dmg", kSha, 1234}));
  // The built-in key is not the test key: the same document fails with it.
  expect_.trusted_keys = builtin_update_keys();
  EXPECT_EQ(error_of(verify(good_metadata(signer_))), "unsupported update signature key");
}

// Each case starts from a fresh good document, so its change can't leak into the next one. Since
// verify signs after the change, the signature holds every time and the content checks alone
// decide.
TEST_F(UpdateMetadataTest, SignedDocumentsThatDoNotFitAreRefused) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> bend;
    std::string error;
  };
  // The unusual numbers have a purpose. 4294967297 is 2^32 + 1, which would become the accepted
  // version 1 if it were cut to 32 bits. The ".." name sits in the Windows entry, so entries that
  // don't match this machine must be checked too. Appending entry 1 again gives two equal matches,
  // which is an error and not a choice of the first.
  const Case cases[] = {
      {"schema", [](ordered_json& m) { m["schema_version"] = 2; }, "unsupported update metadata schema version"},
      {"key id", [](ordered_json& m) { m["signature_key_id"] = "other-2026"; },
       "update metadata signature key id mismatch"},
      {"app", [](ordered_json& m) { m["app"] = "Veltrano"; }, "update metadata app mismatch"},
      {"package", [](ordered_json& m) { m["package_id"] = "com.other"; }, "update metadata package id is not allowed"},
      {"version", [](ordered_json& m) { m["version"] = "1.2.4"; }, "update metadata version mismatch"},
      {"release", [](ordered_json& m) { m["release_id"] = "v1.2.4"; }, "update metadata release id mismatch"},
      {"other platform", [](ordered_json& m) { m["artifacts"][1]["platform"] = "linux"; },
       "matching update artifact not found"},
      {"other arch", [](ordered_json& m) { m["artifacts"][1]["arch"] = "x86_64"; },
       "matching update artifact not found"},
      {"twice", [](ordered_json& m) { m["artifacts"].push_back(m["artifacts"][1]); },
       "multiple matching update artifacts found"},
      {"unsafe name elsewhere", [](ordered_json& m) { m["artifacts"][0]["file_name"] = ".."; },
       "invalid update artifact file name"},
      {"slash in name", [](ordered_json& m) { m["artifacts"][1]["file_name"] = "a/b.dmg"; },
       "invalid update artifact file name"},
      {"short sha", [](ordered_json& m) { m["artifacts"][1]["sha256"] = std::string(63, 'a'); },
       "invalid update artifact sha256"},
      {"query", [](ordered_json& m) { m["artifacts"][1]["url"] = m["artifacts"][1]["url"].get<std::string>() + "?x=1"; },
       "update artifact URL must not contain query or fragment"},
      {"outside folder",
       [](ordered_json& m) {
         // Path and file name are the expected ones and just the host differs, so comparing the
         // path alone would let it through.
         m["artifacts"][1]["url"] = "https://evil.example/indir/veltrano/v1.2.3/veltrano-1.2.3-aarch64.dmg";
       },
       "update artifact URL is outside expected release prefix"},
      {"encoded form",
       [](ordered_json& m) {
         // As text this still begins with kFolder, and a URL parser drops the "./" and arrives at
         // the good address. The expected refusal therefore rules out both a plain prefix test on
         // the raw text and a test on the normalised form alone.
         m["artifacts"][1]["url"] = std::string(kFolder) + "./veltrano-1.2.3-aarch64.dmg";
       },
       "update artifact URL is outside expected release prefix"},
      {"relative url", [](ordered_json& m) { m["artifacts"][1]["url"] = "veltrano-1.2.3-aarch64.dmg"; },
       "invalid update artifact URL: "},
      {"missing field", [](ordered_json& m) { m.erase("published_at"); }, "invalid update metadata JSON: "},
      {"negative size", [](ordered_json& m) { m["artifacts"][1]["size"] = -1; }, "invalid update metadata JSON: "},
      {"fraction size", [](ordered_json& m) { m["artifacts"][1]["size"] = 1.5; }, "invalid update metadata JSON: "},
      {"schema too wide", [](ordered_json& m) { m["schema_version"] = 4294967297ull; },
       "invalid update metadata JSON: "},
      {"not an object", [](ordered_json& m) { m = ordered_json::array({1}); }, "invalid update metadata JSON: "},
  };
  for (const Case& c : cases) {
    ordered_json md = good_metadata(signer_);
    c.bend(md);
    // Compared by prefix because texts ending in ": " are followed by details from the parser. The
    // streamed part is evaluated only on failure, so the second verify costs nothing in a passing
    // run.
    EXPECT_TRUE(error_of(verify(md)).starts_with(c.error)) << c.name << ": " << error_of(verify(md));
  }
}

TEST_F(UpdateMetadataTest, WithoutAFolderTheUrlMustBeHttpsWithoutCredentials) {
  // With no folder to compare against, the checks left for the URL are its scheme, the absence of
  // credentials and its last path segment.
  expect_.release_folder_url.reset();
  // Credentials count when either half is present: "u@" has a user and no password, ":p@" a
  // password and no user. The URL with a trailing slash has an empty last segment, so it doesn't
  // match the file name even though the name appears in it.
  const std::pair<std::string, std::string> cases[] = {
      {"https://cdn.example/a/veltrano-1.2.3-aarch64.dmg", "ok"},
      {"http://cdn.example/a/veltrano-1.2.3-aarch64.dmg",
       "signed update artifact URL must be an HTTPS URL without credentials"},
      {"https://u@cdn.example/veltrano-1.2.3-aarch64.dmg",
       "signed update artifact URL must be an HTTPS URL without credentials"},
      {"https://:p@cdn.example/veltrano-1.2.3-aarch64.dmg",
       "signed update artifact URL must be an HTTPS URL without credentials"},
      {"https://cdn.example/veltrano-1.2.3-aarch64.dmg/", "update artifact URL basename mismatch"},
      {"https://cdn.example/other.dmg", "update artifact URL basename mismatch"},
  };
  for (const auto& [url, error] : cases) {
    ordered_json md = good_metadata(signer_);
    md["artifacts"][1]["url"] = url;
    EXPECT_EQ(error_of(verify(md)), error) << url;
  }
}

TEST_F(UpdateMetadataTest, TamperedOrForeignSignaturesAreRefusedBeforeTheMetadataIsRead) {
  const std::string text = good_metadata(signer_).dump();
  const std::string good_b64 = common::base64_encode(signer_.raw_sig(text), common::Base64Kind::kStandard);
  // An empty key_id stands for the signer's own id. The defaults give a correct document, so each
  // case names just the argument it wants wrong.
  auto doc = [&](std::string b64, std::string key_id = "", std::string alg = "ed25519", int schema = 1) {
    return ordered_json{{"schema_version", schema},
                        {"algorithm", alg},
                        {"key_id", key_id.empty() ? signer_.key_id : key_id},
                        {"signature", b64}}
        .dump();
  };
  std::vector<uint8_t> high_bits = signer_.raw_sig(text);
  // Byte 63 is the highest byte of the little-endian scalar S in an Ed25519 signature. S lies
  // below the group order, a little over 2^252, so the top three bits of a genuine signature are
  // zero and setting 0x80 makes the encoding invalid.
  high_bits[63] |= 0x80;
  // Signed with the right key over the right metadata, so the context is the one thing that
  // differs. Without the context in the message, this signature would verify.
  const std::vector<uint8_t> wrong_ctx = signer_.raw_sig(text, "another-context-of-29-bytes!\n");
  Signer stranger;
  // With the id found among the expected keys, the refusal must come from the signature check and
  // not from the key lookup that the "unknown key id" case covers.
  stranger.key_id = signer_.key_id;  // claims the trusted id with its own key
  struct Case {
    std::string name, metadata, signature, error;
  };
  // The error texts show how far each document gets: the shape of the signature document first,
  // then the length and bytes of the signature, then the match with the metadata. The added space
  // leaves the JSON value unchanged but not the signed bytes. Cutting two characters from the
  // base64 removes exactly its "==" padding. 63 and 65 bytes lie on either side of the required
  // 64.
  const Case cases[] = {
      {"spaces added", " " + text, doc(good_b64), "invalid update metadata signature"},
      {"byte changed", text.substr(0, text.size() - 2) + " }", doc(good_b64), "invalid update metadata signature"},
      {"other context", text, doc(common::base64_encode(wrong_ctx, common::Base64Kind::kStandard)),
       "invalid update metadata signature"},
      {"wrong key", text, stranger.sig_doc(text), "invalid update metadata signature"},
      {"unknown key id", text, doc(good_b64, "unknown-2026"), "unsupported update signature key"},
      {"algorithm", text, doc(good_b64, "", "ed448"), "unsupported update signature algorithm"},
      {"schema", text, doc(good_b64, "", "ed25519", 2), "unsupported update signature schema version"},
      {"no padding", text, doc(good_b64.substr(0, good_b64.size() - 2)), "invalid update signature"},
      {"line break", text, doc(good_b64.substr(0, 40) + "\n" + good_b64.substr(40)), "invalid update signature"},
      {"surrounding space", text, doc(" " + good_b64), "invalid update signature"},
      {"63 bytes", text,
       doc(common::base64_encode(std::vector<uint8_t>(63, 1), common::Base64Kind::kStandard)),
       "invalid update signature length or encoding"},
      {"65 bytes", text,
       doc(common::base64_encode(std::vector<uint8_t>(65, 1), common::Base64Kind::kStandard)),
       "invalid update signature length or encoding"},
      {"top bits", text, doc(common::base64_encode(high_bits, common::Base64Kind::kStandard)),
       "invalid update signature bytes"},
      {"duplicate key", text,
       R"({"schema_version":1,"algorithm":"ed25519","key_id":"x","key_id":")" + signer_.key_id +
           R"(","signature":")" + good_b64 + "\"}",
       "invalid update signature JSON: "},
      {"trailing text", text, doc(good_b64) + "x", "invalid update signature JSON: "},
      {"deep nesting", text, std::string(100000, '[') + std::string(100000, ']'), "invalid update signature JSON: "},
      {"not json", text, "\xff\xfe", "invalid update signature JSON: "},
      // Not verified: the signature covers bytes the parser never saw.
      {"signed junk", "{not json", signer_.sig_doc("{not json"), "invalid update metadata JSON: "},
  };
  for (const Case& c : cases) {
    auto r = verify_update_metadata(bytes(c.metadata), bytes(c.signature), expect_);
    EXPECT_TRUE(error_of(r).starts_with(c.error)) << c.name << ": " << error_of(r);
  }
}

TEST_F(UpdateMetadataTest, DuplicateKeysInsideAnArtifactAreRefused) {
  std::string text = good_metadata(signer_).dump();
  const std::string from = "\"format\":\"dmg\"";
  // Edited as text because a JSON object built through the library keeps one value per key. The
  // compact dump has no space after the colon, so the search text is found, in the dmg entry,
  // which then reads "format":"dmg","format":"exe".
  text.replace(text.find(from), from.size(), from + ",\"format\":\"exe\"");
  // Signed after the edit, so the signature fits and the duplicate key is what gets refused, at
  // the parsing stage.
  auto r = verify_update_metadata(bytes(text), bytes(signer_.sig_doc(text)), expect_);
  EXPECT_TRUE(error_of(r).starts_with("invalid update metadata JSON: ")) << error_of(r);
}

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/update_sidecar_XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, which is why tmpl is a
    // writable array and is read after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary that closes at the end of its statement, so the file has its full
  // size on disk before the path is returned.
  std::filesystem::path write(const std::string& name, size_t size) {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(size, 'x');
    return dir_ / name;
  }
  std::filesystem::path dir_;
};

TEST_F(SidecarTest, OnlyBoundedRegularFilesAreRead) {
  // Exactly the limit is still accepted; one byte more, in "big" below, is not.
  const auto exact = write("exact", kMaxUpdateSidecarBytes);
  auto r = read_update_sidecar(exact);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), kMaxUpdateSidecarBytes);

  const auto big = write("big", kMaxUpdateSidecarBytes + 1);
  // The link points at the file that has just been read successfully, so its refusal is due to
  // being a link and not to its target.
  std::filesystem::create_symlink(exact, dir_ / "link");
  std::filesystem::create_directory(dir_ / "dir");
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {big, "update sidecar exceeds maximum size: " + big.string()},
      {dir_ / "link", "update sidecar is not a regular file: " + (dir_ / "link").string()},
      {dir_ / "dir", "update sidecar is not a regular file: " + (dir_ / "dir").string()},
      {dir_ / "missing", "failed to inspect update sidecar " + (dir_ / "missing").string()},
  };
  for (const auto& [path, error] : refused) {
    auto e = read_update_sidecar(path);
    ASSERT_FALSE(e.ok()) << path;
    EXPECT_TRUE(e.error().starts_with(error)) << e.error();
  }
}

// Checks the digest comparison together with the file position: a comparison that reads the file
// leaves it at the start for the next reader, while a digest that is malformed leaves it where it
// was.
TEST_F(SidecarTest, FileDigestComparesNormalisedTextsAndRewinds) {
  const auto path = write("image", 10000);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // sha256 of 10000 'x' bytes.
  uint8_t d[32];
  const std::string content(10000, 'x');
  crypto_hash_sha256(d, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  // 32 bytes give 64 digits, and sodium_bin2hex adds a terminating zero, hence 65. The digits are
  // lower case, which the comparison with actual depends on.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Upper case and surrounding white space must not matter, so this is the correct digest in an
  // unusual spelling.
  EXPECT_TRUE(std::holds_alternative<Sha256Match>(file_sha256(fd, "  " + upper + "\n")));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  auto mismatch = file_sha256(fd, std::string(64, 'B'));
  ASSERT_TRUE(std::holds_alternative<Sha256Mismatch>(mismatch));
  // The expected value is reported in its normalised form, so 64 times 'B' comes back as 64 times
  // 'b'.
  EXPECT_EQ(std::get<Sha256Mismatch>(mismatch).expected, std::string(64, 'b'));
  EXPECT_EQ(std::get<Sha256Mismatch>(mismatch).actual, hex);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  // Moved off the start on purpose: at position 0, a call that rewinds could not be told from one
  // that doesn't touch the file.
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  for (const char* bad : {"", "abc", "zz"}) {
    EXPECT_TRUE(std::holds_alternative<Sha256Malformed>(file_sha256(fd, bad))) << bad;
  }
  // One digit short of 64, all of them valid hexadecimal, so the length alone must make it
  // malformed.
  EXPECT_TRUE(std::holds_alternative<Sha256Malformed>(file_sha256(fd, std::string(63, 'a'))));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5) << "a malformed digest leaves the file alone";
  ::close(fd);
}

}  // namespace
}  // namespace marivolte::updater
