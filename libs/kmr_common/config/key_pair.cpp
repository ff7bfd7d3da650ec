// The device key pair: its validity rule, lazy creation and the process-wide cache.
#include <sodium.h>

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};

void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
}

// Runs on the key-pair worker: store a freshly made pair unless the record got
// a valid pair meanwhile (a sync may have installed the device's real one).
void store_generated(const KeyPair& fresh) {
  auto& r = detail::config_record();
  KeyPair kept;
  {
    auto w = detail::write_lock(r);
    if (!r.rec.key_pair.is_valid()) {
      r.rec.key_pair = fresh;
      Config::store(r.rec);
      return;
    }
    kept = r.rec.key_pair;
  }
  if (kept == fresh) return;
  auto& cache = detail::key_pair_cache();
  std::lock_guard g(cache.mu);
  if (cache.pair && *cache.pair == fresh) {
    // The record's pair from now on, also when the file lacks it (a failed
    // store): forgetting the cache would make a new pair on every call.
    cache.pair = kept;
    KMR_LOG_INFO(logger, "key pair cache invalidated");
  }
}

// The record's valid pair when the record is loaded and its lock is free.
// Only tried: get_key_pair may run inside a store under the record's write
// lock (sealing without a machine id), and must not initialise the record.
std::optional<KeyPair> pair_in_memory() {
  auto& r = detail::config_record();
  std::shared_lock l(r.mu, std::try_to_lock);
  if (!l.owns_lock() || !r.loaded || !r.rec.key_pair.is_valid()) return std::nullopt;
  return r.rec.key_pair;
}

}  // namespace

KeyPair& KeyPair::operator=(const KeyPair& o) {
  if (this != &o) {
    wipe(secret_key);
    secret_key = o.secret_key;
    public_key = o.public_key;
  }
  return *this;
}

KeyPair& KeyPair::operator=(KeyPair&& o) noexcept {
  if (this != &o) {
    wipe(secret_key);
    secret_key = std::move(o.secret_key);
    public_key = std::move(o.public_key);
    o.secret_key.clear();
  }
  return *this;
}

KeyPair::~KeyPair() { wipe(secret_key); }

bool KeyPair::is_valid() const {
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return false;
  }
  detail::init_sodium();
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_key.data());
  bool ok = sodium_memcmp(pk.data(), public_key.data(), pk.size()) == 0 &&
            sodium_memcmp(sk.data(), secret_key.data(), sk.size()) == 0;
  sodium_memzero(sk.data(), sk.size());
  return ok;
}

KeyPair KeyPair::generate() {
  detail::init_sodium();
  KeyPair p(std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES), std::vector<uint8_t>(crypto_sign_PUBLICKEYBYTES));
  crypto_sign_keypair(p.public_key.data(), p.secret_key.data());
  return p;
}

KeyPair Config::get_key_pair() {
  auto& cache = detail::key_pair_cache();
  {
    std::lock_guard g(cache.mu);
    if (cache.pair) return *cache.pair;
  }
  // Taken before the cache's lock: the record's lock comes first.
  std::optional<KeyPair> in_memory = pair_in_memory();
  std::lock_guard g(cache.mu);
  if (cache.pair) return *cache.pair;
  // The file first: another process may have stored a pair.
  Config on_file = load();
  if (on_file.key_pair.is_valid()) {
    cache.pair = on_file.key_pair;
    return *cache.pair;
  }
  if (in_memory) {
    cache.pair = std::move(in_memory);
    return *cache.pair;
  }
  KMR_LOG_INFO(logger, "Generated new keypair for id: {}", on_file.id);
  KeyPair fresh = KeyPair::generate();
  cache.pair = fresh;
  // Stored on the worker: the caller may hold locks that the store needs.
  detail::key_pair_worker().post([fresh] { store_generated(fresh); });
  return fresh;
}

std::optional<std::vector<uint8_t>> Config::get_cached_public_key() {
  auto& cache = detail::key_pair_cache();
  std::lock_guard g(cache.mu);
  if (!cache.pair) return std::nullopt;
  return cache.pair->public_key;
}

std::optional<KeyPair> Config::get_legacy_key_pair() {
  auto& cache = detail::key_pair_cache();
  std::lock_guard g(cache.mu);
  if (cache.pair) return *cache.pair;
  Config on_file = load();
  if (!on_file.key_pair.is_valid()) return std::nullopt;
  cache.pair = on_file.key_pair;
  return cache.pair;
}

}  // namespace kmr_common::config
