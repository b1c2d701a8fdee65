/*
 * Checks the integer and array helpers against in-memory streams. One reader returns single bytes,
 * so every wider value has to be assembled over several Read calls, and the other cases run
 * streams dry at and inside a field.
 */
#include "core/engine/common/io/io.h"

#include <gtest/gtest.h>

namespace core::io {
namespace {

// Hands out one byte per call, to exercise the loops.
class TrickleReader final : public Reader {
  public:
    explicit TrickleReader(std::string data) : data_(std::move(data)) {}
    Result<size_t> Read(std::span<uint8_t> buf) override {
        if (pos_ == data_.size()) return errors::ErrEOF;
        // ReadFull passes only a non-empty rest of its buffer, so index 0 exists.
        buf[0] = static_cast<uint8_t>(data_[pos_++]);
        return size_t{1};
    }

  private:
    std::string data_;
    size_t pos_ = 0;
};

TEST(Io, BigEndianRoundTrip) {
    std::string out;
    StringWriter w(out);
    ASSERT_FALSE(WriteBigEndian<int64_t>(w, -2));
    ASSERT_FALSE(WriteBigEndian<uint8_t>(w, 7));
    ASSERT_FALSE(WriteBigEndian<uint64_t>(w, 0x0102030405060708));
    // 8 + 1 + 8 bytes; the last value therefore starts at offset 9.
    ASSERT_EQ(out.size(), 17u);
    EXPECT_EQ(out.substr(9), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
    TrickleReader r(out);
    EXPECT_EQ(*ReadBigEndian<int64_t>(r), -2);
    EXPECT_EQ(*ReadBigEndian<uint8_t>(r), 7);
    EXPECT_EQ(*ReadBigEndian<uint64_t>(r), 0x0102030405060708u);
    // All 17 bytes are used up, so the read fails before its first byte and gives the plain end
    // error.
    EXPECT_TRUE(errors::Is(ReadBigEndian<uint8_t>(r).Err(), errors::ErrEOF));
}

TEST(Io, EndOfData) {
    BytesReader partial(std::string_view("\x01\x02", 2));
    EXPECT_TRUE(errors::Is(ReadBigEndian<uint32_t>(partial).Err(), errors::ErrUnexpectedEOF));
    BytesReader empty(std::string_view{});
    EXPECT_TRUE(errors::Is(ReadBigEndian<uint32_t>(empty).Err(), errors::ErrEOF));
}

TEST(Io, ReadArrayGrowsWithTheData) {
    std::string data(24, '\x01');
    BytesReader r(data);
    std::vector<uint64_t> words;
    // 24 bytes are exactly three 8-byte elements, all requested in one chunk.
    ASSERT_FALSE(ReadArray(r, 3, words));
    EXPECT_EQ(words.size(), 3u);

    // An announced count far beyond the input fails without reserving the announced size.
    BytesReader small(data);
    std::vector<uint64_t> big;
    // The first chunk is 2^20 / 8 + 1 = 131073 elements. Its read gets 24 bytes and then the end,
    // so the error already comes from ReadFull and no second chunk is allocated.
    Error err = ReadArray(small, uint64_t{1} << 40, big);
    EXPECT_TRUE(errors::Is(err, errors::ErrUnexpectedEOF));
    EXPECT_TRUE(big.empty());
    // Capacity counts elements: one chunk of 131073 stays well below 1048576.
    EXPECT_LT(big.capacity(), size_t{1} << 20);
}

}  // namespace
}  // namespace core::io
