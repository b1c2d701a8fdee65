// Peer bytes through every command reader.

#include <cstddef>
#include <cstdint>

#include "core/engine/transport/tuic/v4/protocol.h"

// Walks one input as a run of commands. The head picks the reader for the body, and the next head
// starts wherever that reader stopped, even when the body failed to parse. The run ends after 64
// commands, at the end of the input or at an unreadable head.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    tuic_types::ByteReader r({data, size});
    for (int i = 0; i < 64 && r.Remaining() > 0; ++i) {
        auto head = tuic_v4::ReadCommandHead(r);
        if (!head) break;
        switch (head->TYPE) {
            case tuic_v4::AuthenticateType:
                (void)tuic_v4::ReadAuthenticateWithHead(*head, r);
                break;
            case tuic_v4::ConnectType:
                // A parsed address is also converted, so host bytes taken from the input reach
                // SocksAddr too.
                if (auto c = tuic_v4::ReadConnectWithHead(*head, r)) (void)c->ADDR.SocksAddr();
                break;
            case tuic_v4::PacketType:
                if (auto p = tuic_v4::ReadPacketWithHead(*head, r)) (void)p->ADDR.String();
                break;
            case tuic_v4::DissociateType:
                (void)tuic_v4::ReadDissociateWithHead(*head, r);
                break;
            case tuic_v4::ResponseType:
                (void)tuic_v4::ReadResponseWithHead(*head, r);
                break;
            // TYPE values without a case of their own land here as well.
            default:
                (void)tuic_v4::ReadHeartbeatWithHead(*head, r);
                break;
        }
    }
    return 0;
}
