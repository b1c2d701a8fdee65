/*
 * Checks the table behind SelectCongestionController: for a name, a packet count and a packet
 * size, which library controller, which sender class and which windows come out. The sender comes
 * back through its base class, so dynamic_cast tells the implementations apart before their own
 * accessors are read. Names that differ in case or are cut short must give no sender, zero windows
 * and the library default.
 */
#include "core/engine/transport/tuic/common/congestion.h"

#include <gtest/gtest.h>

#include "core/engine/transport/tuic/congestion/congestion.h"
#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace core::tuic_common {
namespace {

enum class Kind { None, Bbr2, Bbr1, Cubic, Reno };

TEST(SelectCongestionController, Table) {
    struct Case {
        const char* name;
        int cwnd;
        uint16_t packet;
        Kind kind;
        QuicCongestion library;
        int64_t initial, max;
    };
    // The bbr and bbr_halvect_v2 rows scale with the packet size: 32 * 1252 = 40064 initial bytes.
    // The bbr_halvect_v1 rows expect 40960 for packets of both 1252 and 1400 bytes, so there the
    // size must have no effect. The cubic row passes cwnd 10 yet expects 32 packets, which pins
    // that cwnd is ignored for it.
    const Case cases[] = {
        {"bbr", 0, 1252, Kind::Bbr2, QuicCongestion::Bbr, 32 * 1252, 20000 * 1252},
        {"bbr", 0, 1280, Kind::Bbr2, QuicCongestion::Bbr, 32 * 1280, 25'600'000},
        {"bbr_halvect_v2", 10, 1252, Kind::Bbr2, QuicCongestion::Bbr, 10 * 1252, 20000 * 1252},
        {"bbr_halvect_v1", 0, 1252, Kind::Bbr1, QuicCongestion::Bbr, 40960, 12'800'000},
        {"bbr_halvect_v1", 0, 1400, Kind::Bbr1, QuicCongestion::Bbr, 40960, 12'800'000},
        {"cubic", 10, 1252, Kind::Cubic, QuicCongestion::Cubic, 32 * 1252, 20000 * 1252},
        {"new_reno", 0, 1252, Kind::Reno, QuicCongestion::Reno, 32 * 1252, 20000 * 1252},
        {"BBR", 0, 1252, Kind::None, QuicCongestion::Default, 0, 0},
        {"", 0, 1252, Kind::None, QuicCongestion::Default, 0, 0},
        {"bbr_halvect", 0, 1252, Kind::None, QuicCongestion::Default, 0, 0},
        {"Cubic", 0, 1252, Kind::None, QuicCongestion::Default, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cwnd));
        auto choice = SelectCongestionController(c.name, c.cwnd, "nonsense", c.packet);
        EXPECT_EQ(choice.library, c.library);
        EXPECT_EQ(choice.initialWindow, c.initial);
        EXPECT_EQ(choice.maxWindow, c.max);
        auto* s = choice.sender.get();
        switch (c.kind) {
            case Kind::None:
                EXPECT_EQ(s, nullptr);
                // Goes on to the next row, because the window check after the switch dereferences
                // the sender, which is null here.
                continue;
            case Kind::Bbr2: {
                auto* b = dynamic_cast<congestion_v2::bbrSender*>(s);
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->Profile(), "nonsense");  // kept, but standard values
                EXPECT_DOUBLE_EQ(b->HighGain(), 2.885);
                EXPECT_EQ(b->MaxCongestionWindow(), c.max);
                break;
            }
            case Kind::Bbr1: {
                auto* b = dynamic_cast<congestion::bbrSender*>(s);
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->RecoveryWindow(), c.max);
                break;
            }
            case Kind::Cubic:
            case Kind::Reno: {
                auto* b = dynamic_cast<congestion::cubicSender*>(s);
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->Reno(), c.kind == Kind::Reno);
                EXPECT_EQ(b->InitialMaxCongestionWindow(), c.max);
                break;
            }
        }
        EXPECT_EQ(s->GetCongestionWindow(), c.initial);
    }
}

}  // namespace
}  // namespace core::tuic_common
