#include "server/session_modules.hpp"

#include <system_error>

#include "kmr_common/log/log.hpp"
#include "variz/common/software_codecs.hpp"

namespace marivolte::server {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server"};

}  // namespace

SessionModules::SessionModules(std::vector<Load> loads) : loads_(std::move(loads)) {}

SessionModules::~SessionModules() {
  if (thread_.joinable()) thread_.join();
}

void SessionModules::prepare() {
  std::call_once(once_, [this] {
    try {
      thread_ = std::thread([this] {
        for (const auto& l : loads_) {
          if (auto st = l.load(); !st.ok()) KMR_LOG_DEBUG(logger, "{} not loaded ahead: {}", l.what, st.error());
        }
      });
    } catch (const std::system_error& e) {
      // The session opens them itself on first use.
      KMR_LOG_WARN(logger, "no thread to load the session's modules: {}", e.what());
    }
  });
}

std::vector<SessionModules::Load> session_module_loads() {
  std::vector<SessionModules::Load> loads;
  // The session's codec is negotiated after the login: both software codec modules.
  for (const auto format : {variz::CodecFormat::VP9, variz::CodecFormat::AV1}) {
    loads.push_back({format == variz::CodecFormat::VP9 ? "the VP8/VP9 codecs" : "the AV1 codecs",
                     [format]() -> kmr_common::Status {
                       KMR_TRY(variz::software_codecs(format));
                       return {};
                     }});
  }
  return loads;
}

}  // namespace marivolte::server
