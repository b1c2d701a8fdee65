#include <gtest/gtest.h>

#include "helper/service/windows/windows.h"
#include "platform/service/service.h"

namespace helper::hub {
std::string_view BuiltinCoreSha256() { return ""; }
}  // namespace helper::hub

namespace helper::windows {
namespace {

namespace svc = platform::service;

TEST(ControlHandlerTest, AcceptsStopAndInterrogateOnly) {
    struct Case {
        uint32_t control;
        uint32_t result;
    };
    const Case cases[] = {
        {svc::kServiceControlInterrogate, 0},
        {svc::kServiceControlPause, 120},
        {svc::kServiceControlContinue, 120},
        {svc::kServiceControlShutdown, 120},
        {svc::kServiceControlPreshutdown, 120},
        {200, 120},
        {0xdead, 120},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlHandler(c.control, 0, nullptr, nullptr), c.result) << c.control;
}

TEST(ErrorReportTest, ListsCausesUnderCausedBy) {
    EXPECT_EQ(FormatErrorReport(core::errors::New("helper accepts at most one command")),
              "Error: helper accepts at most one command\n");
    EXPECT_EQ(FormatErrorReport(core::errors::Wrap("resolve helper executable path",
                                                   core::errors::New("gone (os error 2)"))),
              "Error: resolve helper executable path\n\nCaused by:\n    gone (os error 2)\n");
    auto two = core::errors::Wrap(
        "open Windows service manager",
        core::errors::Wrap("IO error in winapi call", core::errors::New("Access is denied. (os error 5)")));
    EXPECT_EQ(
        FormatErrorReport(two),
        "Error: open Windows service manager\n\nCaused by:\n    0: IO error in winapi call\n    1: Access is "
        "denied. (os error 5)\n");
}

}  // namespace
}  // namespace helper::windows
