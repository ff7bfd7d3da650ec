// The bridge's call frame: what every generated wire_<name> entry shares.
// Arguments are decoded on the calling thread (each UI-allocated list is
// taken over and freed); synchronous bodies run there and answer a heap
// record; asynchronous and stream bodies run on the process's pool of four
// workers that take jobs in queue order (input calls on one lane of their
// own, the UI's own web requests on a pool of their own), and answer through
// the UI's post function on the reply port.
//
// Threading: the post function slot is an atomic pointer, set once by the UI
// and read by any thread. The pool is created on first use and joined when
// the process's statics go.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "ux_ffi/bridge_types.h"

namespace marivolte::ux_ffi {

// A tagged value as the C++ side builds it; Text is UTF-8, Bytes raw.
struct Value;
using ValueList = std::vector<Value>;
struct Text {
  std::string s;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Value {
  std::variant<std::monostate, bool, int32_t, int64_t, double, Text, std::vector<uint8_t>, ValueList> v;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int32_t i) : v(i) {}
  Value(int64_t i) : v(i) {}
  Value(uint32_t i) : v(static_cast<int64_t>(i)) {}
  Value(uint64_t i) : v(static_cast<int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(Text{std::move(s)}) {}
  Value(const char* s) : v(Text{s}) {}
  Value(std::vector<uint8_t> b) : v(std::move(b)) {}
  Value(ValueList l) : v(std::move(l)) {}
  template <class T>
  Value(std::optional<T> o) {
    if (o) *this = Value(std::move(*o));
  }
  Value(std::vector<std::string> l) {
    ValueList out;
    for (auto& t : l) out.emplace_back(std::move(t));
    v = std::move(out);
  }
  Value(std::vector<int32_t> l) {
    ValueList out;
    for (int32_t i : l) out.emplace_back(i);
    v = std::move(out);
  }
  friend bool operator==(const Value&, const Value&) = default;
};

// C copies; the tree is released with free_c_value.
veltrano_value to_c_value(const Value& v);
void free_c_value(veltrano_value& v);
Value from_c_value(const veltrano_value& v);

// The UI's post function; nullptr before the UI set it. Returns once no post
// runs the function it replaces.
void set_post_function(veltrano_post_fn fn);
// False when refused (no post function yet, or the UI said no).
bool post(int64_t port, const Value& v);

// The pool of four workers taking jobs from one queue in order.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void submit(std::function<void()> job);
  // Runs what is queued, then ends the threads; a job submitted later is
  // dropped. The process calls it before exit, while what jobs use is alive.
  void stop();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
inline constexpr size_t kBridgeWorkers = 4;
// Web requests that may wait their whole time-out: as many at once as the
// bridge's workers, none of them taken.
inline constexpr size_t kWebWorkers = 4;
WorkerPool& bridge_pool();
WorkerPool& input_lane();
WorkerPool& web_pool();
// Stops the three pools: a session closed as the window went finishes its
// close before the process's statics go.
void stop_bridge_pools();

// ---- replies
Value ok_reply(Value v);                      // [0, v]
Value error_reply(const std::string& text);  // [1, "RESULT_ERROR", text, null]
Value panic_reply(const std::string& text);  // [1, "PANIC_ERROR", text, null]

// An argument the entry could not decode: the call fails as a broken invariant.
struct DecodeError {
  std::string text;
};
template <class T>
using Decoded = std::variant<T, DecodeError>;

using SessionIdArg = std::array<uint8_t, 16>;
Decoded<SessionIdArg> decode_session_id(veltrano_uint_8_list* list);
Decoded<std::string> decode_text(veltrano_uint_8_list* list);
Decoded<std::optional<std::string>> decode_opt_text(veltrano_uint_8_list* list);
Decoded<std::vector<int32_t>> decode_list_i32(veltrano_int_32_list* list);
Decoded<std::vector<std::string>> decode_list_text(veltrano_string_list* list);
template <class T>
Decoded<T> decode_plain(T v) {
  return v;
}

template <class... D>
std::optional<std::string> first_decode_error(const D&... d) {
  std::optional<std::string> e;
  ((e = e ? e : (std::holds_alternative<DecodeError>(d) ? std::optional(std::get<DecodeError>(d).text) : std::nullopt)),
   ...);
  return e;
}
template <class T>
T take(Decoded<T>& d) {
  return std::move(std::get<T>(d));
}

// A body's result as a reply value.
template <class T>
Value result_value(kmr_common::Result<T>& r) {
  return Value(std::move(*r));
}
inline Value result_value(kmr_common::Status&) { return Value(); }

// The sink a stream body keeps: posts items to the stream's port.
class StreamSink {
 public:
  StreamSink() = default;
  explicit StreamSink(int64_t port) : port_(port) {}
  bool add(const Value& item) const { return port_ && post(*port_, item); }
  std::optional<int64_t> port() const { return port_; }
  friend bool operator==(const StreamSink&, const StreamSink&) = default;

 private:
  std::optional<int64_t> port_;
};

// Runs a synchronous body: (value, true), or ("RESULT_ERROR: t", false),
// or ("PANIC_ERROR: m", false) for an exception.
veltrano_sync_result* sync_answer(const std::function<std::variant<Value, std::string>()>& body);
veltrano_sync_result* sync_failure(const std::string& text);

// Queues an asynchronous body (reply [0, v] or an error) or a stream body
// (nothing unless it fails). Exceptions become the panic reply.
void queue_async(int64_t port, std::function<std::variant<Value, std::string>()> body);
// The same on one worker of its own, in call order: the input calls (keys,
// mouse, pointer, typed text, a terminal's keys and sizes), which the pool could let overtake each other.
void queue_async_in_order(int64_t port, std::function<std::variant<Value, std::string>()> body);
// The same on the web pool: the UI's own web requests, each of which may
// wait on its server for its whole time-out.
void queue_async_web(int64_t port, std::function<std::variant<Value, std::string>()> body);
void queue_stream(int64_t port, std::function<kmr_common::Status()> body);
// The reply of an argument that could not be decoded.
void post_decode_failure(int64_t port, const std::string& text);

// Turns a body's Result into the variant the runners take.
template <class T>
std::variant<Value, std::string> as_outcome(kmr_common::Result<T> r) {
  if (!r.ok()) return r.error();
  return result_value(r);
}
inline std::variant<Value, std::string> as_outcome(kmr_common::Status r) {
  if (!r.ok()) return r.error();
  return Value();
}

// The objects of the C exports, referred to by the library so that the
// linker keeps them (nothing inside calls them).
int frame_anchor();
int wire_anchor();

}  // namespace marivolte::ux_ffi
