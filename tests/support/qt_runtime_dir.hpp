// Qt keeps its runtime files in XDG_RUNTIME_DIR, else in a shared
// /tmp/runtime-<user> that outlives the test: a Qt test program calls this
// before its QApplication for a folder in its private /run instead (gone with
// the program; a test's private /tmp would hide one made in /tmp). Once per
// process; nothing when there is no private /run.
#pragma once

#include <stdlib.h>

#include "tests/support/private_run.hpp"

namespace marivolte::testing {

inline void qt_runtime_dir() {
  static const bool set = [] {
    char dir[] = "/run/qt_runtime_XXXXXX";
    return private_run().empty() && ::mkdtemp(dir) != nullptr && ::setenv("XDG_RUNTIME_DIR", dir, 1) == 0;
  }();
  (void)set;
}

}  // namespace marivolte::testing
