// Root's IPC folders in a test process. Every test program starts with them
// moved from /run/<app> to a folder of its own under /tmp (sticky and open to
// all, for the tests that plant in it as another user), so a test that
// listens as root never makes a name in the machine's /run; the program
// removes it at exit. A test that gets a private /run (private_tmp.hpp) goes
// back to the real rule there.
#pragma once

namespace marivolte::testing {

// Removes this process's folder and puts root's IPC folders back under /run.
void drop_test_root_ipc_base();

}  // namespace marivolte::testing
