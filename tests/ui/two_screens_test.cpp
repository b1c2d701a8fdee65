// Where the main window opens on two screens, under a window manager (openbox): a stored
// rectangle with a corner on either screen opens where it was, one off both opens centred on the
// screen under the pointer. Skips where the two-screen X server cannot start.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

std::string Text(const QRect& r) {
    return QString("%1x%2 at (%3, %4)").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()).toStdString();
}

class TwoScreensUnderX : public ::testing::Test {
  protected:
    void SetUp() override {
        runner::testing::TestApp();
        if (const QString missing = MissingTool(); !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed";
        for (const char* tool : {"openbox", "xprop", "xwininfo"}) {
            if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        x_ = std::make_unique<TwoScreens>();
        if (!x_->ready()) GTEST_SKIP() << "no two-screen X display: " << x_->why().toStdString();
        wm_ = std::make_unique<Openbox>(x_->display());
        ASSERT_TRUE(wm_->started());
    }
    QString Tool(const QString& program, const QStringList& args) const {
        return RunOn(x_->display(), program, args);
    }
    // The window's rectangle on the root window, as the X server has it.
    QRect OnRoot(const QString& id) const {
        const QString info = Tool("xwininfo", {"-id", id});
        const auto field = [&](const char* name) {
            const auto m = QRegularExpression(QString(name) + R"(:\s+(-?\d+))").match(info);
            return m.hasMatch() ? m.captured(1).toInt() : -1;
        };
        return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
    }

    std::unique_ptr<TwoScreens> x_;
    std::unique_ptr<Openbox> wm_;
};

TEST_F(TwoScreensUnderX, AStoredRectangleOpensWhereItWasWhenACornerIsOnAScreenElseCentred) {
    struct Case {
        const char* what;
        double left, top;
        QPoint pointer;
        QRect expected;
    };
    // The left screen is 1920x1200 at (0, 0), the right one 1280x1024 at (1920, 176).
    const Case cases[] = {
        {"top-left above the right screen, bottom-right on it", 1950, 20, {100, 100}, {1950, 20, 680, 580}},
        {"top-left on the right screen, bottom-right past it", 2900, 900, {100, 100}, {2900, 900, 680, 580}},
        // A screen that was unplugged: centred on the one under the pointer.
        {"off both, the pointer on the right screen", 3300, 1300, {2500, 600}, {2220, 398, 680, 580}},
        {"off both, the pointer on the left screen", -2000, 1300, {100, 100}, {620, 310, 680, 580}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppHome home;
        auto config = TestConfig(tests::support::FreePort());
        config.windowProps.width = 680;
        config.windowProps.height = 580;
        config.windowProps.left = c.left;
        config.windowProps.top = c.top;
        home.writeConfig(config);
        Tool("xdotool", {"mousemove", QString::number(c.pointer.x()), QString::number(c.pointer.y())});
        AppUnderX app(*x_, home);
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
        ASSERT_TRUE(app.waitFor([&] { return app.window().value("visible").toBool(); }));

        // The runner's Qt sees both screens, each with its own place.
        const auto displays = Probe(app.probePath(), "call screen_geometry getAllDisplays").value("ok").toList();
        ASSERT_EQ(displays.size(), 2) << app.output().toStdString();
        EXPECT_EQ(displays[1].toMap().value("visiblePosition").toMap(), (QVariantMap{{"x", 1920}, {"y", 176}}));

        const auto bounds = Probe(app.probePath(), "call window_manager getBounds").value("ok").toMap();
        EXPECT_EQ(Text(QRect(bounds.value("x").toInt(), bounds.value("y").toInt(), bounds.value("width").toInt(),
                             bounds.value("height").toInt())),
                  Text(c.expected));
        QString id;
        ASSERT_TRUE(app.waitFor([&] { return !(id = app.windowId()).isEmpty(); }));
        EXPECT_TRUE(app.waitFor([&] { return OnRoot(id) == c.expected; }))
            << Tool("xwininfo", {"-id", id}).toStdString();
    }
}

}  // namespace
}  // namespace tests::ui
