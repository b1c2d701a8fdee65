#pragma once

// Helpers of this package's tests: a proxy table with the built-ins, stand-in outbounds, and a
// connection handed to the tunnel over real loopback sockets.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"
#include "core/engine/rules/testing.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"

namespace core::tunnel::testing_support {

using runtime::ContextPtr;

inline std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline constant::MetadataPtr Meta(std::string host, std::string ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    if (!ip.empty()) m->DstIP = *netip::ParseAddr(ip);
    m->DstPort = port;
    m->SrcIP = *netip::ParseAddr("127.0.0.1");
    m->SrcPort = 4000;  // below the ephemeral range, so never a port of our own dials
    return m;
}

// A group stand-in: it dials through its current member.
class testGroup final : public adapter::outbound::Base {
  public:
    testGroup(std::string name, constant::ProxyPtr member)
        : Base(adapter::outbound::BaseSettings{
              .Name = std::move(name), .Type = constant::AdapterType::Selector, .UDP = true}),
          member_(std::move(member)) {}
    constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return member_; }
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
        Result<constant::ConnPtr> c = co_await member_->DialContext(std::move(ctx), std::move(m));
        if (c) (*c)->AppendToChains(*this);
        co_return c;
    }
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                              constant::MetadataPtr m) override {
        Result<constant::PacketConnPtr> c =
            co_await member_->ListenPacketContext(std::move(ctx), std::move(m));
        if (c) (*c)->AppendToChains(*this);
        co_return c;
    }

  private:
    constant::ProxyPtr member_;
};

// An outbound whose every dial fails with err; counts the attempts.
class failingAdapter final : public adapter::outbound::Base {
  public:
    failingAdapter(std::string name, Error err)
        : Base(adapter::outbound::BaseSettings{.Name = std::move(name),
                                               .Type = constant::AdapterType::Socks5}),
          err_(std::move(err)) {}
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr) override {
        ++attempts;
        co_return err_;
    }
    std::atomic<int> attempts{0};

  private:
    Error err_;
};

// A direct dial whose connection owes a handshake until its first write, which it records.
class earlyConn final : public net::ExtendedConn, public net::EarlyDataConn {
  public:
    explicit earlyConn(net::ConnPtr conn) : conn_(std::move(conn)), ext_(net::NewExtendedConn(conn_)) {}
    bool NeedHandshake() const override { return !written_.load(); }
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (!written_.exchange(true)) first.assign(p.begin(), p.end());
        return conn_->Write(p);
    }
    Task<Error> ReadBuffer(buf::Buffer& b) override { return ext_->ReadBuffer(b); }
    Task<Error> WriteBuffer(buf::Buffer& b) override { return ext_->WriteBuffer(b); }
    Error Close() override { return conn_->Close(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return written_.load(); }

    std::string first;

  private:
    net::ConnPtr conn_;
    net::ExtendedConnPtr ext_;
    std::atomic<bool> written_{false};
};

class earlyAdapter final : public adapter::outbound::Base {
  public:
    earlyAdapter()
        : Base(adapter::outbound::BaseSettings{.Name = "early", .Type = constant::AdapterType::Trojan}) {}
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
        Result<net::ConnPtr> c = co_await net::DialTCP(std::move(ctx), m->AddrPort());
        if (!c) co_return c.Err();
        last = std::make_shared<earlyConn>(*c);
        co_return adapter::outbound::NewConn(last, *this);
    }
    std::shared_ptr<earlyConn> last;
};

// Names every sniffed stream host (unless empty) once it has seen the client's first bytes.
class testSniffer final : public sniffer::Dispatcher {
  public:
    explicit testSniffer(bool enable, std::string host = "sniffed.test")
        : enable_(enable), host_(std::move(host)) {}
    bool Enable() const override { return enable_; }
    Task<bool> TCPSniff(const std::shared_ptr<net::BufferedConn>& conn,
                        const constant::MetadataPtr& m) override {
        net::PeekResult p = co_await conn->Peek(1);
        if (p.data.empty()) co_return false;
        ++sniffs;
        if (host_.empty()) co_return false;
        m->Host = host_;
        co_return true;
    }
    constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr&,
                                       constant::PacketSenderPtr s) override {
        return s;
    }
    std::atomic<int> sniffs{0};

  private:
    bool enable_;
    std::string host_;
};

