#pragma once
// The asynchronous runtime: a pool of worker threads on which every command
// except the two synchronous ones runs, plus detached background tasks.
#include <boost/asio/thread_pool.hpp>

#include <functional>

namespace pallwick::runtime {

boost::asio::thread_pool& pool();

// Runs fn on a worker thread, detached.
void spawn(std::function<void()> fn);

}  // namespace pallwick::runtime
