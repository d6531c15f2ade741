#pragma once
// The one event-loop library of the program and the few names every layer uses.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmoth {
namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;
using ErrorCode = boost::system::error_code;
// Completion token that turns errors into values: co_await op(..., kUse) gives a tuple.
inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}  // namespace quillmoth
