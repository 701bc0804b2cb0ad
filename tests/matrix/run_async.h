#pragma once
// Drives an awaitable to completion on a private io_context, as the bridge does
// from its calling thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>

namespace tovan::matrix::testing {

template <typename T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  // co_spawn wants a default-constructible result; Result<T> is not one.
  auto wrapper = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto future = boost::asio::co_spawn(io, wrapper(std::move(task)), boost::asio::use_future);
  io.run();
  return std::move(*future.get());
}

}  // namespace tovan::matrix::testing
