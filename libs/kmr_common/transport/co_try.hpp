// KMR_TRY and KMR_TRY_ASSIGN for coroutines (co_return instead of return).
#pragma once

#include "kmr_common/base/result.hpp"

#define KMR_CO_TRY(expr)                                                   \
  do {                                                                     \
    auto&& kmr_co_try_r_ = (expr);                                         \
    if (!kmr_co_try_r_.ok()) co_return ::kmr_common::Error{kmr_co_try_r_.error()}; \
  } while (0)

#define KMR_CO_TRY_ASSIGN(decl, expr) KMR_CO_TRY_ASSIGN_IMPL_(KMR_CONCAT_(kmr_co_try_v_, __LINE__), decl, expr)
#define KMR_CO_TRY_ASSIGN_IMPL_(tmp, decl, expr)                    \
  auto tmp = (expr);                                                \
  if (!tmp.ok()) co_return ::kmr_common::Error{tmp.error()};        \
  decl = std::move(tmp).value()
