#pragma once
// The event loop, sockets and timers come from Boost.Asio; the code names
// them asio::, as the standard networking library would be named.
//
// asio picks its aligned allocator by what was included before it: the build
// defines BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC for every file, so allocation
// and release agree whatever the include order.

#ifndef BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
#error "build with BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC defined for every file"
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio {
using error_code = boost::system::error_code;
}  // namespace boost::asio

namespace asio = boost::asio;
