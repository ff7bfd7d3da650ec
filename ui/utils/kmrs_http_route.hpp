// The own HTTP route over the core's web API client (the client factory's
// create_http_client_with_url, its proxy, TLS ladder and 64 MiB body limit):
// each request runs on a pool thread and its result is posted back to the
// GUI thread; results that arrive after the route is gone are dropped.
//
// It links the client statically, so it serves tests and tools; the host
// process needs an export of the client from libmarivolte first (the core's
// TLS cache must not exist twice in one process).
// Threading: send on the GUI thread.
#pragma once

#include <memory>

#include "ui/utils/http_service.hpp"

namespace veltrano::ui {

class KmrsHttpRoute final : public OwnHttpRoute {
 public:
  ~KmrsHttpRoute() override;
  void send(const HttpRequest& request, HttpDone done) override;

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // results posted after the route went are dropped
};

}  // namespace veltrano::ui
