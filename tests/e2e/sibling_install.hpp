// The root daemon admits a user's server only when both run from one folder,
// as an installation has them: the test's builds side by side in a folder
// every user can enter (tests/support/program_copies.hpp).
#pragma once

#include <string>

#include "tests/support/program_copies.hpp"

namespace marivolte::e2e {

class SiblingInstall {
 public:
  explicit SiblingInstall(const char* daemon_exe) : copies_({{"veltrano", VELTRANO_EXE}, {"service", daemon_exe}}) {}
  bool ok() const { return copies_.ok(); }
  const std::string& error() const { return copies_.error(); }
  std::string veltrano() const { return copies_.path("veltrano"); }
  std::string daemon() const { return copies_.path("service"); }

 private:
  marivolte::testing::ProgramCopies copies_;
};

}  // namespace marivolte::e2e
