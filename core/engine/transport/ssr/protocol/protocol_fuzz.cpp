// Each protocol's stream decoder and datagram decoder on arbitrary bytes, as a server may send them.

#include <cstddef>
#include <cstdint>

#include "core/engine/transport/ssr/protocol/internal.h"

using namespace core::ssr::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* kNames[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                   "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
    const char* name = kNames[data[0] % 6];
    auto picked = PickProtocol(name, {.Key = Bytes(16, 7), .Overhead = 0, .Param = "1:k"});
    if (!picked) return 0;
    ProtocolPtr p = *picked;
    Bytes in(data + 1, data + size);
    Bytes copy = in;
    (void)p->DecodePacket(copy);
    ProtocolPtr v = p;
    if (auto chain = std::dynamic_pointer_cast<authChainA>(p)) {
        auto value = chain->Value({});
        value->recv.rc4 = core::shadowstream::NewRC4(Bytes(16, 1));
        v = value;
    } else if (auto sha = std::dynamic_pointer_cast<authSHA1V4>(p)) {
        v = sha->Value({});
    } else if (auto aes = std::dynamic_pointer_cast<authAES128>(p)) {
        v = aes->Value({});
    }
    // In two pieces, so frames also end up split across reads.
    Bytes dst, src(in.begin(), in.begin() + ptrdiff_t(in.size() / 2));
    (void)v->Decode(dst, src);
    src.insert(src.end(), in.begin() + ptrdiff_t(in.size() / 2), in.end());
    (void)v->Decode(dst, src);
    return 0;
}
