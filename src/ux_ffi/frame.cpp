#include "ux_ffi/frame.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "kmr_common/log/log.hpp"
#include "kmr_common/base/utf8.hpp"

namespace marivolte::ux_ffi {

static const kmr_common::log::Logger logger{"vuzadozedid::ux_ffi"};

namespace {

// The UI's post function and the posts running it now. Never destroyed: a
// thread of a session still winding down may post while the process exits.
struct PostState {
  std::mutex mu;
  std::condition_variable idle;
  veltrano_post_fn fn = nullptr;
  int running = 0;
};
PostState& post_state() {
  static auto* s = new PostState;
  return *s;
}

uint8_t* copy_bytes(const void* p, size_t n) {
  auto* out = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (n) std::memcpy(out, p, n);
  return out;
}

std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "Box<dyn Any>";  // a panic without a text
  }
}

}  // namespace

veltrano_value to_c_value(const Value& v) {
  veltrano_value c{};
  c.kind = VELTRANO_NULL;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          c.kind = VELTRANO_BOOL;
          c.u.b = x;
        } else if constexpr (std::is_same_v<T, int32_t>) {
          c.kind = VELTRANO_I32;
          c.u.i32 = x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          c.kind = VELTRANO_I64;
          c.u.i64 = x;
        } else if constexpr (std::is_same_v<T, double>) {
          c.kind = VELTRANO_F64;
          c.u.f64 = x;
        } else if constexpr (std::is_same_v<T, Text>) {
          c.kind = VELTRANO_TEXT;
          c.u.bytes.ptr = copy_bytes(x.s.data(), x.s.size());
          c.u.bytes.len = x.s.size();
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          c.kind = VELTRANO_BYTES;
          c.u.bytes.ptr = copy_bytes(x.data(), x.size());
          c.u.bytes.len = x.size();
        } else if constexpr (std::is_same_v<T, ValueList>) {
          c.kind = VELTRANO_LIST;
          c.u.list.len = x.size();
          c.u.list.ptr = static_cast<veltrano_value*>(std::calloc(x.size() ? x.size() : 1, sizeof(veltrano_value)));
          for (size_t i = 0; i < x.size(); ++i) c.u.list.ptr[i] = to_c_value(x[i]);
        }
      },
      v.v);
  return c;
}

void free_c_value(veltrano_value& v) {
  if (v.kind == VELTRANO_TEXT || v.kind == VELTRANO_BYTES) {
    std::free(v.u.bytes.ptr);
  } else if (v.kind == VELTRANO_LIST) {
    for (uintptr_t i = 0; i < v.u.list.len; ++i) free_c_value(v.u.list.ptr[i]);
    std::free(v.u.list.ptr);
  }
  v = veltrano_value{};
}

Value from_c_value(const veltrano_value& c) {
  switch (c.kind) {
    case VELTRANO_BOOL: return Value(c.u.b);
    case VELTRANO_I32: return Value(c.u.i32);
    case VELTRANO_I64: return Value(c.u.i64);
    case VELTRANO_F64: return Value(c.u.f64);
    case VELTRANO_TEXT: return Value(std::string(reinterpret_cast<const char*>(c.u.bytes.ptr), c.u.bytes.len));
    case VELTRANO_BYTES: return Value(std::vector<uint8_t>(c.u.bytes.ptr, c.u.bytes.ptr + c.u.bytes.len));
    case VELTRANO_LIST: {
      ValueList l;
      for (uintptr_t i = 0; i < c.u.list.len; ++i) l.push_back(from_c_value(c.u.list.ptr[i]));
      return Value(std::move(l));
    }
    default: return Value();
  }
}

int frame_anchor() { return 0; }

void set_post_function(veltrano_post_fn fn) {
  PostState& s = post_state();
  std::unique_lock g(s.mu);
  if (s.fn == fn) return;  // a second bridge of the same UI
  s.fn = fn;
  // The UI tears down what its function reads once this returns.
  s.idle.wait(g, [&] { return s.running == 0; });
}

