// Process-wide state of kmr_config, shared by its source files only.
//
// Each record is loaded on first use under its write lock and then shared.
// The records and caches are never destroyed (threads may still use them while
// the process exits); the key-pair worker is joined at exit.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/serial_executor.hpp"

namespace kmr_common::config::detail {

template <class T>
struct Record {
  std::shared_mutex mu;
  bool loaded = false;
  T rec;
};

Record<Config>& config_record();
Record<Config2>& config2_record();
// First-use initialisers; called with the record's write lock held.
Config initialise_config();
Config2 initialise_config2();

template <class T>
T initialise();
template <>
inline Config initialise<Config>() { return initialise_config(); }
template <>
inline Config2 initialise<Config2>() { return initialise_config2(); }

// The record under its read lock, loaded first by `load` when needed.
template <class T, class Load>
std::shared_lock<std::shared_mutex> read_lock(Record<T>& r, Load&& load) {
  std::shared_lock l(r.mu);
  if (r.loaded) return l;
  l.unlock();
  {
    std::unique_lock w(r.mu);
    if (!r.loaded) {
      r.rec = load();
      r.loaded = true;
    }
  }
  l.lock();
  return l;
}

// The record under its write lock, loaded first by `load` when needed.
template <class T, class Load>
std::unique_lock<std::shared_mutex> write_lock(Record<T>& r, Load&& load) {
  std::unique_lock w(r.mu);
  if (!r.loaded) {
    r.rec = load();
    r.loaded = true;
  }
  return w;
}

// The same for Config and Config2, with their first-use initialisers.
template <class T>
std::shared_lock<std::shared_mutex> read_lock(Record<T>& r) {
  return read_lock(r, initialise<T>);
}
template <class T>
std::unique_lock<std::shared_mutex> write_lock(Record<T>& r) {
  return write_lock(r, initialise<T>);
}

struct KeyPairCache {
  std::mutex mu;
  std::optional<KeyPair> pair;
};
KeyPairCache& key_pair_cache();

// Runs the stores of freshly made key pairs.
SerialExecutor& key_pair_worker();

// The log gates of Config::store and Config2::store back to "never passed" (tests).
void reset_config_gate();
void reset_config2_gates();

// The gate of "Failed to read peer config ...; skipping save".
LogThrottle& peer_unreadable_gate();

// Config::set_salt with the write lock held; false when the salt was refused
// (a hashed password exists with another salt).
bool set_salt_locked(Config& rec, std::string salt);

// The process-wide values of the local, status, peer and password stores back
// to their start-up state (tests).
void reset_local_stores();

// Ensures libsodium is initialised.
void init_sodium();

// `plain` sealed for a store, reusing `previous` when it opens to the same
// text. A secret over the seal limit is not stored as empty: `previous` stays
// and an error line says so.
std::string seal_for_store(std::string_view plain, std::string_view previous, std::string_view what);

}  // namespace kmr_common::config::detail
