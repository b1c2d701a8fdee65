#include "app/manager/status_messages.h"

#include <algorithm>

#include "app/common/ids.h"
#include "app/common/log.h"

namespace app::manager {

namespace {
bool same(const models::CommonMessage& a, const models::CommonMessage& b) {
    return a.text == b.text && a.level == b.level;
}
}  // namespace

StatusMessages::StatusMessages(common::Clock& clock, std::function<bool()> narrow)
    : clock_(clock), narrow_(std::move(narrow)) {}

StatusMessages::~StatusMessages() {
    for (const auto& [id, timer] : timers_) clock_.cancel(timer);
}

models::Duration StatusMessages::resolveDuration(enums::MessageLevel level, bool hasAction) {
    using std::chrono::seconds;
    models::Duration d = level == enums::MessageLevel::warning ? seconds(5)
                         : level == enums::MessageLevel::error ? seconds(6)
                                                               : seconds(3);
    return hasAction ? std::max<models::Duration>(d, seconds(6)) : d;
}

void StatusMessages::message(const std::string& text, std::optional<models::MessageAction> action,
                             enums::MessageLevel level) {
    if (text.empty()) return;
    models::CommonMessage m;
    m.id = common::uuidV4();
    m.text = text;
    m.level = level;
    m.duration = resolveDuration(level, action.has_value());
    m.actionState = std::move(action);
    common::commonPrint.log("message: " + text);
    if (mergeMessage(m)) return;
    pending_.push_back(std::move(m));
    trimBuffer();
    processQueue();
}

std::vector<MessageEntry> StatusMessages::visibleEntries() const {
    std::vector<MessageEntry> out;
    std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(out),
                 [](const auto& e) { return e.visible; });
    return out;
}

bool StatusMessages::mergeMessage(const models::CommonMessage& m) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].visible || !same(entries_[i].message, m)) continue;
        models::CommonMessage merged = m;
        merged.id = entries_[i].message.id;
        auto next = entries_;
        next[i].message = merged;
        publish(std::move(next));
        startTimer(merged);
        return true;
    }
    return std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return same(p, m); });
}

void StatusMessages::trimBuffer() {
    while (pending_.size() > kMaxPending) {
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [](const auto& p) { return p.level != enums::MessageLevel::error; });
        pending_.erase(it == pending_.end() ? pending_.begin() : it);
    }
}

void StatusMessages::processQueue() {
    if (dragging_) return;
    while (!pending_.empty()) {
        models::CommonMessage next;
        if (visibleEntries().size() < limit()) {
            next = pending_.front();
            pending_.erase(pending_.begin());
        } else {
            // Only an error pushes in, in place of the oldest card that is no error.
            auto error = std::find_if(pending_.begin(), pending_.end(),
                                      [](const auto& p) { return p.level == enums::MessageLevel::error; });
            if (error == pending_.end()) return;
            auto oldest = std::find_if(entries_.rbegin(), entries_.rend(), [](const auto& e) {
                return e.visible && e.message.level != enums::MessageLevel::error;
            });
            if (oldest == entries_.rend()) return;
            hideMessage(oldest->message.id);
            next = *error;
            pending_.erase(error);
        }
        showMessage(next);
    }
}

void StatusMessages::showMessage(const models::CommonMessage& m) {
    auto next = entries_;
    next.insert(next.begin(), MessageEntry{m, true, false});
    publish(std::move(next));
    startTimer(m);
}

void StatusMessages::startTimer(const models::CommonMessage& m) {
    if (auto it = timers_.find(m.id); it != timers_.end()) {
        clock_.cancel(it->second);
        timers_.erase(it);
    }
    if (dragging_) return;
    const std::string id = m.id;
    timers_[id] = clock_.schedule(m.duration, [this, id] {
        timers_.erase(id);
        hideMessage(id);
        processQueue();
    });
}

void StatusMessages::hideMessage(const std::string& id, bool swiped) {
    if (auto it = timers_.find(id); it != timers_.end()) {
        clock_.cancel(it->second);
        timers_.erase(it);
    }
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.message.id == id; });
    if (it == entries_.end() || !it->visible) return;
    auto next = entries_;
    auto& e = next[std::size_t(it - entries_.begin())];
    e.visible = false;
    e.swiped = swiped;
    publish(std::move(next));
}

void StatusMessages::removeMessage(const std::string& id) {
    auto next = entries_;
    const auto before = next.size();
    std::erase_if(next, [&](const auto& e) { return e.message.id == id; });
    if (next.size() != before) publish(std::move(next));
}

void StatusMessages::setDragging(const std::string& id, bool dragging) {
    if (dragging) {
        if (dragging_ == id) return;
        dragging_ = id;
        for (const auto& [_, timer] : timers_) clock_.cancel(timer);
        timers_.clear();
    } else if (dragging_ == id) {
        dragging_.reset();
        resumeTimers();
        processQueue();
    }
}

void StatusMessages::resumeTimers() {
    for (const auto& e : entries_) {
        if (e.visible && !timers_.count(e.message.id)) startTimer(e.message);
    }
}

void StatusMessages::cancelMessage(const std::string& id, bool swiped) {
    if (dragging_ == id) dragging_.reset();
    std::erase_if(pending_, [&](const auto& p) { return p.id == id; });
    hideMessage(id, swiped);
    resumeTimers();
    processQueue();
}

void StatusMessages::publish(std::vector<MessageEntry> entries) {
    entries_ = std::move(entries);
    if (changed) changed();
}

}  // namespace app::manager