// The record of the newest tracker, caught through the join hook (which runs on the loops).
class LastTracker {
  public:
    LastTracker() {
        statistic::SetJoinHook([this](const statistic::TrackerPtr& t) {
            std::lock_guard lock(mu_);
            info_ = t->Info();
        });
    }
    ~LastTracker() { statistic::SetJoinHook(nullptr); }
    statistic::TrackerInfoPtr Get() {
        std::lock_guard lock(mu_);
        return info_;
    }
    void Reset() {
        std::lock_guard lock(mu_);
        info_.reset();
    }

  private:
    std::mutex mu_;  // guards info_
    statistic::TrackerInfoPtr info_;
};

// The built-ins under their names, GLOBAL a group over DIRECT, and extra entries.
inline ProxyMap MakeProxies(std::vector<constant::ProxyPtr> extra = {}) {
    auto m = std::make_shared<std::map<std::string, constant::ProxyPtr>>();
    auto add = [&](constant::ProxyAdapterPtr a) {
        std::string name = a->Name();
        (*m)[name] = adapter::NewProxy(std::move(a));
    };
    add(adapter::outbound::NewDirect());
    add(adapter::outbound::NewReject());
    add(adapter::outbound::NewPass());
    add(adapter::outbound::NewPassRule());
    add(std::make_shared<testGroup>("GLOBAL", m->at("DIRECT")));
    for (constant::ProxyPtr& p : extra) {
        std::string name = p->Name();
        (*m)[name] = std::move(p);
    }
    return m;
}

inline constant::ProxyPtr Wrap(constant::ProxyAdapterPtr a) { return adapter::NewProxy(std::move(a)); }

inline std::vector<constant::RulePtr> Rules(const std::vector<std::string>& lines,
                                            rules::SubRulesPtr subRules = nullptr) {
    std::vector<constant::RulePtr> out;
    for (const std::string& l : lines) {
        Result<constant::RulePtr> r = rules::testing_support::Parse(l, subRules);
        EXPECT_TRUE(r) << l << ": " << r.Err().Message();
        if (r) out.push_back(*r);
    }
    return out;
}

// Fresh tunnel state, running, with the built-in proxies and debug lines collected.
class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetForTest();
        UpdateProxies(MakeProxies(), nullptr);
        OnRunning();
        log::SetLevel(log::LogLevel::kDebug);
    }
    void TearDown() override { ResetForTest(); }

    tests::support::LogLines logs;
};

// A client socket whose server end the tunnel is handling; done turns true when handling ends.
struct Handled {
    net::ConnPtr client;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

inline Handled HandleOverLoopback(constant::MetadataPtr metadata) {
    tests::ConnPair pair = tests::ConnectPair();
    Handled h;
    h.client = pair.client;
    auto done = h.done;
    runtime::Spawn(
        [](net::ConnPtr c, constant::MetadataPtr m, std::shared_ptr<std::atomic<bool>> d) -> Task<void> {
            co_await DefaultTunnel()->HandleTCPConn(std::move(c), std::move(m));
            d->store(true);
        }(pair.server, std::move(metadata), done));
    return h;
}

// Reads until the end of the stream (or an error); what came.
inline std::string ReadAll(const net::ConnPtr& c) {
    return runtime::RunSync([&]() -> Task<std::string> {
        std::string out;
        uint8_t buf[16384];
        for (;;) {
            net::IoResult r = co_await c->Read(buf);
            out.append(reinterpret_cast<char*>(buf), r.n);
            if (r.err) break;
        }
        co_return out;
    });
}

inline Task<void> EchoHandler(net::ConnPtr conn, tests::LoopbackServer&) {
    uint8_t buf[4096];
    for (;;) {
        net::IoResult r = co_await conn->Read(buf);
        if (r.n > 0 && (co_await conn->Write(std::span(buf, r.n))).err) break;
        if (r.err) break;
    }
    (void)conn->Close();
}

}  // namespace core::tunnel::testing_support
