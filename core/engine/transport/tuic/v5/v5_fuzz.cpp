// Peer bytes through every command reader, and the packets read through one reassembler.

#include <cstddef>
#include <cstdint>

#include "core/engine/transport/tuic/v5/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    static tuic_v5::deFragger defrag;
    tuic_types::ByteReader r({data, size});
    for (int i = 0; i < 64 && r.Remaining() > 0; ++i) {
        auto head = tuic_v5::ReadCommandHead(r);
        if (!head) break;
        switch (head->TYPE) {
            case tuic_v5::AuthenticateType:
                (void)tuic_v5::ReadAuthenticateWithHead(*head, r);
                break;
            case tuic_v5::ConnectType:
                if (auto c = tuic_v5::ReadConnectWithHead(*head, r)) (void)c->ADDR.String();
                break;
            case tuic_v5::PacketType:
                if (auto p = tuic_v5::ReadPacketWithHead(*head, r)) (void)defrag.Feed(std::move(*p));
                break;
            case tuic_v5::DissociateType:
                (void)tuic_v5::ReadDissociateWithHead(*head, r);
                break;
            default:
                (void)tuic_v5::ReadHeartbeatWithHead(*head, r);
                break;
        }
    }
    return 0;
}
