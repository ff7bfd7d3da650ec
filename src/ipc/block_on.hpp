// The blocking forms' runtime: one io_context per call on the calling thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace marivolte::ipc {

template <class T>
T block_on(boost::asio::awaitable<T> a) {
  boost::asio::io_context ctx;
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
  ctx.run();
  if (!out) {
    // Our coroutines do not throw; an exception here is a broken invariant
    // (or bad_alloc), surfaced as an error where the type allows it.
    if constexpr (requires { T(kmr_common::make_error("")); }) return T(kmr_common::make_error("IPC task failed"));
    else std::terminate();
  }
  return std::move(*out);
}

}  // namespace marivolte::ipc
