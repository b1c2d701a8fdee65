// Parses arbitrary bytes as a DNS message; what parses is packed (plain and compressed), parsed
// again, truncated and packed once more, and every record kind the core reads is looked into.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/common/dnsmsg/dnsmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::dnsmsg;
    Msg m;
    if (m.Unpack(std::span<const uint8_t>(data, size))) return 0;
    for (const auto* section : {&m.Answer, &m.Ns, &m.Extra}) {
        for (const RR& rr : *section) {
            (void)RRAddr(rr);
            if (rr.Hdr.Rrtype == TypeCNAME) (void)CNAMETarget(rr);
            if (rr.Hdr.Rrtype == TypeOPT) (void)OPTOptions(rr);
            if (rr.Hdr.Rrtype == TypeHTTPS || rr.Hdr.Rrtype == TypeSVCB) {
                auto s = ParseSVCB(rr);
                if (s) {
                    for (const auto& p : s->Params) (void)ParseALPN(p.Value);
                }
            }
        }
    }
    for (bool compress : {false, true}) {
        m.Compress = compress;
        auto wire = m.Pack();
        if (!wire) continue;
        Msg again;
        if (again.Unpack(*wire)) __builtin_trap();  // what we pack we must read back
        if (again.Answer.size() != m.Answer.size() || again.Question.size() != m.Question.size())
            __builtin_trap();
    }
    m.Truncate(512);
    (void)m.Pack();
    return 0;
}
