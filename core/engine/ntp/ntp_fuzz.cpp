// A server's reply bytes through the reply reader. The first input byte says whether the reply
// echoes the request's stamp, so that the time stamps behind that check are read too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/engine/ntp/ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool echo = data[0] & 1;
    std::vector<uint8_t> reply(data + 1, data + size);
    const uint8_t sent[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (echo && reply.size() >= 32) std::memcpy(reply.data() + 24, sent, 8);
    const auto now = core::ntp::TimePoint(std::chrono::seconds(1'800'000'000));
    auto r = core::ntp::ParseReply(reply, std::span<const uint8_t, 8>(sent), now,
                                   now + std::chrono::milliseconds(5));
    if (r) (void)r->ClockOffset.count();
    return 0;
}
