#include "core/engine/common/fswatch/fswatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "tests/support/eventually.h"
#include "tests/support/peer.h"

namespace core::fswatch {
namespace {

// The owner of a watcher may drop it from inside its own callback (a reload that finds its owner
// gone): the thread then finishes on state that is still there.
TEST(Watcher, MayBeDroppedFromItsOwnCallback) {
    tests::support::TempDir dir;
    const std::string path = (dir.Path() / "watched.txt").string();
    struct Holder {
        std::mutex mu;  // guards watcher
        std::unique_ptr<Watcher> watcher;
        std::atomic<int> calls{0};
    };
    auto holder = std::make_shared<Holder>();
    std::weak_ptr<Holder> weak = holder;
    auto w = Watcher::Start({path}, [weak](const std::string&) {
        auto h = weak.lock();
        if (!h) return;
        std::unique_ptr<Watcher> gone;
        {
            std::lock_guard lock(h->mu);
            gone = std::move(h->watcher);
        }
        ++h->calls;
        gone.reset();  // the watcher ends here, on its own thread
    });
    ASSERT_TRUE(w) << w.Err().Message();
    {
        std::lock_guard lock(holder->mu);
        holder->watcher = std::move(*w);
    }
    std::ofstream(path) << "one";
    EXPECT_TRUE(tests::Eventually([&] { return holder->calls.load() > 0; }));
    std::ofstream(path) << "two";  // nobody listens any more
    std::lock_guard lock(holder->mu);
    EXPECT_EQ(holder->watcher, nullptr);
}

}  // namespace
}  // namespace core::fswatch
