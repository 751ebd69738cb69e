#pragma once
// The Asio vocabulary of every TCP service: sockets, acceptors and timers whose
// default completion token is as_tuple(use_awaitable), so each wait in a
// coroutine yields [ec, n] and nothing throws.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tindrel::net {

namespace asio = boost::asio;

using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
using Executor = Token::executor_with_default<asio::any_io_executor>;
using Socket = Token::as_default_on_t<asio::ip::tcp::socket>;
using Acceptor = Token::as_default_on_t<asio::ip::tcp::acceptor>;
using Timer = Token::as_default_on_t<asio::steady_timer>;
using ErrorCode = boost::system::error_code;

template <class T>
using Awaitable = asio::awaitable<T>;

// A fresh strand on the context: one per connection keeps its handlers serial
// while several threads run the context.
inline Executor NewStrand(asio::io_context& ioc) { return Executor(asio::make_strand(ioc)); }

}  // namespace tindrel::net
