// The readers of outside input: both ends' datagram record heads, the ICMP records and the
// Proxy-Authorization parser.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/transport/trusttunnel/trusttunnel.h"

// Runs five parsers in turn over the same bytes, each from offset 0, and drops their results, so a
// rejected record is a normal outcome and only a crash or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::trusttunnel;
    // The span's length is fixed at compile time, so the size test keeps it inside the input: 30
    // bytes skip both datagram heads but reach both ICMP parsers.
    if (size >= kClientHeaderBase)
        (void)ParseClientHeader(std::span<const uint8_t, kClientHeaderBase>(data, kClientHeaderBase));
    if (size >= kServerHeaderSize)
        (void)ParseServerHeader(std::span<const uint8_t, kServerHeaderSize>(data, kServerHeaderSize));
    if (size >= kICMPRequestSize)
        (void)ParsePingRequest(std::span<const uint8_t, kICMPRequestSize>(data, kICMPRequestSize));
    if (size >= kICMPReplySize)
        (void)ParsePingReply(std::span<const uint8_t, kICMPReplySize>(data, kICMPReplySize));
    (void)parseBasicAuth(std::string_view(reinterpret_cast<const char*>(data), size));
    // libFuzzer takes 0 as a normal run; -1 would keep the input out of the corpus.
    return 0;
}
