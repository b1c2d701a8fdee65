#pragma once

// Congestion control of the QUIC transports, chosen by name. The QUIC library runs only its own
// controllers, so a choice is twofold: the library controller a connection is made with, and the
// program's own sender of that name (built for the tests and for a library that can take it).

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/engine/transport/tuic/congestion_v2/sender.h"

namespace core::tuic_common {

// The QUIC library's controllers.
enum class QuicCongestion : uint8_t { Default, Reno, Cubic, Bbr };

struct CongestionChoice {
    QuicCongestion library = QuicCongestion::Default;
    std::unique_ptr<congestion_v2::CongestionSender> sender;  // none: the library's default stays
    int64_t initialWindow = 0;
    int64_t maxWindow = 0;
};

// name: "bbr", "bbr_halvect_v2", "bbr_halvect_v1", "cubic", "new_reno" (exact, case-sensitive);
// cwnd in packets (0 = 32); initialPacketSize: the connection's initial packet size in bytes.
CongestionChoice SelectCongestionController(std::string_view name, int cwnd, std::string_view bbrProfile,
                                            uint16_t initialPacketSize);

}  // namespace core::tuic_common
