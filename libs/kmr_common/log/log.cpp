#include "kmr_common/log/log.hpp"

#include "kmr_common/log/log_internal.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>

namespace kmr_common::log {
namespace {

struct State {
  std::shared_mutex mu;
  Filter filter;
  std::atomic<int> min_level{static_cast<int>(Level::info)};
  std::map<int, Sink> sinks;
  int next_id = 1;
  std::shared_ptr<spdlog::logger> out;
};

State& state() {
  static State* s = [] {
    auto* st = new State();  // never destroyed: threads may log during exit
    st->out = std::make_shared<spdlog::logger>("veltrano", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    st->out->set_pattern(internal::kTimePattern);
    st->out->set_level(spdlog::level::trace);
    return st;
  }();
  return *s;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "OFF";
}

bool Logger::enabled(Level l) const {
  State& s = state();
  std::shared_lock lock(s.mu);
  if (s.filter) return s.filter(target_, l);
  return static_cast<int>(l) >= s.min_level.load(std::memory_order_relaxed);
}

void Logger::write(Level l, int line, std::string_view msg) const {
  State& s = state();
  std::shared_lock lock(s.mu);
  std::string_view target = target_.empty() ? std::string_view("<unnamed>") : target_;
  s.out->log(to_spdlog(l), "{} [{}:{}] {}", level_name(l), target, line, msg);
  if (!s.sinks.empty()) {
    Line ln{l, std::string(target_), line, std::string(msg)};
    for (auto& [id, sink] : s.sinks) sink(ln);
  }
}

std::shared_ptr<spdlog::logger> internal::swap_output(std::shared_ptr<spdlog::logger> out) {
  State& s = state();
  std::unique_lock lock(s.mu);
  std::swap(s.out, out);
  return out;
}

void set_filter(Filter f) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.filter = std::move(f);
}

void set_level(Level min_level) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.filter = nullptr;
  s.min_level.store(static_cast<int>(min_level), std::memory_order_relaxed);
}

int add_sink(Sink sink) {
  State& s = state();
  std::unique_lock lock(s.mu);
  int id = s.next_id++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.sinks.erase(id);
}

ScopedCapture::ScopedCapture()
    : id_(add_sink([this](const Line& l) {
        std::lock_guard g(mu_);
        lines_.push_back(l);
      })) {}

ScopedCapture::~ScopedCapture() { remove_sink(id_); }

std::vector<Line> ScopedCapture::lines() const {
  std::lock_guard g(mu_);
  return lines_;
}

size_t ScopedCapture::count(std::string_view substring) const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.message.find(substring) != std::string::npos) ++n;
  return n;
}

}  // namespace kmr_common::log
