#include "updater/update_metadata.hpp"

#include <boost/url/parse.hpp>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/json_strict.hpp"
#include "common/signed_text.hpp"

namespace marivolte::updater {

using kmr_common::make_error;
using kmr_common::Result;
using nlohmann::json;

namespace {

// The public half of the release signing key; the private half never lives
// in this tree.
constexpr TrustedUpdateKey kBuiltinKeys[] = {
    {"veltranoup-2026", "ed25519",
     {0x6e, 0x3a, 0x9c, 0x68, 0x7a, 0xa2, 0x28, 0xa8, 0x5b, 0x3a, 0xdc, 0x8c, 0x43, 0xd3, 0xd0, 0xfe,
      0xc7, 0x40, 0x9e, 0x1a, 0x8e, 0x23, 0x50, 0xb5, 0x02, 0x25, 0x18, 0xf6, 0x5f, 0x39, 0x7a, 0x04}},
};
static_assert(std::string_view("veltranoup-2026").size() == 15);

// Reading a record: every named key required, other keys ignored.
struct Reader {
  const json& obj;
  std::string error;

  const json* field(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (error.empty()) error = std::string("missing field `") + key + "`";
      return nullptr;
    }
    return &*it;
  }
  std::string text(const char* key) {
    const json* v = field(key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      if (error.empty()) error = std::string("invalid type for `") + key + "`, expected a string";
      return {};
    }
    return v->get<std::string>();
  }
  uint64_t number(const char* key, uint64_t max) {
    const json* v = field(key);
    if (v == nullptr) return 0;
    if (!v->is_number_unsigned() || v->get<uint64_t>() > max) {
      if (error.empty()) error = std::string("invalid value for `") + key + "`, expected an unsigned integer";
      return 0;
    }
    return v->get<uint64_t>();
  }
};

Result<json> parse_object(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  KMR_TRY_ASSIGN(json j, common::parse_strict_value(text));
  if (!j.is_object()) return make_error("expected a JSON object");
  return j;
}

struct Signature {
  uint64_t schema_version = 0;
  std::string algorithm, key_id, signature;
};

struct Artifact {
  std::string platform, arch, format, url, file_name, sha256;
  uint64_t size = 0;
};

struct Metadata {
  uint64_t schema_version = 0;
  std::string app, package_id, version, release_id, signature_key_id;
  std::vector<Artifact> artifacts;
};

Result<Signature> read_signature(std::span<const uint8_t> bytes) {
  KMR_TRY_ASSIGN(json j, parse_object(bytes));
  Reader r{j, {}};
  Signature s;
  s.schema_version = r.number("schema_version", std::numeric_limits<uint32_t>::max());
  s.algorithm = r.text("algorithm");
  s.key_id = r.text("key_id");
  s.signature = r.text("signature");
  if (!r.error.empty()) return make_error(r.error);
  return s;
}

Result<Metadata> read_metadata(std::span<const uint8_t> bytes) {
  KMR_TRY_ASSIGN(json j, parse_object(bytes));
  Reader r{j, {}};
  Metadata m;
  m.schema_version = r.number("schema_version", std::numeric_limits<uint32_t>::max());
  m.app = r.text("app");
  m.package_id = r.text("package_id");
  m.version = r.text("version");
  m.release_id = r.text("release_id");
  (void)r.text("published_at");
  m.signature_key_id = r.text("signature_key_id");
  const json* list = r.field("artifacts");
  if (list != nullptr && !list->is_array() && r.error.empty()) r.error = "invalid type for `artifacts`, expected an array";
  if (!r.error.empty()) return make_error(r.error);
  for (const json& item : *list) {
    if (!item.is_object()) return make_error("invalid type for an artifact, expected an object");
    Reader a{item, {}};
    Artifact art;
    art.platform = a.text("platform");
    art.arch = a.text("arch");
    art.format = a.text("format");
    art.url = a.text("url");
    art.file_name = a.text("file_name");
    art.size = a.number("size", std::numeric_limits<uint64_t>::max());
    art.sha256 = a.text("sha256");
    if (!a.error.empty()) return make_error(a.error);
    m.artifacts.push_back(std::move(art));
  }
  return m;
}

bool safe_file_name(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  for (unsigned char c : n) {
    if (!(std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') || c >= 0x80) return false;
  }
  return true;
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s) {
    if (std::isxdigit(c) == 0) return false;
  }
  return true;
}

Result<void> sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) return make_error("the cryptographic library failed to initialise");
  return {};
}

Result<void> check_artifact_url(const Artifact& a, const UpdateExpectations& expect) {
  auto u = boost::urls::parse_absolute_uri(a.url);
  if (!u) return make_error("invalid update artifact URL: " + u.error().message());
  if (u->has_query() || u->has_fragment()) return make_error("update artifact URL must not contain query or fragment");
  if (expect.release_folder_url) {
    if (a.url != *expect.release_folder_url + a.file_name) {
      return make_error("update artifact URL is outside expected release prefix");
    }
  } else if (u->scheme() != "https" || u->encoded_host().empty() || !u->encoded_user().empty() ||
             u->has_password()) {
    return make_error("signed update artifact URL must be an HTTPS URL without credentials");
  }
  const auto segs = u->encoded_segments();
  if (segs.empty()) return make_error("update artifact URL has no basename");
  if (std::string_view(segs.back()) != a.file_name) return make_error("update artifact URL basename mismatch");
  return {};
}

}  // namespace

