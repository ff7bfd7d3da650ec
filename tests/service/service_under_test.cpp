// The service entry as the tests start it: the same code, with the system
// root, the install root and the application name taken from the test's
// environment (the real executable has no such switches).
#include <cstdlib>
#include <iostream>

#include "common/process.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "root_service/service_jobs.hpp"
#include "service/service_main.hpp"

int main(int argc, char** argv) {
  if (const char* r = std::getenv("VELTRANO_TEST_SYSTEM_ROOT"))
    marivolte::root_service::testing::set_system_root(std::filesystem::path(r));
  if (const char* r = std::getenv("VELTRANO_TEST_INSTALL_ROOT"))
    marivolte::common::testing::set_install_root(std::filesystem::path(r));
  if (const char* n = std::getenv("VELTRANO_TEST_APP_NAME")) kmr_common::config::APP_NAME().set(n);
  return marivolte::service::service_main(std::vector<std::string>(argv, argv + argc), std::cerr);
}
