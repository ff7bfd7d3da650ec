// The trust anchor of the self-update: the signed metadata of a release and
// its detached Ed25519 signature are checked against a built-in public key,
// and the one artifact meant for this machine is picked out of it. Also the
// bounded reader of local metadata and signature files and the streamed
// SHA-256 comparison of a file with an expected digest.
//
// Everything here is a pure function of its inputs (plus libsodium's one-time
// initialisation) and may be called from any thread at the same time. Tests
// verify with their own keys by passing them in UpdateExpectations; the
// trusted key list is never read from settings, since whoever could write a
// setting could then install code.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::updater {

// Metadata and signature documents never exceed this; a bigger one is not ours.
inline constexpr uint64_t kMaxUpdateSidecarBytes = 1048576;
// What the release signer puts in front of the metadata bytes before signing.
inline constexpr std::string_view kUpdateSignatureContext = "veltrano-update-metadata-v01\n";
static_assert(kUpdateSignatureContext.size() == 29);

struct TrustedUpdateKey {
  std::string_view key_id;
  std::string_view algorithm;
  std::array<uint8_t, 32> public_key;
};

// The release signing key of this edition (one entry).
std::span<const TrustedUpdateKey> builtin_update_keys();

struct UpdateExpectations {
  std::string version;
  std::string release_id;
  std::string platform, arch, format;
  std::string package_id;
  std::span<const TrustedUpdateKey> trusted_keys;
  // Ends in "/"; set when the metadata came from the update server.
  std::optional<std::string> release_folder_url;
};

// The one artifact that the signed metadata names for this machine.
struct VerifiedArtifact {
  std::string version;  // from the metadata
  std::string url;
  std::string file_name;
  std::string sha256;  // as the metadata writes it
  uint64_t size = 0;
  bool operator==(const VerifiedArtifact&) const = default;
};

kmr_common::Result<VerifiedArtifact> verify_update_metadata(std::span<const uint8_t> metadata,
                                                            std::span<const uint8_t> signature,
                                                            const UpdateExpectations& expect);

// One local metadata or signature file: a regular file (a link is refused)
// of at most kMaxUpdateSidecarBytes.
kmr_common::Result<std::vector<uint8_t>> read_update_sidecar(const std::filesystem::path& path);

struct Sha256Match {};
struct Sha256Malformed {};
struct Sha256Mismatch {
  std::string expected, actual;  // both lower case
};
struct Sha256IoError {
  std::string text;
};
using Sha256Check = std::variant<Sha256Match, Sha256Malformed, Sha256Mismatch, Sha256IoError>;

// Hashes the open file from its start and leaves its position at the start
// (except after Malformed, which does not touch the file).
Sha256Check file_sha256(int fd, std::string_view expected);

// 64 hexadecimal digits in lower case, or nothing.
std::optional<std::string> normalise_sha256(std::string_view text);

}  // namespace marivolte::updater
