#include "port_forward/rdp.hpp"

#include <vector>

#include "kmr_common/log/log.hpp"

namespace marivolte::port_forward {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::port_forward"};

void note(const kmr_common::Result<int>& r) {
  // Its exit code does not matter; a program that could not run is worth a line.
  if (!r.ok()) KMR_LOG_WARN(logger, "cmdkey: {}", r.error());
}
}  // namespace

void launch_rdp_client(uint16_t port, const std::optional<RdpCredentials>& credentials,
                       platform::SystemCommands& commands) {
  note(commands.run({"cmdkey", "/delete:localhost"}));
  if (credentials && (!credentials->username.empty() || !credentials->password.empty())) {
    std::vector<std::string> argv{"cmdkey", "/generic:localhost"};
    if (!credentials->username.empty()) argv.push_back("/user:" + credentials->username);
    // Without a value cmdkey reads the password from its input.
    if (!credentials->password.empty()) argv.push_back("/pass");
    note(commands.run_with_input(argv, credentials->password.view()));
  }
  auto started = commands.start_detached({"mstsc", "/v:localhost:" + std::to_string(port)});
  if (!started.ok()) KMR_LOG_WARN(logger, "Failed to launch mstsc: {}", started.error());
}

}  // namespace marivolte::port_forward
