// libFuzzer target: what a CONNECT-IP server sends: the capsule reader over a response body with
// the packet checks a read value goes through, and HTTP/3 field sections.
#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/masque/masque.h"
#include "tests/support/replay_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    (void)masque::ParseCapsuleHead({data, size});
    (void)masque::DecodeFieldSection({data, size});
    runtime::RunSync([&]() -> runtime::Task<void> {
        tests::support::ReplayConn body({data, size});
        masque::CapsuleReader reader(body);
        // A small buffer too, so that long values take the skipping path.
        std::vector<uint8_t> big(masque::kMaxCapsuleLength), small(24);
        for (int i = 0;; i++) {
            std::span<uint8_t> p = i % 2 ? std::span<uint8_t>(small) : std::span<uint8_t>(big);
            auto d = co_await reader.ReadDatagram(p);
            if (!d) break;
            if (!d->fits) continue;
            (void)masque::CheckProxiedPacket(p.first(d->length));
            (void)masque::PrepareForForwarding(p.first(d->length));
        }
    });
    return 0;
}
