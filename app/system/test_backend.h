#pragma once

// For tests: a channel backend that records the app's calls and answers them from a table, and
// can call the app's handlers as a native half would.

#include <QGuiApplication>

#include <map>
#include <string>
#include <vector>

#include "app/system/channel.h"

namespace app::system::testing {

// A Gui application on the offscreen platform, for fonts and the event loop.
inline QGuiApplication& GuiApp() {
    static int argc = 1;
    static char name[] = "app_system_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

struct Call {
    QString channel;
    QString method;
    QVariant arguments;
};

class RecordingBackend : public ChannelBackend {
  public:
    RecordingBackend() { setChannelBackend(this); }
    ~RecordingBackend() override { setChannelBackend(nullptr); }

    QVariant call(const QString& channel, const QString& method, const QVariant& arguments) override {
        calls.push_back({channel, method, arguments});
        const auto it = answers.find((channel + "." + method).toStdString());
        return it == answers.end() ? QVariant() : it->second(arguments);
    }
    void setHandler(const QString& channel, CallHandler handler) override {
        handlers[channel.toStdString()] = std::move(handler);
    }
    // The native half's call into the app.
    QVariant callApp(const std::string& channel, const QString& method, const QVariant& args = {}) {
        return handlers.at(channel)(method, args);
    }
    // Methods called on a channel, in order.
    std::vector<QString> methods(const QString& channel) const {
        std::vector<QString> out;
        for (const auto& c : calls) {
            if (c.channel == channel) out.push_back(c.method);
        }
        return out;
    }
    const Call* last(const QString& channel, const QString& method) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->channel == channel && it->method == method) return &*it;
        }
        return nullptr;
    }

    std::vector<Call> calls;
    // "channel.method" -> answer; a missing one answers nothing. An answer may throw.
    std::map<std::string, std::function<QVariant(const QVariant&)>> answers;
    std::map<std::string, CallHandler> handlers;
};

}  // namespace app::system::testing
