// Feeds arbitrary bytes to the HTTP and TLS sniffers and, as the datagrams of one flow, to the QUIC
// sniffer's sending wrapper: nothing may crash or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/component/sniffer/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::sniffer;
    std::span<const uint8_t> in(data, size);
    static const HTTPSniffer http({});
    static const TLSSniffer tls({});
    (void)http.SniffData(in);
    (void)tls.SniffData(in);
    (void)ReadClientHello(in);

    // The first byte chooses: its low bit set, the rest are the frames of a well-protected
    // Initial packet (so that the frame reader and the reassembly see them); otherwise the rest is
    // split by it into two raw datagrams of one flow.
    static QUICSniffer quic({});
    auto sink = std::make_shared<testing::RecordingSender>();
    auto sender = quic.WrapperSender(sink, [](core::constant::Metadata&, const std::string&) {});
    if (size > 1 && (data[0] & 1)) {
        auto frames = in.subspan(1);
        sender->Send(testing::Datagram(testing::ProtectInitial(frames, [](auto& o) { o.padTo = 0; })));
        sender->Send(testing::Datagram(testing::ProtectInitial(frames, [](auto& o) { o.packetNumber = 3; })));
    } else if (size > 1) {
        size_t cut = std::min<size_t>(data[0] * 8, size - 1);
        sender->Send(testing::Datagram(in.subspan(1, cut)));
        sender->Send(testing::Datagram(in.subspan(1 + cut)));
    }
    sender->Close();
    return 0;
}
