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

#include "app/common/fake_clock.h"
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
        current_ = this;
    }
    // A database made to replace this one stays the app's (a runner that makes the next before
    // dropping the last would otherwise leave the app on its default database).
    ~TestDatabase() {
        if (current_ == this) {
            setAppDatabase(nullptr);
            current_ = nullptr;
        }
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    database::Database& db() { return *db_; }
    std::filesystem::path file() const { return dir_ / "database.sqlite"; }

    // Runs turns (below), Qt's events (background workers answer through them) and the container's
    // pending rebuilds until `done` holds; false when it still does not after a minute.
    template <class F>
    bool until(Container& c, F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        c.flush();
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            {
                std::unique_lock lock(m_);
                cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
            }
            drain(c);
            if (QCoreApplication::instance()) QCoreApplication::processEvents();
            c.flush();
        }
        return true;
    }
    // One turn of the loop: runs what has been delivered so far, then what is due at once on a
    // fake clock (the providers hand a turn's deliveries on then).
    void drain(Container& c) {
        std::deque<std::function<void()>> turn;
        {
            std::lock_guard lock(m_);
            turn.swap(queue_);
        }
        for (auto& fn : turn) {
            fn();
            c.flush();
        }
        if (auto* fake = dynamic_cast<common::FakeClock*>(&c.clock())) fake->advance(std::chrono::milliseconds(0));
        c.flush();
    }

  private:
    static inline TestDatabase* current_ = nullptr;  // the one the app uses
    std::filesystem::path dir_;
    std::mutex m_;  // guards queue_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::unique_ptr<database::Database> db_;
};

}  // namespace app::providers::testing
