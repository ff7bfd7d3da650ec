#include "port_forward_mux/local_runtime.hpp"

#include <pthread.h>

#include <future>

#include "kmr_common/log/log.hpp"

namespace marivolte::port_forward_mux {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::port_forward_mux"};
}  // namespace

LocalRuntime::LocalRuntime() : work_(boost::asio::make_work_guard(io_)) {
  auto ran_out = std::make_shared<std::promise<void>>();
  ran_out_ = ran_out->get_future();
  thread_ = std::thread([this, ran_out] {
    pthread_setname_np(pthread_self(), "pf-local");
    io_.run();
    ran_out->set_value();
  });
}

std::shared_ptr<LocalRuntime> LocalRuntime::start() { return std::shared_ptr<LocalRuntime>(new LocalRuntime()); }

LocalRuntime::~LocalRuntime() {
  work_.reset();
  // The channels end on their own once the multiplexer is shut down and the
  // queues are closed; a tunnel dropped without that ends them here.
  if (ran_out_.wait_for(kDrainLimit) != std::future_status::ready) {
    KMR_LOG_DEBUG(logger, "port forward channels still running at the tunnel's end: stopped");
    io_.stop();
  }
  thread_.join();
}

}  // namespace marivolte::port_forward_mux
