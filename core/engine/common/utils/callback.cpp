/*
 * Moves a callable into a task on the blocking pool and returns without waiting for it.
 */
#include "core/engine/common/utils/callback.h"

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engine/common/runtime/runtime.h"

namespace core::utils::detail {

void RunDetached(std::function<void()> fn) {
    boost::asio::post(runtime::BlockingPool(), [fn = std::move(fn)] {
        // An exception that left the task would end the process through std::terminate.
        try {
            fn();
        } catch (const std::exception& e) {
            runtime::ReportPanic(e.what());
        } catch (...) {
            runtime::ReportPanic("unknown exception");
        }
    });
}

}  // namespace core::utils::detail
