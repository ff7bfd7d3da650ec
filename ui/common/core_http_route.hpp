// The own HTTP route of the process: each request is one call of the core's
// main_ux_http_request, which sends it with the core's web API client (its
// proxy, TLS cache and 64 MiB body limit) on the core's web pool, so that
// none of the bridge's workers waits on a server; the answer is queued back
// to the GUI thread. Results that arrive after the route is gone are dropped.
// Threading: GUI thread only, as CoreBridge.
#pragma once

#include <memory>

#include "ui/common/http_service.hpp"

namespace veltrano::ui {

class CoreBridge;

class CoreHttpRoute final : public OwnHttpRoute {
 public:
  explicit CoreHttpRoute(CoreBridge& core) : core_(core) {}
  ~CoreHttpRoute() override;
  void send(const HttpRequest& request, HttpDone done, std::size_t maxBodyBytes) override;

 private:
  CoreBridge& core_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
