/*
 * Checks the error values from three sides: what chains answer to Is, As, Unwrap and IsTimeout,
 * how Result carries a value or an error, and how nodes are counted and freed. The lifetime tests
 * use Probe, whose destructor bumps a counter the test owns, and Churn, which copies and drops one
 * shared error on eight threads. The last test compares allocation counts taken before and after a
 * series of walks.
 */
#include "core/engine/common/errors/errors.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/allocations.h"

namespace core::errors {
namespace {

TEST(Errors, WrapIsAndUnwrap) {
    const Error sentinel = New("base");
    Error wrapped = Wrap("outer: base", sentinel);
    Error twice = Wrap("top: outer: base", wrapped);
    EXPECT_EQ(twice.Message(), "top: outer: base");
    EXPECT_TRUE(Is(twice, sentinel));
    EXPECT_TRUE(Is(twice, wrapped));
    EXPECT_FALSE(Is(twice, New("base")));  // a new value with the same text is another error
    // Equality compares nodes, so this shows that Unwrap hands back the very node that was wrapped
    // and not an equal-looking one.
    EXPECT_EQ(Unwrap(twice), wrapped);
    EXPECT_TRUE(Unwrap(sentinel).IsNil());
    EXPECT_TRUE(Is(Error(), Error()));
    EXPECT_FALSE(Is(sentinel, Error()));
}

TEST(Errors, JoinSkipsNilAndJoinsMessages) {
    const Error a = New("a"), b = New("b");
    EXPECT_TRUE(Join({Error(), Error()}).IsNil());
    Error j = Join({a, Error(), b});
    EXPECT_EQ(j.Message(), "a\nb");
    EXPECT_TRUE(Is(j, a));
    EXPECT_TRUE(Is(j, b));
    EXPECT_TRUE(Unwrap(j).IsNil());  // a joined error has no single cause
}

TEST(Errors, SysErrorTextAndTimeout) {
    Error refused = FromErrno(ECONNREFUSED);
    EXPECT_EQ(refused.Message(), "connection refused");
    EXPECT_FALSE(IsTimeout(refused));
    EXPECT_TRUE(IsTimeout(Wrap("dial: connection timed out", FromErrno(ETIMEDOUT))));
    ASSERT_NE(As<SysError>(Wrap("x", refused)), nullptr);
    // As returns a plain pointer into the node. It outlives the temporary wrapper here only
    // because refused holds the same node.
    EXPECT_EQ(As<SysError>(Wrap("x", refused))->Code(), ECONNREFUSED);
    EXPECT_TRUE(FromErrno(0).IsNil());
}

TEST(Errors, ResultHoldsValueOrError) {
    Result<int> ok = 5;
    ASSERT_TRUE(ok.Ok());
    EXPECT_EQ(*ok, 5);
    EXPECT_TRUE(ok.Err().IsNil());
    Result<std::string> bad = New("nope");
    EXPECT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Message(), "nope");
    EXPECT_EQ(bad.ValueOr("x"), "x");
    Result<void> v;
    EXPECT_TRUE(v.Ok());
    Result<void> vbad = New("e");
    EXPECT_EQ(vbad.Err().Message(), "e");
}

// A node that counts its destruction.
class Probe final : public ErrorNode {
  public:
    explicit Probe(std::atomic<int>* gone) : gone_(gone) {}
    ~Probe() override { ++*gone_; }
    std::string Message() const override { return "probe"; }

  private:
    std::atomic<int>* gone_;
};

// Copies, moves and drops err on several threads at once.
void Churn(const Error& err) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&err] {
            Error kept;
            for (int i = 0; i < 2000; ++i) {
                Error copy = err;
                Error moved = std::move(copy);
                kept = moved;
                // Wrap adds a hold from inside another node, so the count also moves when that
                // temporary wrapper is destroyed.
                ASSERT_TRUE(Is(Wrap("w", moved), err));
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(Errors, NodeLivesUntilItsLastHolderLetsGo) {
    std::atomic<int> gone = 0;
    {
        Error made = Make<Probe>(&gone);
        // Churn joins its threads before returning, so made is the sole holder again afterwards.
        Churn(made);
        Error other = Make<Probe>(&gone);
        other = made;  // the other node has no holder left
        EXPECT_EQ(gone, 1);
        // A self-move must keep the node: the inner exchange empties made, the outer one puts the
        // pointer back and yields nil, and Release(nil) does nothing.
        made = std::move(made);
        EXPECT_EQ(made.Message(), "probe");
    }
    // The first probe went at the assignment; the second goes when both made and other leave the
    // scope.
    EXPECT_EQ(gone, 2);
}

TEST(Errors, SentinelsAreNeverFreed) {
    static std::atomic<int> gone = 0;
    static const Error probe = Sentinel(Make<Probe>(&gone));
    static const Error text = Sentinel("sentinel");
    for (const Error* s : {&probe, &text, &ErrEOF}) {
        Churn(*s);
        EXPECT_TRUE(Is(Wrap("x", *s), *s));
    }
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(text.Message(), "sentinel");
    EXPECT_FALSE(Is(text, New("sentinel")));
}

// The clean end and every walk of a chain (Is, As, IsTimeout, Unwrap) take no allocation.
TEST(Errors, WalkingAChainAllocatesNothing) {
    // The tree has six nodes: the top wrapper, the join, "a", the "b" wrapper with its system
    // error, and ErrShortWrite. The search for ErrEOF has to visit all of them.
    const Error deep = Wrap("top", Join({New("a"), Wrap("b", FromErrno(ETIMEDOUT)), ErrShortWrite}));
    const size_t before = tests::Allocations();
    Error eof = ErrEOF;
    const bool clean = Is(eof, ErrEOF);
    const bool found = Is(deep, ErrShortWrite), missing = Is(deep, ErrEOF);
    const SysError* sys = As<SysError>(deep);
    const bool timeout = IsTimeout(deep);
    Error cause = Unwrap(deep);
    // The count is taken before the checks below, since building a message allocates.
    const size_t allocated = tests::Allocations() - before;
    EXPECT_EQ(allocated, 0u);
    EXPECT_TRUE(clean);
    EXPECT_TRUE(found);
    EXPECT_FALSE(missing);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->Code(), ETIMEDOUT);
    EXPECT_TRUE(timeout);
    EXPECT_EQ(cause.Message(), "a\nb\nshort write");
}

}  // namespace
}  // namespace core::errors
