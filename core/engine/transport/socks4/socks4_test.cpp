#include "core/engine/transport/socks4/socks4.h"

#include <string>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::socks4 {
namespace {

std::string Str(std::initializer_list<int> v) {
    std::string out;
    for (int x : v) out.push_back(static_cast<char>(x));
    return out;
}
std::span<const uint8_t> AsBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Task<std::string> ReadAll(net::Conn& c) {
    std::string out;
    uint8_t buf[512];
    for (;;) {
        net::IoResult r = co_await c.Read(buf);
        out.append(reinterpret_cast<const char*>(buf), r.n);
        if (r.err) co_return out;
    }
}

struct Case {
    std::string name;
    std::string in;
    bool onlyAlice = false;  // an authenticator that knows the user id "alice" only
    std::string reply;
    std::string err;
    uint8_t command = 0;
    std::string user;
    std::string addr;
    std::string rest;  // what the handshake must leave unread
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServerHandshakeCases : public ::testing::TestWithParam<Case> {};

TEST_P(ServerHandshakeCases, RepliesAndResults) {
    const Case& c = GetParam();
    auto [client, server] = tests::ConnectPair();
    runtime::RunSync([&, client = client, server = server]() -> Task<void> {
        net::IoResult w = co_await client->Write(AsBytes(c.in));
        EXPECT_TRUE(w.err.IsNil());
        client->CloseWrite();
        auth::AuthenticatorPtr authenticator;
        if (c.onlyAlice) authenticator = tests::StaticUsers({{"alice", ""}});
        ServerHandshakeResult r = co_await ServerHandshake(*server, authenticator);
        server->CloseWrite();
        std::string reply = co_await ReadAll(*client);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(r.err.Message(), c.err);
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.addr, c.addr);
        if (c.err.empty()) {
            std::string rest = co_await ReadAll(*server);
            EXPECT_EQ(rest, c.rest);
        }
    });
}

const std::string kPort80 = Str({0, 80});
const std::string kMarker = Str({0, 0, 0, 1});
const std::string kConnect = Str({4, 1});
const std::string kZ = std::string(1, '\0');
const char* const kRejected =
    "request rejected because the client program and identd report different user-ids";

INSTANTIATE_TEST_SUITE_P(
    Socks4, ServerHandshakeCases,
    ::testing::Values(
        Case{"Socks4aHostName", kConnect + kPort80 + kMarker + kZ + "example.org" + kZ + "GET /", false,
             Str({0, 90}) + kPort80 + kMarker, "", 1, "", "example.org:80", "GET /"},
        Case{"Socks4Address", kConnect + Str({0x1f, 0x90, 10, 0, 0, 1}) + "bob" + kZ, false,
             Str({0, 90, 0x1f, 0x90, 10, 0, 0, 1}), "", 1, "bob", "10.0.0.1:8080", ""},
        Case{"ZeroAddressIsNotAMarker", kConnect + kPort80 + Str({0, 0, 0, 0}) + kZ + "host" + kZ, false,
             Str({0, 90, 0, 80, 0, 0, 0, 0}), "", 1, "", "0.0.0.0:80", "host" + kZ},
        Case{"EmptyHostName", kConnect + kPort80 + Str({0, 0, 0, 7}) + kZ + kZ, false,
             Str({0, 90, 0, 80, 0, 0, 0, 7}), "", 1, "", "0.0.0.7:80", ""},
        Case{"HostWithColon", kConnect + kPort80 + kMarker + kZ + "::1" + kZ, false,
             Str({0, 90}) + kPort80 + kMarker, "", 1, "", "[::1]:80", ""},
        Case{"LongestUserId", kConnect + kPort80 + Str({127, 0, 0, 1}) + std::string(256, 'u') + kZ, false,
             Str({0, 90, 0, 80, 127, 0, 0, 1}), "", 1, std::string(256, 'u'), "127.0.0.1:80", ""},
        Case{"UserIdTooLong", kConnect + kPort80 + Str({127, 0, 0, 1}) + std::string(257, 'u') + kZ, false,
             "", "readUntilNull: data too long", 1, "", "", ""},
        Case{"HostTooLong", kConnect + kPort80 + kMarker + "me" + kZ + std::string(257, 'h') + kZ, false, "",
             "readUntilNull: data too long", 1, "me", "", ""},
        Case{"UserIdUnterminated", kConnect + kPort80 + Str({1, 2, 3, 4}) + "ab", false, "", "EOF", 1, "", "",
             ""},
        Case{"HostUnterminated", kConnect + kPort80 + kMarker + "me" + kZ + "exa", false, "", "EOF", 1, "me",
             "", ""},
        Case{"Bind", Str({4, 2}) + kPort80 + Str({127, 0, 0, 1}) + kZ, false, "", "command not supported", 2,
             "", "", ""},
        Case{"BadVersion", Str({5, 1}) + kPort80 + Str({127, 0, 0, 1}) + kZ, false, "",
             "version code mismatched", 0, "", "", ""},
        Case{"Truncated", Str({4, 1, 0}), false, "", "unexpected EOF", 0, "", "", ""},
        Case{"Empty", "", false, "", "EOF", 0, "", "", ""},
        Case{"UserIdAccepted", kConnect + kPort80 + kMarker + "alice" + kZ + "h" + kZ, true,
             Str({0, 90}) + kPort80 + kMarker, "", 1, "alice", "h:80", ""},
        Case{"UserIdRefused", kConnect + kPort80 + kMarker + "mallory" + kZ + "h" + kZ, true,
             Str({0, 93}) + kPort80 + kMarker, kRejected, 1, "mallory", "h:80", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace core::socks4
