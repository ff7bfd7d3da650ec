#include "kmr_common/config/internal_state.hpp"

#include <sodium.h>

#include <cstdlib>

namespace kmr_common::config::detail {

Record<Config>& config_record() {
  static auto* r = new Record<Config>;
  return *r;
}

Record<Config2>& config2_record() {
  static auto* r = new Record<Config2>;
  return *r;
}

KeyPairCache& key_pair_cache() {
  static auto* c = new KeyPairCache;
  return *c;
}

SerialExecutor& key_pair_worker() {
  // Joined by its destructor at exit, so a pair made just before exit is
  // still stored. Everything the worker touches is never destroyed.
  static SerialExecutor worker;
  return worker;
}

void init_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no secure random source: nothing can be sealed or made safely
}

}  // namespace kmr_common::config::detail
