/*
 * Sends the facade's lines to rotating files through a spdlog logger and puts the earlier output
 * back when the log ends. start_file_log picks the filter, opens the files and swaps the output;
 * init_log puts a once-per-process guard in front of it. The handle owns the state, while g_live
 * only watches it, so finish_before_exit can end the log without the handle. Both ways of ending
 * run finish under g_live_mu, and the second finds no logger and does nothing.
 */
#include "kmr_common/log/log_setup.hpp"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

#include "kmr_common/log/log_files.hpp"
#include "kmr_common/log/log_filter.hpp"
#include "kmr_common/log/log_internal.hpp"

namespace kmr_common::log {

namespace {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(std::unique_ptr<RotatingLogFiles> files, Clock now) : files_(std::move(files)), now_(std::move(now)) {}
  // Takes the mutex that base_sink holds around sink_it_ and flush_, so the path is not read in
  // the middle of a write.
  std::filesystem::path current() {
    std::lock_guard g(mutex_);
    return files_->current_path();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // The clock is read when the line is written, not when it was logged, so with the buffered
    // writer a line queued just before midnight can count for the next day. The last argument is
    // true from warn upwards.
    files_->write(std::string_view(line.data(), line.size()), now_(), msg.level >= spdlog::level::warn);
  }
  void flush_() override { files_->flush(); }

 private:
  std::unique_ptr<RotatingLogFiles> files_;
  Clock now_;
};

// Queue of the buffered writer: enough for bursts; a full queue blocks the logger.
constexpr size_t kAsyncQueue = 8192;

}  // namespace

struct LogHandle::State {
  std::shared_ptr<FileSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;  // only with the buffered writer
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::logger> previous;
};

namespace {

// The file log in use, for finish_before_exit.
std::mutex g_live_mu;
std::weak_ptr<LogHandle::State> g_live;

// The earlier output goes back first, so new lines have somewhere to go before this logger is
// drained. The last flush calls the sink directly, as the logger is gone by then.
void finish(LogHandle::State& st) {
  if (!st.logger) return;
  internal::swap_output(st.previous);
  st.logger->flush();
  // Dropping the logger before the pool lets the writer thread drain and join.
  st.logger.reset();
  st.pool.reset();
  st.sink->flush();
}

}  // namespace

LogHandle::~LogHandle() {
  // A moved-from handle holds no state and must not end the log.
  if (!state_) return;
  std::lock_guard g(g_live_mu);
  finish(*state_);
}

std::filesystem::path LogHandle::current_file() const { return state_->sink->current(); }

void LogHandle::flush() const {
  if (state_->logger) state_->logger->flush();
}

void finish_before_exit() {
  std::lock_guard g(g_live_mu);
  if (auto st = g_live.lock()) finish(*st);
}

std::optional<LogHandle> start_file_log(bool async_writing, std::string_view name, LogSetup setup) {
  Clock now = setup.now ? setup.now : [] { return std::chrono::system_clock::now(); };
  std::filesystem::path dir = setup.log_dir;
  if (!name.empty()) dir /= std::string(name);

  std::optional<std::string> env;
  if (setup.getenv) {
    env = setup.getenv(kLogFilterEnv);
  } else if (const char* v = std::getenv(kLogFilterEnv)) {
    env = std::string(v);
  }
  std::optional<FilterSpec> spec;
  if (env) spec = FilterSpec::parse(*env);
  // A filter with one bad item is dropped whole: "info,curl=loud" gives the default filter, not
  // info.
  if (!spec) spec = FilterSpec::parse(kDefaultLogFilter);

  RotatingLogFiles::Limits limits;
  limits.max_bytes = setup.max_file_bytes;
  limits.max_files = setup.max_files;
  limits.max_total_bytes = setup.max_total_bytes;
  limits.deferred = setup.only_if_warned;
  auto files = RotatingLogFiles::open(dir, setup.file_base, now(), limits);
  // Nothing global has changed yet, so a failure here leaves the old filter and output in place.
  if (!files.ok()) return std::nullopt;

  try {
    auto st = std::make_shared<LogHandle::State>();
    st->sink = std::make_shared<FileSink>(std::move(files).value(), now);
    if (async_writing) {
      st->pool = std::make_shared<spdlog::details::thread_pool>(kAsyncQueue, 1);
      st->logger = std::make_shared<spdlog::async_logger>("veltrano", st->sink, st->pool,
                                                          spdlog::async_overflow_policy::block);
    } else {
      st->logger = std::make_shared<spdlog::logger>("veltrano", st->sink);
    }
    st->logger->set_pattern(internal::kTimePattern);
    // The logger itself passes every level; choosing lines is left to the facade's filter set
    // below.
    st->logger->set_level(spdlog::level::trace);
    st->logger->flush_on(spdlog::level::trace);
    set_filter(spec->to_filter());
    st->previous = internal::swap_output(st->logger);
    {
      std::lock_guard g(g_live_mu);
      g_live = st;
    }
    return LogHandle(std::move(st));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
// Held through the first set-up, so a caller beside it waits for its end.
std::mutex g_init_mu;
bool g_init_done = false;
}  // namespace

std::optional<LogHandle> init_log(bool async_writing, std::string_view name, LogSetup setup) {
  std::lock_guard g(g_init_mu);
  if (g_init_done) return std::nullopt;
  // Set before the attempt, so a set-up that fails also uses up the one call.
  g_init_done = true;
  return start_file_log(async_writing, name, std::move(setup));
}

void reset_init_log_once() {
  std::lock_guard g(g_init_mu);
  g_init_done = false;
}

}  // namespace kmr_common::log
