#include "core/engine/transport/anytls/util/util.h"

#include <exception>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"

namespace core::anytls::util {

void StartRoutine(runtime::ContextPtr ctx, std::chrono::steady_clock::duration d, std::function<void()> f) {
    runtime::Spawn([](runtime::ContextPtr ctx, std::chrono::steady_clock::duration d,
                      std::function<void()> f) -> runtime::Task<void> {
        for (;;) {
            if (co_await runtime::Sleep(ctx, d)) co_return;
            try {
                f();
            } catch (const std::exception& e) {
                log::Errorln("[BUG] %s %s", e.what(), "");
                co_return;
            } catch (...) {
                log::Errorln("[BUG] %s %s", "unknown exception", "");
                co_return;
            }
            if (ctx->Done()) co_return;
        }
    }(std::move(ctx), d, std::move(f)));
}

}  // namespace core::anytls::util
