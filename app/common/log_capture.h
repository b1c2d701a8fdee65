#pragma once

// For tests: collects what the app logger writes while alive, and keeps it off standard error.

#include <string>
#include <vector>

#include "app/common/log.h"

namespace app::common {

class LogCapture {
  public:
    struct Line {
        enums::LogLevel level;
        std::string text;
    };
    LogCapture() {
        commonPrint.setOutput([](const std::string&) {});
        commonPrint.setRing([this](enums::LogLevel level, const std::string& text, const std::string&) {
            lines.push_back({level, text});
        });
    }
    ~LogCapture() {
        commonPrint.setRing({});
        commonPrint.setOutput({});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.text);
        return out;
    }
    std::vector<Line> lines;
};

}  // namespace app::common