bool post(int64_t port, const Value& v) {
  PostState& s = post_state();
  veltrano_post_fn fn = nullptr;
  {
    std::lock_guard g(s.mu);
    fn = s.fn;
    if (!fn) return false;
    ++s.running;
  }
  veltrano_value c = to_c_value(v);
  bool ok = false;
  try {
    ok = fn(port, &c);
  } catch (...) {
    ok = false;
  }
  free_c_value(c);
  std::lock_guard g(s.mu);
  if (--s.running == 0) s.idle.notify_all();
  return ok;
}

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard g(mu_);
    if (stopping_ && threads_.empty()) return;  // stopped: nobody would run it
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and the queue has drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

WorkerPool& bridge_pool() {
  static WorkerPool pool(kBridgeWorkers);
  return pool;
}
WorkerPool& input_lane() {
  static WorkerPool lane(1);
  return lane;
}
WorkerPool& web_pool() {
  static WorkerPool pool(kWebWorkers);
  return pool;
}

void stop_bridge_pools() {
  bridge_pool().stop();
  input_lane().stop();
  web_pool().stop();
}

Value ok_reply(Value v) { return Value(ValueList{Value(int32_t{0}), std::move(v)}); }
Value error_reply(const std::string& text) {
  return Value(ValueList{Value(int32_t{1}), Value("RESULT_ERROR"), Value(text), Value()});
}
Value panic_reply(const std::string& text) {
  return Value(ValueList{Value(int32_t{1}), Value("PANIC_ERROR"), Value(text), Value()});
}

namespace {

// Takes a UI-allocated byte list over.
std::vector<uint8_t> take_bytes(veltrano_uint_8_list* list) {
  std::vector<uint8_t> out;
  if (!list) return out;
  if (list->ptr && list->len > 0) out.assign(list->ptr, list->ptr + list->len);
  std::free(list->ptr);
  std::free(list);
  return out;
}

}  // namespace

Decoded<SessionIdArg> decode_session_id(veltrano_uint_8_list* list) {
  const bool present = list != nullptr;
  auto b = take_bytes(list);
  if (!present || b.size() != 16) {
    return DecodeError{"a session id must be 16 bytes, got " + std::to_string(b.size())};
  }
  SessionIdArg id{};
  std::memcpy(id.data(), b.data(), 16);
  return id;
}

