#include "app/manager/hot_keys.h"

#include "app/common/log.h"
#include "app/manager/keyboard.h"

namespace app::manager {

std::optional<native_api::HotKeyRegistration> toHotKeyRegistration(const models::HotKeyAction& action) {
    if (!action.key || action.modifiers.empty()) return std::nullopt;
    native_api::HotKeyRegistration key;
    key.id = std::uint32_t(enums::IndexOf(action.action));
    // The binding holds the key's HID usage; the library grabs by toolkit key code. A key outside
    // the table goes as 0, which the library refuses, so the refusal is logged.
    key.keyCode = std::uint32_t(QtKeyOfHidUsage(*action.key).value_or(0));
    // The two enumerations list the same modifiers in the same order.
    for (const auto& m : action.modifiers)
        key.modifiers.push_back(native_api::HotKeyModifier(enums::IndexOf(m)));
    return key;
}

void HotKeyManager::onPressed(std::uint32_t index) {
    if (index < deps_.actions.size() && deps_.actions[index]) deps_.actions[index]();
}

void HotKeyManager::onBindings(const models::List<models::HotKeyAction>& bindings) {
    if (last_ && *last_ == bindings) return;
    last_ = bindings;
    std::vector<native_api::HotKeyRegistration> keys;
    for (const auto& b : bindings) {
        if (auto key = toHotKeyRegistration(b)) keys.push_back(*key);
    }
    chain_.enqueue([this, keys] {
        common::Deferred<void> done;
        common::Deferred<std::vector<native_api::HotKeyFailure>> answer;
        try {
            answer = deps_.setHotKeys(keys);
        } catch (...) {
            answer = decltype(answer)::failed(std::current_exception());
        }
        answer.onDone([answer, done]() mutable {
            if (answer.error()) {
                common::commonPrint.log("update hotkeys failed: " + common::compactError(answer.error()),
                                        enums::LogLevel::warning);
            } else {
                for (const auto& f : answer.get()) {
                    const std::string name = f.id < enums::HotAction::kCount
                                                 ? std::string(enums::HotAction::kNames[f.id])
                                                 : std::to_string(f.id);
                    common::commonPrint.log("hotkey " + name + " not registered: " + f.message,
                                            enums::LogLevel::warning);
                }
            }
            done.complete();
        });
        return done;
    });
}

}  // namespace app::manager
