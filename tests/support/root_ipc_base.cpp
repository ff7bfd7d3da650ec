#include "tests/support/root_ipc_base.hpp"

namespace {

// Made before main, so no test sees the machine's /run.
const bool made = (marivolte::testing::test_root_ipc_base(), true);

}  // namespace
