// A recording post function for bridge tests: every value the core posts,
// per reply port, with a bounded wait for the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "ux_ffi/frame.hpp"

namespace marivolte::ux_ffi::testing {

class PostRecorder {
 public:
  // Installs itself as the process's post function until it goes.
  PostRecorder() {
    instance() = this;
    set_post_function(&PostRecorder::post_fn);
  }
  ~PostRecorder() {
    set_post_function(nullptr);
    instance() = nullptr;
  }
  std::vector<Value> at(int64_t port) const {
    std::lock_guard g(mu_);
    auto it = posts_.find(port);
    return it == posts_.end() ? std::vector<Value>{} : it->second;
  }
  // Waits (bounded) until the port has a post that matches.
  bool wait_for(int64_t port, const std::function<bool(const Value&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] {
      auto it = posts_.find(port);
      if (it == posts_.end()) return false;
      for (const auto& v : it->second) {
        if (match(v)) return true;
      }
      return false;
    });
  }
  bool wait_count(int64_t port, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] {
      auto it = posts_.find(port);
      return it != posts_.end() && it->second.size() >= n;
    });
  }

 private:
  static PostRecorder*& instance() {
    static PostRecorder* r = nullptr;
    return r;
  }
  static bool post_fn(int64_t port, const veltrano_value* v) {
    PostRecorder* r = instance();
    if (!r) return false;
    {
      std::lock_guard g(r->mu_);
      r->posts_[port].push_back(from_c_value(*v));
    }
    r->cv_.notify_all();
    return true;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<int64_t, std::vector<Value>> posts_;
};

// The UI's side of an argument: a byte list from the core's allocator.
inline veltrano_uint_8_list* ui_bytes(std::string_view s) {
  auto* l = veltrano_new_uint_8_list(static_cast<int32_t>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) l->ptr[i] = static_cast<uint8_t>(s[i]);
  return l;
}
inline veltrano_uint_8_list* ui_id(const std::array<uint8_t, 16>& id) {
  return ui_bytes(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}
inline veltrano_int_32_list* ui_ints(const std::vector<int32_t>& v) {
  auto* l = veltrano_new_int_32_list(static_cast<int32_t>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) l->ptr[i] = v[i];
  return l;
}

}  // namespace marivolte::ux_ffi::testing
