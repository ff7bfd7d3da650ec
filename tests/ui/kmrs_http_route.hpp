// The own HTTP route for tests and tools without the core library loaded:
// the same request as the core's main_ux_http_request (kmrs_http's
// own_http_request) called in process on a pool thread, its result posted
// back to the GUI thread; results that arrive after the route is gone are
// dropped. It links the web API client statically, so it never goes into
// libApp (the core's TLS cache must not exist twice in one process); the
// process's route is CoreHttpRoute.
// Threading: send on the GUI thread.
#pragma once

#include <memory>

#include "ui/common/http_service.hpp"

namespace veltrano::ui {

class KmrsHttpRoute final : public OwnHttpRoute {
 public:
  ~KmrsHttpRoute() override;
  void send(const HttpRequest& request, HttpDone done, std::size_t maxBodyBytes) override;

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // results posted after the route went are dropped
};

}  // namespace veltrano::ui
