#pragma once

// For the providers' tests: a database over a fresh directory whose results are delivered on the
// test's own thread, when the test runs them, so that a test on a fake clock waits for each
// delivery itself.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <QCoreApplication>

#include "app/database/database.h"
#include "app/database/db_test_support.h"
#include "app/providers/container.h"
#include "app/providers/database.h"

namespace app::providers::testing {

class TestDatabase {
  public:
    TestDatabase() : dir_(database::testing::MakeTempDir()) {
        db_ = std::make_unique<database::Database>([f = file()] { return f; },
                                                   [this](std::function<void()> fn) {
                                                       std::lock_guard lock(m_);
                                                       queue_.push_back(std::move(fn));
                                                       cv_.notify_all();
                                                   });
        setAppDatabase(db_.get());
    }
    ~TestDatabase() {
        setAppDatabase(nullptr);
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    database::Database& db() { return *db_; }
    std::filesystem::path file() const { return dir_ / "database.sqlite"; }

    // Runs deliveries, Qt's events (background workers answer through them) and the container's
    // pending rebuilds until `done` holds; false when it still does not after a minute.
    template <class F>
    bool until(Container& c, F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        c.flush();
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::function<void()> fn;
            {
                std::unique_lock lock(m_);
                if (cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); })) {
                    fn = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            if (fn) fn();
            if (QCoreApplication::instance()) QCoreApplication::processEvents();
            c.flush();
        }
        return true;
    }
    // Runs what has been delivered so far.
    void drain(Container& c) {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(m_);
                if (queue_.empty()) break;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
            c.flush();
        }
    }

  private:
    std::filesystem::path dir_;
    std::mutex m_;  // guards queue_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::unique_ptr<database::Database> db_;
};

}  // namespace app::providers::testing
