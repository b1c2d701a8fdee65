// The Sudoku outbound's settings: padding defaults, the mask block's precedence, the multiplex
// mode, and the refused options and metadata.

#include "core/engine/adapter/outbound/sudoku.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"

namespace core::adapter::outbound {
namespace {

// The smallest option set NewSudoku accepts: the cases below show that server, port and key are
// all required. A case starts from a fresh copy, so its edit is the one difference being tested.
SudokuOption Base() {
    SudokuOption o;
    o.Name = "su";
    o.Server = "127.0.0.1";
    o.Port = 8443;
    o.Key = "k";
    return o;
}

TEST(Sudoku, Settings) {
    struct Case {
        std::function<void(SudokuOption&)> edit;
        // Expected bounds of a built outbound. Refused rows carry 0, 0 as filler, because the loop
        // moves on before comparing them.
        int min, max;
        bool maskOff;
        const char* err;  // a prefix; nullptr: built
    } cases[] = {
        {[](SudokuOption&) {}, 10, 30, false, nullptr},
        {[](SudokuOption& o) { o.PaddingMin = 40; }, 40, 40, false, nullptr},
        {[](SudokuOption& o) { o.PaddingMax = 5; }, 5, 5, false, nullptr},
        {[](SudokuOption& o) {
             // With both bounds given, a conflict is an error. With one given, the defaults of 10
             // and 30 yield to it: min 40 lifts max from 30 to 40, and max 5 lowers min from 10 to
             // 5.
             o.PaddingMin = 50;
             o.PaddingMax = 20;
         },
         0, 0, false, "padding-max (20) must be >= padding-min (50)"},
        {[](SudokuOption& o) { o.HTTPMask = false; }, 10, 30, true, nullptr},
        {[](SudokuOption& o) {
             // The flag alone turns the mask off, as the row above shows. Once an options block is
             // present, even a default one, the block decides and the mask stays on.
             o.HTTPMask = false;
             o.HTTPMaskOptions = SudokuHTTPMaskOption{};
         },
         10, 30, false, nullptr},
        {[](SudokuOption& o) { o.Server = ""; }, 0, 0, false, "server is required"},
        {[](SudokuOption& o) { o.Port = 0; }, 0, 0, false, "invalid port: 0"},
        {[](SudokuOption& o) { o.Key = ""; }, 0, 0, false, "key is required"},
        {[](SudokuOption& o) { o.TableType = "x"; }, 0, 0, false, "table-type must be prefer_ascii"},
        {[](SudokuOption& o) { o.CustomTable = "xxppvvv"; }, 0, 0, false,
         "build table(s) failed: custom table must have 8 symbols, got 7"},
        {[](SudokuOption& o) { o.PathRoot = "a/b"; }, 0, 0, false,
         "invalid http-mask-path-root: must be a single path segment"},
        {[](SudokuOption& o) { o.HTTPMaskMode = "ws"; }, 10, 30, false, nullptr},
        {[](SudokuOption& o) { o.HTTPMaskMode = "tunnel"; }, 0, 0, false,
         "invalid http-mask-mode: tunnel, must be one of: legacy, stream, poll, auto, ws"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        SudokuOption o = Base();
        cases[i].edit(o);
        Result<std::shared_ptr<Sudoku>> s = NewSudoku(std::move(o));
        if (cases[i].err) {
            ASSERT_FALSE(s);
            // Compares just as many characters as the expected text has, so a row may give the
            // start of a longer message.
            EXPECT_EQ(s.Err().Message().substr(0, strlen(cases[i].err)), cases[i].err) << s.Err().Message();
            continue;
        }
        ASSERT_TRUE(s) << s.Err().Message();
        EXPECT_EQ((*s)->Config().PaddingMin, cases[i].min);
        EXPECT_EQ((*s)->Config().PaddingMax, cases[i].max);
        EXPECT_EQ((*s)->Config().DisableHTTPMask, cases[i].maskOff);
        EXPECT_EQ((*s)->Type(), constant::AdapterType::Sudoku);
        EXPECT_EQ((*s)->Addr(), "127.0.0.1:8443");
    }
}

TEST(Sudoku, MultiplexPrecedenceAndMetadata) {
    SudokuOption o = Base();
    o.Multiplex = " on ";
    o.HTTPMaskMultiplex = "off";
    // The mask's own multiplex setting wins over the general one, so "off" is expected although
    // the general value, once trimmed, reads "on".
    Result<std::shared_ptr<Sudoku>> s = NewSudoku(std::move(o));
    ASSERT_TRUE(s) << s.Err().Message();
    EXPECT_EQ((*s)->Config().MultiplexMode(), "off");
    // Port 0 makes this no usable destination. The refusal comes from the metadata check, so the
    // test needs no server listening on 8443.
    Result<constant::ConnPtr> c =
        runtime::RunSync((*s)->DialContext(nullptr, testing_support::Meta("a.example", "", 0)));
    EXPECT_EQ(c.Err().Message(), "invalid metadata for sudoku outbound");
}

}  // namespace
}  // namespace core::adapter::outbound
