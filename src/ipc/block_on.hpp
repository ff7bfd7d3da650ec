// The blocking forms' runtime: one io_context per call on the calling thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace marivolte::ipc {

// On `ctx`, which this thread drives until the awaitable ends; a caller that
// keeps objects bound to one runtime (a connection's socket) passes its own.
template <class T>
T block_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  // co_spawn wants a default-constructible result: carry it in an optional.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  boost::asio::co_spawn(ctx, wrapped(std::move(a)), [&](std::exception_ptr e, std::optional<T> v) {
    if (e) failure = e;
    else out = std::move(v);
  });
  ctx.restart();
  ctx.run();
  if (!out) {
    // Our coroutines do not throw; an exception here is a broken invariant
    // (or bad_alloc), surfaced as an error where the type allows it.
    if constexpr (requires { T(kmr_common::make_error("")); }) return T(kmr_common::make_error("IPC task failed"));
    else std::terminate();
  }
  return std::move(*out);
}

template <class T>
T block_on(boost::asio::awaitable<T> a) {
  boost::asio::io_context ctx;
  return block_on(ctx, std::move(a));
}

}  // namespace marivolte::ipc
