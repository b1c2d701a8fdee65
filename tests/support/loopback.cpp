#include "tests/support/loopback.h"

#include <stdexcept>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"

namespace tests::support {

using namespace core;

runtime::Task<ConnPair> LoopbackPair() {
    auto lo = netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0);
    auto ln = net::ListenTCP(lo);
    if (!ln) throw std::runtime_error("listen: " + ln.Err().Message());
    auto port = (*ln)->Addr()->AddrPort()->Port();
    auto client = co_await net::DialTCP(runtime::Context::Background(), netip::AddrPort(lo.Address(), port));
    if (!client) throw std::runtime_error("dial: " + client.Err().Message());
    auto server = co_await (*ln)->Accept();
    if (!server) throw std::runtime_error("accept: " + server.Err().Message());
    (void)(*ln)->Close();
    co_return ConnPair{*client, *server};
}

ConnPair LoopbackPairSync() { return runtime::RunSync(LoopbackPair()); }

}  // namespace tests::support
