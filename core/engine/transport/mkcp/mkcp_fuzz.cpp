// Feeds outside datagrams to the mKCP packet reader (disguise skip, both authenticators, segments).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/transport/mkcp/mkcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::mkcp;
    if (size == 0) return 0;
    static const AuthenticatorPtr simple = NewSimpleAuthenticator();
    static const AuthenticatorPtr gcm = *Security(Config{.Seed = "fuzz"});
    // The first byte picks the authenticator and the disguise size.
    const AuthenticatorPtr& auth = (data[0] & 1) ? gcm : simple;
    const size_t header = (data[0] >> 1) % 3 == 0 ? 0 : (data[0] >> 1) % 3 == 1 ? 4 : 13;
    std::vector<uint8_t> packet(data + 1, data + size);
    // With bit 3 the rest is sealed first, so that the segment reader behind the authenticator
    // sees outside segments too (a checksum or tag is past guessing).
    if ((data[0] & 8) && packet.size() >= header + auth->NonceSize()) {
        const size_t front = header + auth->NonceSize();
        std::vector<uint8_t> sealed(packet.size() + auth->Overhead());
        std::copy(packet.begin(), packet.begin() + front, sealed.begin());
        auth->Seal(std::span(packet).subspan(header, auth->NonceSize()), std::span(packet).subspan(front),
                   sealed.data() + front);
        packet = std::move(sealed);
    }
    PacketReader reader(auth, header);
    size_t total = 0;
    reader.Read(packet, [&](const Segment& s) {
        total += s.ByteSize();
        for (size_t i = 0; i < s.count; ++i) total += s.Number(i) & 1;
    });
    // The segment reader alone, on the raw bytes.
    Segment seg;
    std::span<const uint8_t> rest(data, size);
    while (auto n = ReadSegment(rest, seg)) rest = rest.subspan(*n);
    return int(total & 0);
}
