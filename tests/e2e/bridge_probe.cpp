// A UI process's start without its windows, for the tests of a custom build:
// it links the core as the host does, runs the bridge's start (main_init,
// which reads the custom client configuration of the install this program
// lies in) and prints the bridge's answers the windows are built from, one
// "name=value" line each. Exit 0 when every call was answered.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core_main/entry.hpp"
#include "veltrano_bridge.h"

namespace {

std::mutex mu;
std::condition_variable cv;
bool init_answered = false;
constexpr int64_t kInitPort = 1;

bool post(int64_t port, const veltrano_value*) {
  std::lock_guard lock(mu);
  if (port == kInitPort) init_answered = true;
  cv.notify_all();
  return true;
}

veltrano_uint_8_list* text(const char* s) {
  const auto n = static_cast<int32_t>(std::strlen(s));
  veltrano_uint_8_list* l = veltrano_new_uint_8_list(n);
  std::memcpy(l->ptr, s, static_cast<size_t>(n));
  return l;
}

// The answer as text: a truth value as "true"/"false"; nothing for a failure.
bool print(const char* name, veltrano_sync_result* r) {
  std::string v;
  const bool ok = r->ok;
  if (r->value.kind == VELTRANO_BOOL) v = r->value.u.b ? "true" : "false";
  if (r->value.kind == VELTRANO_TEXT) {
    v.assign(reinterpret_cast<const char*>(r->value.u.bytes.ptr), r->value.u.bytes.len);
  }
  veltrano_free_sync_result(r);
  std::printf("%s=%s\n", name, ok ? v.c_str() : "<failed>");
  return ok;
}

}  // namespace

int main() {
  veltrano_set_post_function(&post);
  wire_main_init(kInitPort, text(""), text(""));
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [] { return init_answered; })) {
      std::fprintf(stderr, "bridge_probe: main_init did not answer\n");
      veltrano_end_core_threads();
      return 1;
    }
  }
  bool ok = print("is_incoming_only", wire_is_incoming_only());
  ok = print("is_outgoing_only", wire_is_outgoing_only()) && ok;
  ok = print("conn-type", wire_main_get_hard_option(text("conn-type"))) && ok;
  std::fflush(stdout);
  veltrano_end_core_threads();
  return ok ? 0 : 1;
}
