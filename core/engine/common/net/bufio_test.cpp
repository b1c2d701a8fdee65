/*
 * Checks the buffered and cached connection wrappers against scripted sources, mainly that bytes
 * keep their order when they are peeked, put back, prepended or handed over. A ScriptConn plays
 * the network: one read yields at most one string of its list, and its reads counter shows whether
 * a wrapper touched it. RunSync finishes each awaitable before the next step, so a case is a plain
 * sequence on one reader. Peeked text is compared before the next operation, because the span
 * points into the reader's buffer.
 */
#include "core/engine/common/net/bufio.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/task.h"

namespace core::net {
namespace {

using runtime::RunSync;
using testing::Bytes;
using testing::ScriptConn;
using testing::Text;

// Does a single Read and drops its error, so a short result is normal and the end of the stream
// looks like an empty string. A count above n would lengthen the result with zero bytes, which
// makes overclaimed counts visible.
std::string ReadN(Conn& c, size_t n) {
    std::string out(n, '\0');
    auto r = RunSync(c.Read({reinterpret_cast<uint8_t*>(out.data()), n}));
    out.resize(r.n);
    return out;
}

TEST(BufferedConn, NewKeepsAnExistingOne) {
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{"abc"});
    auto b = NewBufferedConn(src);
    (void)RunSync(b->Peek(1));
    EXPECT_TRUE(b->Peeked());
    auto again = NewBufferedConn(b);
    // The same object must come back: a second wrapper would start with its own empty buffer and
    // lose the peeked flag. The read count stays at 1, so wrapping again reads nothing.
    EXPECT_EQ(again, b);
    EXPECT_TRUE(again->Peeked());
    EXPECT_EQ(src->reads, 1);
}

TEST(BufferedConn, PeekThenReadDeliversInOrder) {
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{"hel", "lo world"});
    auto b = NewBufferedConn(src);
    // "hel" is only 3 bytes, so Peek has to read the source twice. The buffer then holds 11 bytes;
    // taking 2 leaves the 9 of "llo world".
    auto pk = RunSync(b->Peek(5));
    EXPECT_FALSE(pk.err);
    EXPECT_EQ(Text(pk.data), "hello");
    EXPECT_EQ(ReadN(*b, 2), "he");
    EXPECT_EQ(ReadN(*b, 100), "llo world");
    EXPECT_EQ(b->Buffered(), 0u);
}

TEST(BufferedConn, PeekErrors) {
    auto ended = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<std::string>{}));
    auto pk = RunSync(ended->Peek(1));
    EXPECT_TRUE(pk.data.empty());
    EXPECT_TRUE(errors::Is(pk.err, errors::ErrEOF));
    // The flag records that a peek was tried, even one that failed.
    EXPECT_TRUE(ended->Peeked());

    auto b = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<std::string>{std::string(5000, 'x')}));
    // 5000 bytes cannot fit into 4096, so Peek returns the full buffer together with the error
    // instead of growing.
    auto big = RunSync(b->Peek(5000));
    EXPECT_EQ(big.err, ErrBufferFull);
    EXPECT_EQ(big.data.size(), kDefaultBufferedSize);
    EXPECT_EQ(RunSync(b->Peek(-1)).err, ErrNegativeCount);
    // A hostile length never allocates or reads past the buffer.
    EXPECT_EQ(RunSync(b->Peek(int64_t{1} << 62)).err, ErrBufferFull);
    EXPECT_EQ(RunSync(b->Discard(-5)).err, ErrNegativeCount);
}

TEST(BufferedConn, DiscardAndBytes) {
    auto b = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<std::string>{"abcdef", "gh"}));
    // Crosses a read boundary: 6 bytes of "abcdef" and 1 of "gh" go, leaving 'h'.
    auto d = RunSync(b->Discard(7));
    EXPECT_EQ(d.n, 7u);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(*RunSync(b->ReadByte()), 'h');
    EXPECT_FALSE(b->UnreadByte());
    // Only one step back is possible; a second needs another ReadByte first.
    EXPECT_EQ(b->UnreadByte(), ErrInvalidUnreadByte);
    EXPECT_EQ(*RunSync(b->ReadByte()), 'h');
    auto tail = RunSync(b->Discard(10));
    EXPECT_EQ(tail.n, 0u);
    EXPECT_TRUE(errors::Is(tail.err, errors::ErrEOF));
}

