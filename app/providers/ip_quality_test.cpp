/*
 * Checks the address lookup provider against six local fake services and a clock moved by hand.
 * The fixture points the process-wide lookup slot at the fakes and clears it again at the end, so
 * tests don't share a client. Each test sets the answer first, then listens and advances the clock
 * to pass through the cool-down and disposal.
 */
#include "app/providers/ip_quality.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/net/fake_service.h"
#include "app/common/net/ip_quality.h"
#include "app/common/qt_test_support.h"

namespace app::providers {
namespace {

using common::net::FakeAnswer;
using common::net::FakeRequest;
using common::net::FakeService;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct IpQualityProviderTest : ::testing::Test {
    IpQualityProviderTest() {
        common::TestApp();
        // The handler reads the member at each request, so assigning to answer changes what all
        // six services reply from then on.
        for (int i = 0; i < 6; ++i)
            fakes.push_back(std::make_unique<FakeService>([this](const FakeRequest&) { return answer; }));
        common::net::IpQualityLookupOptions options{.services = {{}}, .clock = &clock};
        for (auto& f : fakes) options.services.origins.push_back("http://127.0.0.1:" + std::to_string(f->port()));
        setIpQualityLookup(common::net::DorvaneHttpOverrides::createHttpClient(), options);
    }
    ~IpQualityProviderTest() override {
        setIpQualityLookup(nullptr, {});
        // The client's access managers go now, not in the exit's static destructors.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::size_t asked() const {
        std::size_t n = 0;
        for (const auto& f : fakes) n += f->requests().size();
        return n;
    }
    // The subscription keeps the provider alive while the lookup runs, and the value is read
    // before it closes. The zero advance then lets work left on the clock by the close run, so
    // that from there only a keep-alive link holds the state.
    AsyncValue<models::IpQuality> watchOnce(const std::string& ip) {
        auto sub = container.listen<AsyncValue<models::IpQuality>>(ipQualityProvider(ip), [](auto&, auto&) {});
        EXPECT_TRUE(common::SpinUntil([&] { return !container.read(ipQualityProvider(ip)).isLoading(); }));
        auto value = container.read(ipQualityProvider(ip));
        sub.close();
        clock.advance(milliseconds(0));
        return value;
    }
    FakeAnswer answer{.status = 429};
    std::vector<std::unique_ptr<FakeService>> fakes;
    common::FakeClock clock;
    // Holds a pointer to the clock, so it is declared after it and destroyed before it.
    Container container{{}, &clock};
    common::LogCapture log;
};

TEST_F(IpQualityProviderTest, AFailureIsHeldForTheCooldownAndASuccessForGood) {
    EXPECT_TRUE(watchOnce("127.0.0.1").hasError());
    EXPECT_EQ(asked(), 6u);
    int warnings = 0;
    // A line counts only if all three conditions hold; one match shows that the six refusals make
    // a single warning.
    for (const auto& l : log.lines)
        warnings += l.level == enums::LogLevel::warning &&
                    l.text.find("ip quality lookup failed for 127.0.0.1: ") != std::string::npos &&
                    l.text.find("rateLimited") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    // One second short of the 300 s cool-down: the error is still served and the count stays at 6.
    clock.advance(seconds(299));
    EXPECT_TRUE(watchOnce("127.0.0.1").hasError());
    EXPECT_EQ(asked(), 6u);
    // Reaches 300 s, where the timer closes the link; the zero advance gives the disposal that
    // follows its turn.
    clock.advance(seconds(1));
    clock.advance(milliseconds(0));
    answer = FakeAnswer{.body = R"({"ip": "127.0.0.1", "type": "hosting"})"};
    const auto found = watchOnce("127.0.0.1");
    ASSERT_TRUE(found.hasValue());
    EXPECT_EQ(found.value->type, enums::IpType::hosting);
    const auto afterSuccess = asked();
    // 24 cool-downs later, the unchanged count shows the success was not asked for again.
    clock.advance(seconds(7200));
    EXPECT_TRUE(watchOnce("127.0.0.1").hasValue());
    EXPECT_EQ(asked(), afterSuccess);
}

TEST_F(IpQualityProviderTest, NobodyWaitingCancelsTheRequests) {
    answer = FakeAnswer{.hold = true};
    auto sub = container.listen<AsyncValue<models::IpQuality>>(ipQualityProvider("127.0.0.3"), [](auto&, auto&) {});
    // Closing before a request has arrived would leave nothing to cancel, so the test waits for
    // one to be held.
    ASSERT_TRUE(common::SpinUntil([&] { return fakes[0]->heldCount() == 1; }));
    sub.close();
    clock.advance(milliseconds(0));
    ASSERT_TRUE(common::SpinUntil([&] { return fakes[0]->closedCount() == 1; }));
    EXPECT_EQ(fakes[3]->requests().size(), 0u);  // no further wave either
}

}  // namespace
}  // namespace app::providers
