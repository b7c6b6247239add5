// Test helper: runs one coroutine to completion on an io_context and returns its value; other
// coroutines on the context run meanwhile and may stay parked afterwards.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace tessik::testing {

template <class T>
T RunCo(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr err;
  bool done = false;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    out = std::move(v);
    done = true;
  });
  // Other coroutines may stay parked (that is what some tests check), so run only until ours ends.
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

}  // namespace tessik::testing
