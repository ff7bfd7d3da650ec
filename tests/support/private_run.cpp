// Linked into every test program (veltrano_test): its private /run is made
// before main, while the program has one thread, so that every thread and
// child process it starts is inside.
#include "tests/support/private_run.hpp"

namespace {

const bool made = (marivolte::testing::private_run(), true);

}  // namespace
