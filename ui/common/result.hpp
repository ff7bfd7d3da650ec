// Result<T>: the value of a fallible UI step, or an English error text.
//
// The UI's own: ui/ sits above the bridge and reads no header of the core.
// A core call's failure arrives as its error text (CallResult) and goes on
// from here. Reading the value of a failure (or the error of a success) is a
// bug in the caller and stops there with the text. Plain values; any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltrano::ui {

struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};

namespace detail {
[[noreturn]] inline void badResultAccess(const char* what, const std::string* error) {
  std::fprintf(stderr, "%s%s%s\n", what, error ? ": " : "", error ? error->c_str() : "");
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(); return *std::get_if<0>(&v_); }
  const T& value() const& { check(); return *std::get_if<0>(&v_); }
  T&& value() && { check(); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback)); }

  const Error& error_value() const {
    if (ok()) detail::badResultAccess("Result::error() called on a success", nullptr);
    return *std::get_if<1>(&v_);
  }
  const std::string& error() const { return error_value().text; }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  void check() const {
    if (!ok()) detail::badResultAccess("Result::value() called on an error", &std::get_if<1>(&v_)->text);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) detail::badResultAccess("Result::value() called on an error", &e_->text);
  }
  const Error& error_value() const {
    if (ok()) detail::badResultAccess("Result::error() called on a success", nullptr);
    return *e_;
  }
  const std::string& error() const { return error_value().text; }
  friend bool operator==(const Result&, const Result&) = default;

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status ok_status() { return {}; }

}  // namespace veltrano::ui

// Returns the error of a Result-valued expression from the enclosing function.
#define UI_TRY(expr)                                                  \
  do {                                                                \
    auto&& ui_try_r_ = (expr);                                        \
    if (!ui_try_r_.ok()) return ::veltrano::ui::Error{ui_try_r_.error()}; \
  } while (0)

#define UI_CONCAT_INNER_(a, b) a##b
#define UI_CONCAT_(a, b) UI_CONCAT_INNER_(a, b)
// UI_TRY_ASSIGN(auto x, expr): binds the value of expr, or returns its error.
#define UI_TRY_ASSIGN(decl, expr) UI_TRY_ASSIGN_IMPL_(UI_CONCAT_(ui_try_v_, __LINE__), decl, expr)
#define UI_TRY_ASSIGN_IMPL_(tmp, decl, expr)                   \
  auto tmp = (expr);                                           \
  if (!tmp.ok()) return ::veltrano::ui::Error{tmp.error()};    \
  decl = std::move(tmp).value()
