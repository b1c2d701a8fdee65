/*
 * Checks the buffer's cursor arithmetic and its ownership rules: pooled storage is handed back at
 * the end of a scope, views leave the caller's bytes alone, and a held reference blocks Release.
 */
#include "core/engine/common/buf/buf.h"

#include <gtest/gtest.h>

namespace core::buf {
namespace {

TEST(Buffer, NewPacketIsManagedAndGoesBack) {
    uint8_t* storage;
    {
        Buffer b = NewPacket();
        EXPECT_TRUE(b.Managed());
        EXPECT_EQ(b.Len(), 0u);
        EXPECT_EQ(b.FreeLen(), kPacketSize);
        storage = b.FreeBytes().data();
    }
    // Released on destruction: the allocator hands the same storage out again.
    pool::Bytes again = pool::Get(kPacketSize);
    EXPECT_EQ(again.data(), storage);
    (void)pool::Put(std::move(again));
}

// With 64 bytes of room, start and end go from 8, 8 to 8, 13 after the write, 6, 13 after the
// header, 8, 13 after Advance and 8, 11 after Truncate. That leaves 53 free bytes, so the 100-byte
// write stores 53.
TEST(Buffer, DataAndRoom) {
    Buffer b = Buffer::NewSize(64);
    b.Reserve(8);
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(b.Write(payload), 5u);
    auto hdr = b.ExtendHeader(2);
    hdr[0] = 9;
    hdr[1] = 9;
    EXPECT_EQ(b.Len(), 7u);
    EXPECT_EQ(b.Bytes()[0], 9);
    b.Advance(2);
    b.Truncate(3);
    EXPECT_EQ(std::vector<uint8_t>(b.Bytes().begin(), b.Bytes().end()), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_THROW(b.Extend(1000), std::out_of_range);
    EXPECT_THROW(b.ExtendHeader(100), std::out_of_range);
    // Writes never go past the room.
    std::vector<uint8_t> big(100, 7);
    size_t room = b.FreeLen();
    EXPECT_EQ(b.Write(big), room);
    EXPECT_TRUE(b.IsFull());
}

TEST(Buffer, ViewsAreNotManaged) {
    std::vector<uint8_t> v(10, 1);
    Buffer a = Buffer::As(v);
    EXPECT_FALSE(a.Managed());
    EXPECT_EQ(a.Len(), 10u);
    Buffer w = Buffer::With(v);
    EXPECT_EQ(w.Len(), 0u);
    EXPECT_EQ(w.FreeLen(), 10u);
    a.Release();
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(v[0], 1);
}

TEST(Buffer, ReferencesHoldRelease) {
    Buffer b = Buffer::NewSize(100);
    b.IncRef();
    b.Release();
    EXPECT_FALSE(b.IsNull());
    b.DecRef();
    b.Release();
    EXPECT_TRUE(b.IsNull());
}

}  // namespace
}  // namespace core::buf
