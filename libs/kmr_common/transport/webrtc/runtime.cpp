#include "kmr_common/transport/webrtc/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <memory>
#include <thread>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace kmr_common::webrtc {

namespace {

namespace asio = boost::asio;

const log::Logger logger{"kmr_common::webrtc"};

constexpr int kWorkerThreads = 2;

struct Runtime {
  asio::io_context io{kWorkerThreads};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Stopping a webrtcbin pipeline blocks until its threads end; that runs
  // here so that a slow stop never holds up set-ups and handlers.
  asio::io_context closer{1};
  asio::executor_work_guard<asio::io_context::executor_type> closer_guard{closer.get_executor()};
  std::vector<std::thread> threads;

  ~Runtime() {
    guard.reset();
    closer_guard.reset();
    io.stop();
    closer.stop();
    for (auto& t : threads) t.join();
  }
};

std::unique_ptr<Runtime> build() {
  try {
    auto rt = std::make_unique<Runtime>();
    for (int i = 0; i < kWorkerThreads; ++i) {
      rt->threads.emplace_back([io = &rt->io] {
        pthread_setname_np(pthread_self(), "webrtc-io");
        io->run();
      });
    }
    rt->threads.emplace_back([io = &rt->closer] {
      pthread_setname_np(pthread_self(), "webrtc-close");
      io->run();
    });
    return rt;
  } catch (const std::exception& e) {
    KMR_LOG_ERROR(logger, "failed to build the WebRTC I/O runtime: {}", e.what());
    return nullptr;
  }
}

}  // namespace

namespace {

const std::unique_ptr<Runtime>& runtime() {
  static const std::unique_ptr<Runtime> rt = build();
  return rt;
}

}  // namespace

std::optional<asio::any_io_executor> webrtc_io_executor() {
  if (!runtime()) return std::nullopt;
  return asio::any_io_executor(runtime()->io.get_executor());
}

std::optional<asio::any_io_executor> webrtc_close_executor() {
  if (!runtime()) return std::nullopt;
  return asio::any_io_executor(runtime()->closer.get_executor());
}

}  // namespace kmr_common::webrtc
