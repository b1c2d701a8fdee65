// A core for the control API benchmark: the generated document of 5,000 proxies in 100 groups,
// the control API on the port given, 10,000 tracked connections in the connection table and, when a
// relay port and target are given, a TCP tunnel through DIRECT that carries traffic beside the API.
// Prints "ready" once serving and runs until its standard input closes.

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/config/config.h"
#include "core/engine/constant/path.h"
#include "core/engine/hub/hub.h"
#include "core/engine/hub/route/route.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "tests/support/config_document.h"

namespace {

using namespace core;

// A tracked stream that never moves bytes.
class idleConn final : public constant::Conn {
  public:
    runtime::Task<net::IoResult> Read(std::span<uint8_t>) override {
        co_return net::IoResult{0, errors::ErrEOF};
    }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        co_return net::IoResult{p.size(), {}};
    }
    runtime::Task<Error> ReadBuffer(buf::Buffer&) override { co_return Error(); }
    runtime::Task<Error> WriteBuffer(buf::Buffer&) override { co_return Error(); }
    Error Close() override { return {}; }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    void AppendToChains(const constant::ProxyAdapter&) override {}
    constant::Chain Chains() const override { return {"DIRECT"}; }
    constant::Chain ProviderChains() const override { return {}; }
    std::string RemoteDestination() const override { return "203.0.113.7"; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: route_bench_server HOME PORT [RELAY-PORT TARGET-HOST:PORT]\n";
        return 2;
    }
    constant::SetHomeDir(argv[1]);
    tests::support::ConfigDocumentSize size;
    size.rules = 100;
    size.ruleSets = 0;
    std::string doc =
        tests::support::ConfigDocument(size) + "\nexternal-controller: 127.0.0.1:" + argv[2] + "\n";
    if (argc >= 5) {
        doc += std::string("tunnels:\n  - {network: [tcp], address: 127.0.0.1:") + argv[3] +
               ", target: " + argv[4] + ", proxy: DIRECT}\n";
    }
    Result<config::Config> c = config::Parse(doc);
    if (!c) {
        std::cerr << c.Err().Message() << "\n";
        return 1;
    }
    auto cfg = std::make_shared<config::Config>(std::move(*c));
    runtime::RunSync([cfg]() -> runtime::Task<void> { co_await hub::ApplyConfig(cfg); });
    std::vector<constant::ConnPtr> kept;
    for (int i = 0; i < 10000; ++i) {
        auto m = std::make_shared<constant::Metadata>();
        m->Host = "host" + std::to_string(i) + ".example.com";
        m->DstPort = 443;
        kept.push_back(statistic::NewTCPTracker(std::make_shared<idleConn>(), statistic::DefaultManager(), m,
                                                nullptr, 0, 0, true));
    }
    while (!route::ReCreationSettled() || route::ListeningAddresses().TCP.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::cout << "ready" << std::endl;
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    return 0;
}