Decoded<std::string> decode_text(veltrano_uint_8_list* list) {
  auto b = take_bytes(list);
  return kmr_common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Decoded<std::optional<std::string>> decode_opt_text(veltrano_uint_8_list* list) {
  if (!list) return std::optional<std::string>();
  auto t = decode_text(list);
  return std::optional<std::string>(std::move(std::get<std::string>(t)));
}

Decoded<std::vector<int32_t>> decode_list_i32(veltrano_int_32_list* list) {
  std::vector<int32_t> out;
  if (!list) return out;
  if (list->ptr && list->len > 0) out.assign(list->ptr, list->ptr + list->len);
  std::free(list->ptr);
  std::free(list);
  return out;
}

Decoded<std::vector<std::string>> decode_list_text(veltrano_string_list* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (int32_t i = 0; list->ptr && i < list->len; ++i) out.push_back(std::get<std::string>(decode_text(list->ptr[i])));
  std::free(list->ptr);
  std::free(list);
  return out;
}

veltrano_sync_result* sync_failure(const std::string& text) {
  auto* r = static_cast<veltrano_sync_result*>(std::calloc(1, sizeof(veltrano_sync_result)));
  r->value = to_c_value(Value(text));
  r->ok = false;
  return r;
}

veltrano_sync_result* sync_answer(const std::function<std::variant<Value, std::string>()>& body) {
  std::variant<Value, std::string> out;
  try {
    out = body();
  } catch (...) {
    return sync_failure("PANIC_ERROR: " + panic_text(std::current_exception()));
  }
  if (auto* e = std::get_if<std::string>(&out)) return sync_failure("RESULT_ERROR: " + *e);
  auto* r = static_cast<veltrano_sync_result*>(std::calloc(1, sizeof(veltrano_sync_result)));
  r->value = to_c_value(std::get<Value>(out));
  r->ok = true;
  return r;
}

namespace {
void run_async(WorkerPool& pool, int64_t port, std::function<std::variant<Value, std::string>()> body) {
  pool.submit([port, body = std::move(body)] {
    Value reply;
    try {
      auto out = body();
      if (auto* e = std::get_if<std::string>(&out)) {
        reply = error_reply(*e);
      } else {
        reply = ok_reply(std::move(std::get<Value>(out)));
      }
    } catch (...) {
      reply = panic_reply(panic_text(std::current_exception()));
    }
    post(port, reply);
  });
}
}  // namespace

void queue_async(int64_t port, std::function<std::variant<Value, std::string>()> body) {
  run_async(bridge_pool(), port, std::move(body));
}
void queue_async_in_order(int64_t port, std::function<std::variant<Value, std::string>()> body) {
  run_async(input_lane(), port, std::move(body));
}
void queue_async_web(int64_t port, std::function<std::variant<Value, std::string>()> body) {
  run_async(web_pool(), port, std::move(body));
}

void queue_stream(int64_t port, std::function<kmr_common::Status()> body) {
  bridge_pool().submit([port, body = std::move(body)] {
    try {
      auto r = body();
      if (!r.ok()) post(port, error_reply(r.error()));
    } catch (...) {
      post(port, panic_reply(panic_text(std::current_exception())));
    }
  });
}

void post_decode_failure(int64_t port, const std::string& text) {
  KMR_LOG_ERROR(logger, "bridge call refused: {}", text);
  post(port, panic_reply(text));
}

}  // namespace marivolte::ux_ffi

extern "C" {

__attribute__((visibility("default"))) void veltrano_set_post_function(veltrano_post_fn post) {
  marivolte::ux_ffi::set_post_function(post);
}

__attribute__((visibility("default"))) veltrano_uint_8_list* veltrano_new_uint_8_list(int32_t len) {
  auto* l = static_cast<veltrano_uint_8_list*>(std::calloc(1, sizeof(veltrano_uint_8_list)));
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  l->ptr = static_cast<uint8_t*>(std::calloc(n ? n : 1, 1));
  l->len = static_cast<int32_t>(n);
  return l;
}

__attribute__((visibility("default"))) veltrano_int_32_list* veltrano_new_int_32_list(int32_t len) {
  auto* l = static_cast<veltrano_int_32_list*>(std::calloc(1, sizeof(veltrano_int_32_list)));
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  l->ptr = static_cast<int32_t*>(std::calloc(n ? n : 1, sizeof(int32_t)));
  l->len = static_cast<int32_t>(n);
  return l;
}

__attribute__((visibility("default"))) veltrano_string_list* veltrano_new_string_list(int32_t len) {
  auto* l = static_cast<veltrano_string_list*>(std::calloc(1, sizeof(veltrano_string_list)));
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  l->ptr = static_cast<veltrano_uint_8_list**>(std::calloc(n ? n : 1, sizeof(veltrano_uint_8_list*)));
  l->len = static_cast<int32_t>(n);
  return l;
}

__attribute__((visibility("default"))) void veltrano_free_sync_result(veltrano_sync_result* result) {
  if (!result) return;
  marivolte::ux_ffi::free_c_value(result->value);
  std::free(result);
}

__attribute__((visibility("default"))) void veltrano_free_value(veltrano_value* value) {
  if (value) marivolte::ux_ffi::free_c_value(*value);
}

__attribute__((visibility("default"))) void free_c_args(char** args, int32_t count) {
  if (!args || count <= 0) return;
  for (int32_t i = 0; i < count; ++i) {
    if (args[i]) {
      args[i][0] = 0;
      std::free(args[i]);
    }
  }
  std::free(static_cast<void*>(args));
}

}  // extern "C"
