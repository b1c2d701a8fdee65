#include "core/engine/common/errors/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace core::errors
