// Test support: puts every process-wide value of the configuration store back
// to its start-up state, so that each test can point the store at its own
// temporary home. Call with no other thread using the store.
#pragma once

namespace kmr_common::config::testing {

// Waits for the key-pair worker, then forgets the loaded records, the key pair
// and machine id caches, the log gates, the settings maps and names, and the
// installed system hooks.
void reset_process_state();

// Waits until the key-pair worker has run every store posted so far.
void wait_for_background_stores();

}  // namespace kmr_common::config::testing
