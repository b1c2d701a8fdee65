#pragma once

// Queues between tasks. A Go channel becomes a concurrent_channel; `select` becomes awaitable
// operators or a parallel_group.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace core::runtime {

template <class T>
using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace core::runtime