TEST(BufferedConn, PrependWithoutAllocating) {
    auto b = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<std::string>{"0123456789"}));
    EXPECT_EQ(ReadN(*b, 3), "012");
    auto* before = b->Reader()->BufferedBytes().data();
    // The 3 bytes already read left 3 free places in front, exactly enough for "abc", so the start
    // moves back and nothing is reallocated.
    b->PrependData(Bytes("abc"));
    EXPECT_EQ(b->Reader()->BufferedBytes().data(), before - 3);
    EXPECT_EQ(b->Reader()->Size(), kDefaultBufferedSize);
    // Prepending must clear the remembered byte: the last one read, '2', no longer sits directly
    // before the buffered data.
    EXPECT_EQ(b->UnreadByte(), ErrInvalidUnreadByte);
    EXPECT_EQ(ReadN(*b, 100), "abc3456789");
}

TEST(BufferedConn, PrependGrowsToPowersOfTwo) {
    auto empty = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<std::string>{}));
    empty->PrependData(Bytes(std::string(5000, 'p')));
    EXPECT_EQ(empty->Reader()->Size(), 8192u);
    EXPECT_EQ(empty->Buffered(), 5000u);

    auto full =
        NewBufferedConn(std::make_shared<ScriptConn>(std::vector<std::string>{std::string(4000, 'b')}));
    EXPECT_EQ(RunSync(full->Peek(4000)).data.size(), 4000u);
    // 4000 + 100 = 4100 bytes exceed 4096, so the buffer moves to 8192 and must carry the old
    // content along behind the new.
    full->PrependData(Bytes(std::string(100, 'a')));
    EXPECT_EQ(full->Reader()->Size(), 8192u);
    auto head = ReadN(*full, 4100);
    EXPECT_EQ(head, std::string(100, 'a') + std::string(4000, 'b'));
}

TEST(BufferedConn, AppendAndGrow) {
    auto b = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<std::string>{"tail"}));
    EXPECT_TRUE(b->AppendData(Bytes("head-")));
    b->Grow(10000);
    EXPECT_EQ(b->Reader()->Size(), 16384u);
    EXPECT_EQ(b->Buffered(), 5u);
    // A read served from the buffer stops at its end and does not top up from the source, hence
    // two reads for "head-" and "tail".
    EXPECT_EQ(ReadN(*b, 100), "head-");
    EXPECT_EQ(ReadN(*b, 100), "tail");
    EXPECT_EQ(GrowthSize(1), 1u);
    EXPECT_EQ(GrowthSize(4097), 8192u);
}

TEST(BufferedConn, ReadCachedHandsOverThenDrops) {
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{"peeked", "later"});
    auto b = NewBufferedConn(src);
    (void)RunSync(b->Peek(6));
    EXPECT_FALSE(b->ReaderReplaceable());
    buf::Buffer cached = b->ReadCached();
    EXPECT_FALSE(cached.Managed());
    EXPECT_EQ(Text(cached.Bytes()), "peeked");
    // With nothing left to hand over the result is null and the reader is gone. Later reads go to
    // the connection itself, so "later" still arrives.
    EXPECT_TRUE(b->ReadCached().IsNull());
    EXPECT_TRUE(b->ReaderReplaceable());
    EXPECT_EQ(b->Reader(), nullptr);
    EXPECT_EQ(ReadN(*b, 100), "later");
    EXPECT_TRUE(b->ReadCached().IsNull());
}

