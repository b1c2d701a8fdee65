#pragma once

// The state behind the status-message overlay: the cards on screen (newest first, a hidden one
// kept until its exit animation ends), the queue of messages not shown yet and one timer per
// shown message. The view draws `entries()` and reports drags, swipes and finished exits.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.h"
#include "app/models/state.h"

namespace app::manager {

struct MessageEntry {
    models::CommonMessage message;
    bool visible = true;
    bool swiped = false;
};

class StatusMessages {
  public:
    static constexpr std::size_t kMaxPending = 8;

    // `narrow` tells whether the narrow layout (two cards at once, else four) is on.
    StatusMessages(common::Clock& clock, std::function<bool()> narrow = {});
    ~StatusMessages();

    void message(const std::string& text, std::optional<models::MessageAction> action = std::nullopt,
                 enums::MessageLevel level = enums::MessageLevel::info);
    const std::vector<MessageEntry>& entries() const { return entries_; }
    std::vector<MessageEntry> visibleEntries() const;
    std::size_t pending() const { return pending_.size(); }
    // Called whenever the entries change.
    std::function<void()> changed;

    void setDragging(const std::string& id, bool dragging);
    void cancelMessage(const std::string& id, bool swiped = false);
    // The card's exit animation has ended.
    void removeMessage(const std::string& id);

  private:
    static models::Duration resolveDuration(enums::MessageLevel level, bool hasAction);
    bool mergeMessage(const models::CommonMessage& m);
    void trimBuffer();
    void processQueue();
    void showMessage(const models::CommonMessage& m);
    void startTimer(const models::CommonMessage& m);
    void hideMessage(const std::string& id, bool swiped = false);
    void resumeTimers();
    void publish(std::vector<MessageEntry> entries);
    std::size_t limit() const { return narrow_ && narrow_() ? 2 : 4; }

    common::Clock& clock_;
    std::function<bool()> narrow_;
    std::vector<MessageEntry> entries_;
    std::vector<models::CommonMessage> pending_;
    std::map<std::string, common::Clock::TimerId> timers_;
    std::optional<std::string> dragging_;
};

}  // namespace app::manager
