#include "kmr_common/log/log.hpp"

#include "kmr_common/log/log_internal.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <string>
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

// A message carries texts from outside (a peer's close reason, a file
// name): a line break or a terminal escape in one would write a line of its
// own, or rewrite the line, in the log. Each control character, the line and
// paragraph separators and the bidi formatting characters are written as an
// escape instead; a message without any is written as it is.
std::string_view one_line(std::string_view msg, std::string& buf) {
  const auto shown_as_escape = [&](size_t i, size_t& len, uint32_t& cp) {
    const auto b = static_cast<unsigned char>(msg[i]);
    len = 1;
    cp = b;
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < msg.size()) {
      const auto c = static_cast<unsigned char>(msg[i + 1]);
      len = 2;
      cp = c;
      return c >= 0x80 && c < 0xA0;  // C1 controls
    }
    if (b == 0xD8 && i + 1 < msg.size() && static_cast<unsigned char>(msg[i + 1]) == 0x9C) {
      len = 2;
      cp = 0x061C;
      return true;
    }
    if (b == 0xE2 && i + 2 < msg.size()) {
      const auto c = static_cast<unsigned char>(msg[i + 1]);
      const auto d = static_cast<unsigned char>(msg[i + 2]);
      len = 3;
      cp = 0x2000u | ((c & 0x3Fu) << 6) | (d & 0x3Fu);
      return (cp >= 0x200E && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    }
    return false;
  };
  size_t len = 0;
  uint32_t cp = 0;
  size_t i = 0;
  while (i < msg.size() && !shown_as_escape(i, len, cp)) i += len;
  if (i == msg.size()) return msg;
  buf.assign(msg.substr(0, i));
  static constexpr char kHex[] = "0123456789abcdef";
  while (i < msg.size()) {
    if (!shown_as_escape(i, len, cp)) {
      buf.append(msg.substr(i, len));
    } else if (cp == '\n') {
      buf += "\\n";
    } else if (cp == '\r') {
      buf += "\\r";
    } else if (cp == '\t') {
      buf += "\\t";
    } else if (len == 1) {
      buf += "\\x";
      buf += kHex[cp >> 4];
      buf += kHex[cp & 0xF];
    } else {
      buf += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) buf += kHex[(cp >> shift) & 0xF];
    }
    i += len;
  }
  return buf;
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
  std::string buf;
  msg = one_line(msg, buf);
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
