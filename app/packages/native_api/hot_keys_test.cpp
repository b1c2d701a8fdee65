// Global hot keys under Xvfb, pressed with xdotool.

#include <gtest/gtest.h>

#include <QProcess>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/common/qt_test_support.h"
#include "app/packages/native_api/native_lib.h"

namespace app::native_api {
namespace {

bool Installed(const char* program) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// An X server of this test's own, on a display number of its own.
class Xvfb {
  public:
    Xvfb() {
        // The server picks a free display and writes its number.
        // -terminate: it ends when its last client goes, the library's connection at this
        // process's exit, which Xlib would not survive if the server went first.
        server_ = new QProcess;
        server_->start("Xvfb",
                       {"-displayfd", "1", "-terminate", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        ready_ = server_->waitForStarted(10000) && common::SpinUntil([&] {
                     server_->waitForReadyRead(10);
                     return server_->canReadLine() || server_->state() == QProcess::NotRunning;
                 }) &&
                 server_->canReadLine();
        if (ready_) display_ = ":" + server_->readLine().trimmed().toStdString();
    }
    ~Xvfb() {
        if (!connected_) {
            server_->kill();
            server_->waitForFinished(10000);
            delete server_;
        }
    }
    // The library holds a connection from now on.
    void connected() { connected_ = true; }
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }
    void press(const char* keys) {
        QProcess x;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display_));
        x.setProcessEnvironment(env);
        x.start("xdotool", {"key", keys});
        ASSERT_TRUE(x.waitForFinished(30000));
        ASSERT_EQ(x.exitCode(), 0) << x.readAllStandardError().toStdString();
    }

  private:
    QProcess* server_;  // left to end by itself once the library is connected
    std::string display_;
    bool connected_ = false;
    bool ready_ = false;
};

TEST(HotKeys, ARegisteredKeyFiresUntilItIsReplaced) {
    if (!Installed("Xvfb") || !Installed("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are not installed";
    common::TestApp();
    Xvfb x;
    ASSERT_TRUE(x.ready());
    // The library's hot key thread opens the display named here.
    ::setenv("DISPLAY", x.display().c_str(), 1);
    NativeLib& lib = NativeLib::instance();
    common::Await(lib.init(ZV_NATIVE_API_LIBRARY, NativeContentHash()));
    std::vector<std::uint32_t> pressed;
    lib.hotKeyEvents([&](std::uint32_t id) { pressed.push_back(id); });
    x.connected();

    const HotKeyRegistration p{7, 'P', {HotKeyModifier::control, HotKeyModifier::alt}};
    const HotKeyRegistration q{8, 'Q', {HotKeyModifier::control, HotKeyModifier::alt}};
    EXPECT_TRUE(common::Await(lib.setHotKeys({p})).empty());
    x.press("ctrl+alt+p");
    ASSERT_TRUE(common::SpinUntil([&] { return !pressed.empty(); }));
    EXPECT_EQ(pressed, std::vector<std::uint32_t>{7});

    // Without it the key no longer fires; the key pressed after it shows its press was seen.
    EXPECT_TRUE(common::Await(lib.setHotKeys({q})).empty());
    x.press("ctrl+alt+p");
    x.press("ctrl+alt+q");
    ASSERT_TRUE(common::SpinUntil([&] { return pressed.size() >= 2; }));
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{7, 8}));

    // Keys it cannot take come back with a reason.
    const auto failures =
        common::Await(lib.setHotKeys({q, {9, 0x0FFFFFFF, {}}, {10, 'R', {HotKeyModifier::fn}}}));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].id, 9u);
    EXPECT_EQ(failures[1], (HotKeyFailure{10, "the fn modifier cannot be registered as a hot key"}));
}

}  // namespace
}  // namespace app::native_api
