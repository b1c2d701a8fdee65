/*
 * Drives the stream wrappers over a fake connection whose write result can be switched and whose
 * closes are counted. The tasks are run to completion with RunSync, so the results can be checked
 * right after each call.
 */
#include "core/engine/common/callback/callback.h"

#include <gtest/gtest.h>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/runtime/task.h"

namespace core::callback {
namespace {

using runtime::RunSync;
using runtime::Task;

// A proxied connection whose writes fail while failing is set; counts closes.
class FakeConn final : public constant::Conn {
  public:
    Task<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, errors::ErrEOF}; }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (failing) co_return net::IoResult{0, errors::New("write failed")};
        co_return net::IoResult{p.size(), {}};
    }
    Task<Error> ReadBuffer(buf::Buffer&) override { co_return errors::ErrEOF; }
    Task<Error> WriteBuffer(buf::Buffer& b) override {
        // Goes through Write, so the failing switch governs both ways of writing.
        net::IoResult r = co_await Write(b.Bytes());
        co_return r.err;
    }
    // The first close succeeds and later ones return ErrClosed, which lets a test see from the
    // result alone that a repeated Close reached this object.
    Error Close() override { return ++closes > 1 ? net::ErrClosed : Error(); }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    void AppendToChains(const constant::ProxyAdapter&) override {}
    constant::Chain Chains() const override { return {}; }
    constant::Chain ProviderChains() const override { return {}; }
    std::string RemoteDestination() const override { return "example.com"; }

    bool failing = false;
    int closes = 0;
};

TEST(FirstWriteCallBack, OnlyTheFirstWriteReports) {
    struct Case {
        bool firstFails;
        std::string payload;
    };
    // The cases cover a failing first write and a successful first write of no bytes: an empty
    // write also uses up the callback.
    for (const Case& c : {Case{true, "data"}, Case{false, ""}}) {
        auto inner = std::make_shared<FakeConn>();
        inner->failing = c.firstFails;
        std::vector<std::string> calls;
        auto conn =
            NewFirstWriteCallBackConn(inner, [&](Error err) { calls.push_back(err ? err.Message() : "ok"); });
        // Before the first write the copier must not bypass the wrapper for writing, or the
        // callback would miss it; reading is free from the start.
        EXPECT_FALSE(conn->WriterReplaceable());
        EXPECT_TRUE(conn->ReaderReplaceable());
        std::span<const uint8_t> p{reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()};
        (void)RunSync(conn->Write(p));
        EXPECT_TRUE(conn->WriterReplaceable());
        // The second write gets the opposite outcome and goes through WriteBuffer. A second report
        // would make calls two entries long, and one that replaced the first would show the wrong
        // text.
        inner->failing = !c.firstFails;
        buf::Buffer b = buf::NewPacket();
        (void)RunSync(conn->WriteBuffer(b));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.firstFails ? "write failed" : "ok");
        EXPECT_EQ(conn->RemoteDestination(), "example.com");
        EXPECT_EQ(conn->Upstream(), inner);
    }
}

TEST(CloseCallback, RunsOnceClosesEveryTime) {
    auto inner = std::make_shared<FakeConn>();
    int runs = 0;
    auto conn = NewCloseCallbackConn(inner, [&] {
        EXPECT_EQ(inner->closes, 0);  // before the wrapped close
        ++runs;
    });
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(conn->Close(), net::ErrClosed);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(inner->closes, 2);
}

}  // namespace
}  // namespace core::callback
