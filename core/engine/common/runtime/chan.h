#pragma once

// Queues between tasks. A Go channel becomes a concurrent_channel; `select` becomes awaitable
// operators or a parallel_group.
//
// Unlike a Go channel, close() discards what is still buffered and fails every pending and later
// operation with channel_closed. A writer whose readers must see every item ends the stream with an
// end value of its own (or closes an unbuffered channel only after its last send completed).

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace core::runtime {

template <class T>
using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace core::runtime
