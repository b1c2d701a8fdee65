#pragma once

// For tests: dialogs that answer as the test says and keep what was shown.

#include <string>
#include <vector>

#include "app/state/global_state.h"

namespace app::state {

// Answers the dialogs as the test says and keeps what was shown.
class TestDialogs : public Dialogs {
  public:
    struct Shown {
        std::string kind, text, detail;
        bool operator==(const Shown&) const = default;
    };
    explicit TestDialogs(std::vector<Shown>& shown, bool answer = false) : shown_(shown), answer_(answer) {}
    void showNotifier(const std::string& text, enums::MessageLevel level) override {
        shown_.push_back({"notice", text, std::string(enums::NameOf(level))});
    }
    Deferred<bool> showMessage(const std::string& text, const std::string& title) override {
        shown_.push_back({"dialog", text, title});
        return Deferred<bool>::ready(answer_);
    }
    Deferred<bool> showDisclaimer() override {
        shown_.push_back({"disclaimer", "", ""});
        return Deferred<bool>::ready(answer_);
    }

  private:
    std::vector<Shown>& shown_;
    bool answer_;
};

}  // namespace app::state
