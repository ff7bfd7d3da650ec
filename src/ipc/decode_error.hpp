// IpcDecodeError and Decoded<T>: the failure side of reading an IPC frame.
//
// Every reader of the IPC format returns Decoded<T>, which holds either the
// value or an IpcDecodeError with its kind, what it concerns and where reading
// stopped. The kinds matter to tests and diagnostics only: the channel drops
// (or, on the connection-manager link, closes on) any frame that fails.
#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

enum class IpcDecodeErrorKind {
  kEndOfInput,
  kSyntax,
  kTrailingCharacters,
  kRecursionLimit,
  kInvalidType,
  kInvalidValue,
  kInvalidLength,
  kUnknownVariant,
  kMissingField,
  kDuplicateField,
};

std::string_view decode_error_kind_name(IpcDecodeErrorKind kind);

struct IpcDecodeError {
  IpcDecodeErrorKind kind = IpcDecodeErrorKind::kSyntax;
  std::string detail;  // the key, the unknown name and the expected names, found vs expected
  size_t line = 0;     // 1-based; 0 when unknown
  size_t column = 0;

  // "<kind>: <detail> at line L column C"
  std::string message() const;
};

template <class T>
class [[nodiscard]] Decoded {
 public:
  Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Decoded(IpcDecodeError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const IpcDecodeError& error() const { assert(!ok()); return std::get<1>(v_); }
  IpcDecodeError take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, IpcDecodeError> v_;
};

template <>
class [[nodiscard]] Decoded<void> {
 public:
  Decoded() = default;
  Decoded(IpcDecodeError e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const IpcDecodeError& error() const { assert(!ok()); return *e_; }
  IpcDecodeError take_error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<IpcDecodeError> e_;
};

using DecodeStatus = Decoded<void>;

}  // namespace marivolte::ipc

#define IPC_CONCAT_INNER_(a, b) a##b
#define IPC_CONCAT_(a, b) IPC_CONCAT_INNER_(a, b)

// Returns the error of a Decoded-valued expression from the enclosing function.
#define IPC_TRY(expr)                                          \
  do {                                                         \
    auto&& ipc_try_r_ = (expr);                                \
    if (!ipc_try_r_.ok()) return std::move(ipc_try_r_).take_error(); \
  } while (0)

// IPC_TRY_ASSIGN(auto x, expr): binds the value of expr, or returns its error.
#define IPC_TRY_ASSIGN(decl, expr) IPC_TRY_ASSIGN_IMPL_(IPC_CONCAT_(ipc_try_v_, __LINE__), decl, expr)
#define IPC_TRY_ASSIGN_IMPL_(tmp, decl, expr)              \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return std::move(tmp).take_error();       \
  decl = std::move(tmp).value()
