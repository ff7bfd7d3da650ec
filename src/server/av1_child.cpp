#include "server/av1_child.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::server {
namespace {
const kmr_common::log::Logger logger{"variz::common::codec"};
}

std::string av1_verdict_of_child(platform::SystemCommands& commands, const std::string& exe) {
  auto r = commands.capture({exe, kTestAv1Arg}, kAv1ChildTimeout);
  if (!r.ok()) {
    KMR_LOG_WARN(logger, "av1 test: {}", r.error());
    return "N";
  }
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (r->exit_code != 0 || (out != "Y" && out != "N")) {
    KMR_LOG_WARN(logger, "av1 test: the child ended with {} and printed {} bytes", r->exit_code, r->out.size());
    return "N";
  }
  return out;
}

}  // namespace marivolte::server
