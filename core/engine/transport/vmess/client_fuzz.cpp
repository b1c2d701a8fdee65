// A hostile server's answers through the client's reply reader. The first input byte picks the
// security and, with bit 0x80, whether a server in front of the input answers the request
// properly first: then the input follows a genuine response header, so the chunk reader meets
// it; otherwise the input is the whole answer.

#include <cstddef>
#include <cstdint>
#include <map>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vmess/vmess.h"
#include "tests/support/memory_pair.h"

namespace {

constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kSecurities[] = {"none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    // Made once per choice: a client derives its keys (and the legacy ones their alter ids) when made.
    static std::map<uint8_t, vmess::ClientPtr> clients;
    const uint8_t choice = mode & 0x7f & ~0x10;
    auto& client = clients[choice];
    if (!client) {
        const int security = choice % 5;
        vmess::ClientOptions options{
            .GlobalPadding = bool(mode & 0x20), .AuthenticatedLength = bool(mode & 0x40), .Now = {}};
        auto made = vmess::Client::New(kUser, kSecurities[security], security == 4 ? 1 : 0, options);
        if (!made) return 0;
        client = *made;
    }
    static const vmess::ServicePtr service =
        *vmess::Service::New({{"u", utils::ParseUUID(kUser)->bytes, 1}}, nullptr);
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        const bool udp = mode & 0x10;
        net::ConnPtr stream;
        net::PacketConnPtr packets;
        if (udp) {
            auto c = co_await client->DialPacketConn(p.client, net::SocksAddr("10.0.0.1", 53), false);
            if (!c) co_return;
            packets = *c;
            (void)co_await packets->WriteTo(std::span(data, 1),
                                            net::UDPAddr(*netip::ParseAddrPort("10.0.0.1:53")));
        } else {
            auto c = co_await client->DialConn(p.client, net::SocksAddr("example.test", 443), false);
            if (!c) co_return;
            stream = *c;
            (void)co_await stream->Write(std::span(data, 1));
        }
        if (mode & 0x80) {
            auto served = co_await service->ReadRequest(p.server);
            if (served) (void)co_await served->second->Write(std::span(data, 1));
        }
        (void)co_await p.server->Write({data + 1, size - 1});
        (void)p.server->CloseWrite();
        uint8_t b[2048];
        for (int i = 0; i < 256; ++i) {
            if (stream) {
                if ((co_await stream->Read(b)).err) break;
            } else {
                net::ReadFromResult r = co_await packets->ReadFrom(b);
                if (r.err) break;
            }
        }
        (void)p.client->Close();
        (void)p.server->Close();
    });
    return 0;
}
