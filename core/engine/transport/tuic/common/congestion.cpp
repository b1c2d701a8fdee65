#include "core/engine/transport/tuic/common/congestion.h"

#include "core/engine/transport/tuic/congestion/congestion.h"
#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace core::tuic_common {

CongestionChoice SelectCongestionController(std::string_view name, int cwnd, std::string_view bbrProfile,
                                            uint16_t initialPacketSize) {
    int64_t c = cwnd == 0 ? 32 : cwnd;
    int64_t p = initialPacketSize;
    CongestionChoice choice;
    if (name == "bbr" || name == "bbr_halvect_v2") {
        choice.library = QuicCongestion::Bbr;
        choice.initialWindow = c * p;
        choice.maxWindow = 20000 * p;
        choice.sender =
            std::make_unique<congestion_v2::bbrSender>(p, choice.initialWindow, choice.maxWindow, bbrProfile);
    } else if (name == "bbr_halvect_v1") {
        choice.library = QuicCongestion::Bbr;
        choice.initialWindow = c * 1280;
        choice.maxWindow = 12'800'000;
        choice.sender = std::make_unique<congestion::bbrSender>(p, choice.initialWindow, choice.maxWindow);
    } else if (name == "cubic" || name == "new_reno") {
        bool reno = name == "new_reno";
        choice.library = reno ? QuicCongestion::Reno : QuicCongestion::Cubic;
        choice.initialWindow = 32 * p;
        choice.maxWindow = 20000 * p;
        choice.sender =
            std::make_unique<congestion::cubicSender>(reno, p, choice.initialWindow, choice.maxWindow);
    }
    return choice;
}

}  // namespace core::tuic_common