TEST(BufferedConn, ReadBufferTakesBufferedBytesFirst) {
    auto b = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<std::string>{"abcdef", "xyz"}));
    (void)RunSync(b->Peek(6));
    buf::Buffer small = buf::Buffer::NewSize(4);
    EXPECT_FALSE(RunSync(b->ReadBuffer(small)));
    EXPECT_EQ(Text(small.Bytes()), "abcd");
    buf::Buffer rest = buf::Buffer::NewSize(64);
    // There is room for 64 bytes, but only the 2 left in the buffer are delivered; the source
    // waits for the next call.
    EXPECT_FALSE(RunSync(b->ReadBuffer(rest)));
    EXPECT_EQ(Text(rest.Bytes()), "ef");
    // ReadBuffer adds behind existing content, so "ef" has to be cleared before "xyz" is compared.
    rest.Reset();
    EXPECT_FALSE(RunSync(b->ReadBuffer(rest)));
    EXPECT_EQ(Text(rest.Bytes()), "xyz");
}

TEST(BufferedConn, WarpWithReader) {
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{"GET / HTTP/1.1\r\n\r\nbody"});
    auto reader = std::make_shared<BufReader>(src);
    // A reader that has taken nothing has no bytes to keep, so the connection comes back
    // unwrapped.
    ConnPtr same = WarpConnWithBioReader(src, std::make_shared<BufReader>(src));
    EXPECT_EQ(same, src);
    // The request line and the blank line are 14 + 4 = 18 bytes; discarding them leaves "body"
    // buffered in the reader.
    auto line = RunSync(reader->Peek(18));
    EXPECT_FALSE(line.err);
    (void)RunSync(reader->Discard(18));
    ConnPtr w = WarpConnWithBioReader(src, reader);
    auto bc = std::dynamic_pointer_cast<BufferedConn>(w);
    ASSERT_NE(bc, nullptr);
    EXPECT_TRUE(bc->Peeked());
    EXPECT_EQ(WarpConnWithBioReader(bc, reader), w);
    EXPECT_EQ(ReadN(*w, 100), "body");
}

// A source that claims to have read more than it was given room for.
class Overclaiming final : public Conn {
  public:
    Task<IoResult> Read(std::span<uint8_t> p) override {
        std::fill(p.begin(), p.end(), 'z');
        // Only p is filled, yet the count is 1000 higher. Taken at face value, a 4096-byte fill
        // would put the write position at 5096, past the end of the buffer.
        co_return IoResult{p.size() + 1000, {}};
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override { co_return IoResult{p.size(), {}}; }
    Error Close() override { return {}; }
    AddrPtr LocalAddr() const override { return nullptr; }
    AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }
};

TEST(BufferedConn, CountsBeyondTheRoomAreCut) {
    auto b = NewBufferedConn(std::make_shared<Overclaiming>());
    EXPECT_EQ(ReadN(*b, 10), std::string(10, 'z'));
    EXPECT_LE(b->Buffered(), kDefaultBufferedSize);
    auto pk = RunSync(b->Peek(100));
    EXPECT_EQ(pk.data.size(), 100u);
    std::string big = ReadN(*b, 10000);
    // Only an upper bound is checked, since a read may stop at the bytes still buffered.
    EXPECT_LE(big.size(), 10000u);
    buf::Buffer room = buf::Buffer::NewSize(64);
    // Two calls drop the reader whether or not bytes are left in it, so ReadBuffer below meets the
    // source directly and its claim of 1064 must be cut to 64.
    b->ReadCached();
    b->ReadCached();
    EXPECT_FALSE(RunSync(b->ReadBuffer(room)));
    EXPECT_EQ(room.Len(), 64u);
}

TEST(CachedConn, CachedBytesFirstWithoutReading) {
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{"network"});
    ConnPtr c = NewCachedConn(src, {'a', 'b', 'c', 'd'});
    EXPECT_EQ(ReadN(*c, 10), "abcd");
    EXPECT_EQ(src->reads, 0);
    // Once the last cached byte is delivered, a copier may skip this wrapper; before that it would
    // miss data.
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_EQ(ReadN(*c, 10), "network");
    EXPECT_EQ(src->reads, 1);

    auto cc = std::dynamic_pointer_cast<CachedConn>(NewCachedConn(src, {'x', 'y'}));
    EXPECT_FALSE(cc->ReaderReplaceable());
    EXPECT_EQ(Text(cc->ReadCached().Bytes()), "xy");
    EXPECT_TRUE(cc->ReadCached().IsNull());
}

}  // namespace
}  // namespace core::net
