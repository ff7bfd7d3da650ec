// A custom build of the program, made as a deployment makes one: the build's
// programs in an install layout (<root>/bin beside <root>/share/veltrano),
// the core library carrying the deployment's own verification key in place
// of the default build's, and the configuration signed with that key's
// secret half as share/veltrano/custom.txt. The folder goes with the object.
#pragma once

#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/custom_client.hpp"
#include "common/signed_text.hpp"
#include "tests/support/program_copies.hpp"

namespace marivolte::e2e {

class CustomBuild {
 public:
  // `programs`: {name in bin/, program of the build}; `payload`: the JSON text signed.
  CustomBuild(const marivolte::testing::ProgramCopies::Programs& programs, const std::string& payload) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Beside the build's files on one file system: the copies are hard links.
    std::string tmpl = (fs::is_directory("/var/tmp", ec) ? "/var/tmp" : "/tmp") + std::string("/veltrano-custom-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "cannot make a folder for the custom build";
      return;
    }
    root_ = tmpl;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
    copies_ = std::make_unique<marivolte::testing::ProgramCopies>(
        programs, marivolte::testing::ProgramCopies::Into{root_ / "bin"});
    if (!copies_->ok()) {
      error_ = copies_->error();
      return;
    }
    if (sodium_init() < 0) {
      error_ = "libsodium does not start";
      return;
    }
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    const std::string key = common::base64_encode(std::vector<uint8_t>(pk.begin(), pk.end()), common::Base64Kind::kStandard);
    if (!put_key(key)) return;
    std::vector<uint8_t> signed_payload(payload.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(signed_payload.data(), &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                sk.data());
    sodium_memzero(sk.data(), sk.size());
    signed_payload.resize(static_cast<size_t>(len));
    fs::create_directories(root_ / "share" / "veltrano", ec);
    std::ofstream(root_ / "share" / "veltrano" / "custom.txt")
        << common::base64_encode(signed_payload, common::Base64Kind::kStandard) << "\n";
    if (!fs::is_regular_file(root_ / "share" / "veltrano" / "custom.txt", ec)) error_ = "cannot write custom.txt";
  }
  ~CustomBuild() {
    copies_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  CustomBuild(const CustomBuild&) = delete;
  CustomBuild& operator=(const CustomBuild&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return (root_ / "bin" / name).string(); }

 private:
  // The core library's copy gets the deployment's key: a file of its own
  // (the copy is a hard link to the build's), put in place by a rename.
  bool put_key(const std::string& key) {
    namespace fs = std::filesystem;
    const std::string old(common::kCustomClientKey);
    if (key.size() != old.size()) return fail("a key of " + std::to_string(key.size()) + " characters");
    const fs::path lib = root_ / "bin" / "libmarivolte.so";
    std::error_code ec;
    if (!fs::is_regular_file(lib, ec)) return fail("no core library among the copies");
    std::ifstream in(lib, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    size_t replaced = 0;
    for (size_t at = bytes.find(old); at != std::string::npos; at = bytes.find(old, at + key.size())) {
      bytes.replace(at, key.size(), key);
      ++replaced;
    }
    if (replaced == 0) return fail(lib.string() + " holds no verification key to replace");
    const fs::path fresh = lib.string() + ".new";
    std::ofstream(fresh, std::ios::binary) << bytes;
    fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
    fs::rename(fresh, lib, ec);
    if (ec) return fail("cannot put " + fresh.string() + " in place: " + ec.message());
    return true;
  }
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::filesystem::path root_;
  std::unique_ptr<marivolte::testing::ProgramCopies> copies_;
  std::string error_;
};

}  // namespace marivolte::e2e
