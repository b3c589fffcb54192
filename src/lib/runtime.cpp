#include "runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

namespace pallwick::runtime {

boost::asio::thread_pool& pool() {
    // Commands may block on I/O and sleeps, so keep a few more workers than cores.
    static boost::asio::thread_pool p(std::max(4u, std::thread::hardware_concurrency() * 2));
    return p;
}

void spawn(std::function<void()> fn) { boost::asio::post(pool(), std::move(fn)); }

}  // namespace pallwick::runtime
