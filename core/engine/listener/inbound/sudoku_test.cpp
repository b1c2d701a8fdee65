// The Sudoku inbound's option handling: the key check and the mask block's precedence.

#include "core/engine/listener/inbound/sudoku.h"

#include <gtest/gtest.h>

namespace core::listenerinbound {
namespace {

TEST(SudokuInbound, KeyAndMaskBlock) {
    SudokuOption none;
    none.NameStr = "in";
    none.Port = "0";
    EXPECT_EQ(NewSudoku(none).Err().Message(), "sudoku inbound requires key");

    SudokuOption o = none;
    o.Key = "k";
    o.DisableHTTPMask = true;
    o.PathRoot = " outer ";
    o.Fallback = " 127.0.0.1:80 ";
    o.HTTPMask = SudokuHTTPMaskOption{false, "", "   "};
    Result<std::shared_ptr<Sudoku>> in = NewSudoku(o);
    ASSERT_TRUE(in) << in.Err().Message();
    EXPECT_FALSE((*in)->ServerConfig().DisableHTTPMask);
    EXPECT_EQ((*in)->ServerConfig().PathRoot, "outer");
    EXPECT_EQ((*in)->ServerConfig().Fallback, "127.0.0.1:80");
}

}  // namespace
}  // namespace core::listenerinbound
