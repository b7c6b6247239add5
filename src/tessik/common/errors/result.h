// Result<T>: a value or the core's error value, for operations that return something or fail.
#pragma once

#include <cstdlib>
#include <utility>
#include <variant>

#include "tessik/common/errors/error.h"

namespace tessik::errors {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {
    if (!std::get<1>(v_)) std::abort();  // a Result must not hold a success as its error
  }

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error error() const { return v_.index() == 1 ? std::get<1>(v_) : Error(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tessik::errors

namespace tessik {
using errors::Result;
}  // namespace tessik
