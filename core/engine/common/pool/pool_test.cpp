#include "core/engine/common/pool/pool.h"

#include <thread>

#include <gtest/gtest.h>

namespace core::pool {
namespace {

TEST(Allocator, SizeClasses) {
    struct Case {
        int64_t size;
        size_t cap;
    };
    const Case cases[] = {{1, 64},      {64, 64},       {65, 128},      {128, 128},     {129, 256},
                          {1000, 1024}, {16384, 16384}, {17408, 32768}, {65536, 65536}, {65537, 65537}};
    auto local = NewAllocator();
    for (Allocator* a : {local.get(), static_cast<Allocator*>(nullptr)}) {
        for (const Case& c : cases) {
            Bytes b = a ? a->Get(c.size) : Get(c.size);
            EXPECT_EQ(b.size(), static_cast<size_t>(c.size)) << c.size;
            EXPECT_EQ(b.capacity(), c.cap) << c.size;
            Error err = a ? a->Put(std::move(b)) : Put(std::move(b));
            EXPECT_FALSE(err) << c.size;
        }
    }
}

TEST(Allocator, EmptyAndNegative) {
    Bytes b = Get(0);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_FALSE(Put(std::move(b)));
    EXPECT_THROW(Get(-1), std::out_of_range);
}

TEST(Allocator, PutRejectsOddCapacities) {
    auto a = NewAllocator();
    Error err = a->Put(Bytes::Make(48, 48));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "allocator Put() incorrect buffer size");
    EXPECT_TRUE(errors::Is(err, ErrIncorrectBufferSize));
    // Powers of two outside the classes are accepted and dropped.
    EXPECT_FALSE(a->Put(Bytes::Make(32, 32)));
    EXPECT_FALSE(a->Put(Bytes::Make(131072, 131072)));
    Bytes fresh = a->Get(32);
    EXPECT_EQ(fresh.capacity(), 64u);
}

TEST(Allocator, ReslicedBufferReturnsToItsClass) {
    auto a = NewAllocator();
    Bytes b = a->Get(100);
    uint8_t* storage = b.data();
    b.resize(10);
    ASSERT_FALSE(a->Put(std::move(b)));
    Bytes again = a->Get(128);
    EXPECT_EQ(again.data(), storage);
    EXPECT_EQ(again.capacity(), 128u);
    // A foreign power-of-two buffer joins the list all the same.
    Bytes foreign = Bytes::Make(0, 256);
    uint8_t* f = foreign.data();
    ASSERT_FALSE(a->Put(std::move(foreign)));
    EXPECT_EQ(a->Get(200).data(), f);
}

TEST(Allocator, ReusesAcrossThreads) {
    // Buffers taken on one thread and put back on another keep circulating without growing.
    constexpr int kRounds = 20000;
    std::vector<Bytes> handoff;
    std::mutex mu;
    std::thread producer([&] {
        for (int i = 0; i < kRounds; ++i) {
            Bytes b = Get(16384);
            b[0] = static_cast<uint8_t>(i);
            std::lock_guard lock(mu);
            handoff.push_back(std::move(b));
        }
    });
    std::thread consumer([&] {
        int got = 0;
        while (got < kRounds) {
            std::vector<Bytes> batch;
            {
                std::lock_guard lock(mu);
                batch.swap(handoff);
            }
            for (auto& b : batch) {
                EXPECT_EQ(b.capacity(), 16384u);
                EXPECT_FALSE(Put(std::move(b)));
                ++got;
            }
            std::this_thread::yield();
        }
    });
    producer.join();
    consumer.join();
}

TEST(Allocator, PutsAfterTheThreadsCacheIsGone) {
    // A thread-local made before the thread's first buffer is destroyed after the thread's cache,
    // as are statics at exit: what it takes and puts back then goes to the shared lists.
    struct Holder {
        Bytes b;
        ~Holder() {
            EXPECT_FALSE(Put(std::move(b)));
            Bytes again = Get(256);
            EXPECT_EQ(again.capacity(), 256u);
            EXPECT_FALSE(Put(std::move(again)));
        }
    };
    std::thread([] {
        thread_local Holder holder;
        holder.b = Get(256);
        EXPECT_FALSE(Put(Get(256)));  // the thread's cache holds one of the class
    }).join();
}

TEST(ByteBufferPool, ResetOnPut) {
    auto b = GetBuffer();
    b->WriteString("hello");
    EXPECT_EQ(b->Next(2).size(), 2u);
    EXPECT_EQ(b->Len(), 3u);
    PutBuffer(std::move(b));
    auto c = GetBuffer();
    EXPECT_EQ(c->Len(), 0u);
}

}  // namespace
}  // namespace core::pool
