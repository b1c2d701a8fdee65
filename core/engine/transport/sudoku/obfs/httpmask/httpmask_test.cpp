// The legacy mask header as written and as skipped, and the path-root helpers.

#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"

namespace core::sudoku::httpmask {
namespace {

using net::testing::ScriptConn;
using runtime::RunSync;

std::string lineOf(const std::string& h, const std::string& prefix) {
    const size_t at = h.find("\r\n" + prefix);
    if (at == std::string::npos) return "";
    return h.substr(at + 2, h.find("\r\n", at + 2) - at - 2);
}

TEST(SudokuHTTPMask, HeadersAreWellFormedAndSkippedWhole) {
    bool sawPost = false, sawUpgrade = false;
    for (int i = 0; i < 200; ++i) {
        const std::string h = randomRequestHeader("cdn.example:8443", " /cdn/ ");
        ASSERT_GE(h.size(), 4u);
        EXPECT_TRUE(LooksLikeHTTPRequestStart({reinterpret_cast<const uint8_t*>(h.data()), 4}));
        EXPECT_EQ(h.substr(h.size() - 4), "\r\n\r\n");
        EXPECT_NE(h.find(" /cdn/"), std::string::npos);
        EXPECT_EQ(lineOf(h, "Host: "), "Host: cdn.example:8443");
        if (h.rfind("POST ", 0) == 0) {
            sawPost = true;
            const long len = std::stol(lineOf(h, "Content-Length: ").substr(16));
            EXPECT_GE(len, 4096);
            EXPECT_LE(len, 10485760);
            const std::string ref = lineOf(h, "Referer: ");
            if (!ref.empty()) {
                EXPECT_EQ(ref, "Referer: https://cdn.example/");
            }
        } else {
            sawUpgrade = true;
            const std::string key = lineOf(h, "Sec-WebSocket-Key: ");
            EXPECT_EQ(key.size(), 19u + 24u);
            EXPECT_EQ(key.substr(key.size() - 2), "==");
            EXPECT_EQ(lineOf(h, "Origin: "), "Origin: https://cdn.example");
        }
        auto src = std::make_shared<ScriptConn>(std::vector<std::string>{h + "after"});
        bufReader br;
        br.conn = src.get();
        ConsumeResult r = RunSync(ConsumeHeader(br));
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(std::string(r.consumed.begin(), r.consumed.end()), h);
        std::vector<uint8_t> rest = br.Drain();
        EXPECT_EQ(std::string(rest.begin(), rest.end()), "after");
    }
    EXPECT_TRUE(sawPost);
    EXPECT_TRUE(sawUpgrade);
}

TEST(SudokuHTTPMask, RecognitionAndRefusals) {
    for (const char* s : {"GET ", "DELE", "POST", "OPTI"}) {
        EXPECT_TRUE(LooksLikeHTTPRequestStart({reinterpret_cast<const uint8_t*>(s), 4})) << s;
    }
    for (const char* s : {"get ", "CONN"}) {
        EXPECT_FALSE(LooksLikeHTTPRequestStart({reinterpret_cast<const uint8_t*>(s), 4})) << s;
    }
    EXPECT_FALSE(LooksLikeHTTPRequestStart({reinterpret_cast<const uint8_t*>("GET"), 3}));

    struct Case {
        std::string in;
        const char* error;  // nullptr: consumed whole
    } cases[] = {
        {"CONNECT a:443 HTTP/1.1\r\n\r\n", "invalid method or garbage: CONNECT a:443 HTTP/1.1"},
        {"GET / HTTP/1.1\nHost: a\n\n", nullptr},
        {"GET / HTTP/1.1\r\nHost: a", "EOF"},
        {"GET / HTTP/1.1\r\n" + std::string(5000, 'x') + "\r\n\r\n", "bufio: buffer full"},
        {"GET / HTTP/1.1\r\n" + std::string(40, 'h') + [] {
             std::string lines;
             for (int i = 0; i < 1000; ++i) lines += "X-Filler: " + std::string(30, 'f') + "\r\n";
             return lines;
         }() + "\r\n",
         "http header too large"},
    };
    for (const Case& c : cases) {
        auto src = std::make_shared<ScriptConn>(std::vector<std::string>{c.in});
        bufReader br;
        br.conn = src.get();
        ConsumeResult r = RunSync(ConsumeHeader(br));
        EXPECT_EQ(r.err.Message(), c.error ? c.error : "") << c.in.substr(0, 30);
        if (!c.error) {
            EXPECT_EQ(std::string(r.consumed.begin(), r.consumed.end()), c.in);
        }
        // Whatever was refused can still be handed on byte for byte.
        std::vector<uint8_t> rest = br.Drain();
        r.consumed.insert(r.consumed.end(), rest.begin(), rest.end());
        EXPECT_EQ(std::string(r.consumed.begin(), r.consumed.end()), c.in.substr(0, r.consumed.size()));
    }
}

TEST(SudokuHTTPMask, PathRoots) {
    EXPECT_EQ(normalizePathRoot("  /cdn/ "), "/cdn");
    EXPECT_EQ(normalizePathRoot("a/b"), "");
    EXPECT_EQ(normalizePathRoot("a.b"), "");
    EXPECT_EQ(joinPathRoot(" cdn ", "api/v1/upload"), "/cdn/api/v1/upload");
    EXPECT_EQ(joinPathRoot("a/b", "/ws"), "/ws");
    EXPECT_EQ(joinPathRoot("cdn", ""), "/cdn");
    EXPECT_EQ(stripPathRoot("/cdn", "/cdn/ws"), (std::pair<std::string, bool>{"/ws", true}));
    EXPECT_EQ(stripPathRoot("/cdn", "/cdn"), (std::pair<std::string, bool>{"", false}));
    EXPECT_EQ(stripPathRoot("", "/x"), (std::pair<std::string, bool>{"/x", true}));
    EXPECT_EQ(trimPortForHost("[::1]:443"), "::1");
    EXPECT_EQ(trimPortForHost("example.com"), "example.com");
}

}  // namespace
}  // namespace core::sudoku::httpmask
