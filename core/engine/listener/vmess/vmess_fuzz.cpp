// Peer bytes through the server's request reader and what follows it (chunks, datagrams, XUDP
// frames). The first byte picks the form: raw bytes as they come; a request header taken from the
// input and sealed for a known user (AEAD); or the same in the legacy form. So the header fields,
// the address and the body reader are reached past the authentication. The tunnel only closes
// what it is given.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/vmess/vmess.h"
#include "core/engine/transport/vmess/vmess_internal.h"
#include "tests/support/closing_tunnel.h"
#include "tests/support/memory_pair.h"

namespace {

constexpr const char* kFuzzUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::vector<uint8_t> sealed(const uint8_t* data, size_t size, bool legacy) {
    using namespace core::vmess;
    using namespace core::vmess::detail::codec;
    if (size < 2) return {};
    size_t n = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    std::vector<uint8_t> header(data + 2, data + 2 + n);
    const uint8_t* rest = data + 2 + n;
    const size_t restLen = size - 2 - n;
    ID id = NewID(core::utils::ParseUUID(kFuzzUser)->bytes);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<uint8_t> out;
    if (!legacy) {
        out = SealAEADHeader(id.cmdKey, header, now);
    } else {
        ID alter = NewAlterIDs(id, 1)[0];
        uint8_t stamp[8];
        for (int i = 0; i < 8; ++i) stamp[i] = uint8_t(uint64_t(now) >> (56 - 8 * i));
        std::array<uint8_t, 16> auth = HmacMd5(alter.uuid, stamp);
        CfbStream cfb(id.cmdKey, Md5({stamp, stamp, stamp, stamp}), true);
        cfb.Apply(header.data(), header.size());
        out.assign(auth.begin(), auth.end());
        out.insert(out.end(), header.begin(), header.end());
    }
    out.insert(out.end(), rest, rest + restLen);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size == 0) return 0;
    static std::shared_ptr<vmesslistener::Listener> server = [] {
        vmesslistener::VmessServer config;
        config.Listen = "127.0.0.1:0";
        config.Users = {{"u", kFuzzUser, 1}};
        return *vmesslistener::New(config, sslistener::NewPlainListenConfig(),
                                   std::make_shared<tests::support::ClosingTunnel>());
    }();
    std::vector<uint8_t> bytes;
    if (data[0] % 3 == 0) {
        bytes.assign(data + 1, data + size);
    } else {
        bytes = sealed(data + 1, size - 1, data[0] % 3 == 2);
    }
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(bytes);
        (void)p.client->CloseWrite();
        co_await server->HandleConn(p.server, {});
    });
    (void)p.client->Close();
    return 0;
}
