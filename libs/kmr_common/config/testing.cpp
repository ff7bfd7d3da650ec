#include "kmr_common/config/testing.hpp"

#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/system_hooks.hpp"

namespace kmr_common::config::testing {

void reset_process_state() {
  detail::key_pair_worker().drain();
  {
    auto& r = detail::config_record();
    std::unique_lock w(r.mu);
    r.loaded = false;
    r.rec = Config{};
  }
  {
    auto& r = detail::config2_record();
    std::unique_lock w(r.mu);
    r.loaded = false;
    r.rec = Config2{};
  }
  {
    auto& c = detail::key_pair_cache();
    std::lock_guard g(c.mu);
    c.pair.reset();
  }
  reset_machine_uid_cache();
  detail::reset_local_stores();
  detail::reset_config_gate();
  detail::reset_config2_gates();
  reset_settings_maps();
  set_system_hooks({});
  set_runtime_base("/run/user");
}

void wait_for_background_stores() { detail::key_pair_worker().drain(); }

}  // namespace kmr_common::config::testing