std::span<const TrustedUpdateKey> builtin_update_keys() { return kBuiltinKeys; }

Result<VerifiedArtifact> verify_update_metadata(std::span<const uint8_t> metadata, std::span<const uint8_t> signature,
                                                const UpdateExpectations& expect) {
  auto sig = read_signature(signature);
  if (!sig) return make_error("invalid update signature JSON: " + sig.error());
  if (sig->schema_version != 1) return make_error("unsupported update signature schema version");
  if (sig->algorithm != "ed25519") return make_error("unsupported update signature algorithm");
  auto raw = common::base64_decode(sig->signature, common::Base64Kind::kStandard);
  if (!raw) return make_error("invalid update signature base64: " + raw.error());
  if (raw->size() != crypto_sign_BYTES ||
      common::base64_encode(*raw, common::Base64Kind::kStandard) != sig->signature) {
    return make_error("invalid update signature length or encoding");
  }
  if (((*raw)[63] & 0xE0) != 0) return make_error("invalid update signature bytes");
  const TrustedUpdateKey* key = nullptr;
  for (const auto& k : expect.trusted_keys) {
    if (k.key_id == sig->key_id && k.algorithm == sig->algorithm) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) return make_error("unsupported update signature key");
  KMR_TRY(sodium_ready());
  std::vector<uint8_t> message(kUpdateSignatureContext.begin(), kUpdateSignatureContext.end());
  message.insert(message.end(), metadata.begin(), metadata.end());
  if (crypto_sign_verify_detached(raw->data(), message.data(), message.size(), key->public_key.data()) != 0) {
    return make_error("invalid update metadata signature");
  }
  // Only signed bytes are parsed from here on.
  auto md = read_metadata(metadata);
  if (!md) return make_error("invalid update metadata JSON: " + md.error());
  if (md->schema_version != 1) return make_error("unsupported update metadata schema version");
  if (md->signature_key_id != sig->key_id) return make_error("update metadata signature key id mismatch");
  if (md->app != "veltrano") return make_error("update metadata app mismatch");
  if (md->package_id != expect.package_id) return make_error("update metadata package id is not allowed");
  if (md->version != expect.version) return make_error("update metadata version mismatch");
  if (md->release_id != expect.release_id) return make_error("update metadata release id mismatch");
  for (const auto& a : md->artifacts) {
    if (!safe_file_name(a.file_name)) return make_error("invalid update artifact file name");
  }
  const Artifact* chosen = nullptr;
  for (const auto& a : md->artifacts) {
    if (a.platform != expect.platform || a.arch != expect.arch || a.format != expect.format) continue;
    if (chosen != nullptr) return make_error("multiple matching update artifacts found");
    chosen = &a;
  }
  if (chosen == nullptr) return make_error("matching update artifact not found");
  if (!hex64(chosen->sha256)) return make_error("invalid update artifact sha256");
  KMR_TRY(check_artifact_url(*chosen, expect));
  return VerifiedArtifact{md->version, chosen->url, chosen->file_name, chosen->sha256, chosen->size};
}

Result<std::vector<uint8_t>> read_update_sidecar(const std::filesystem::path& path) {
  const std::string p = path.string();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return make_error("failed to inspect update sidecar " + p + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return make_error("update sidecar is not a regular file: " + p);
  if (static_cast<uint64_t>(st.st_size) > kMaxUpdateSidecarBytes) {
    return make_error("update sidecar exceeds maximum size: " + p);
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_error("failed to open update sidecar " + p + ": " + std::strerror(errno));
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  // One byte past the limit tells a file that grew after the check.
  while (out.size() <= kMaxUpdateSidecarBytes) {
    const size_t want = std::min<size_t>(sizeof buf, kMaxUpdateSidecarBytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string e = std::strerror(errno);
      ::close(fd);
      return make_error(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  if (out.size() > kMaxUpdateSidecarBytes) return make_error("update sidecar exceeds maximum size: " + p);
  return out;
}

std::optional<std::string> normalise_sha256(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (unsigned char c : text) {
    const auto l = static_cast<char>(std::tolower(c));
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return std::nullopt;
    out += l;
  }
  return out;
}

Sha256Check file_sha256(int fd, std::string_view expected) {
  auto want = normalise_sha256(expected);
  if (!want) return Sha256Malformed{};
  if (!sodium_ready().ok()) return Sha256IoError{"the cryptographic library failed to initialise"};
  auto io_error = [] { return Sha256IoError{std::strerror(errno)}; };
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_error();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Sha256IoError e = io_error();
      if (::lseek(fd, 0, SEEK_SET) < 0) return io_error();
      return e;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf, static_cast<size_t>(n));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_error();
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  if (*want == hex) return Sha256Match{};
  return Sha256Mismatch{*want, hex};
}

}  // namespace marivolte::updater
