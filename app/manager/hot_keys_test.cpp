// The hot-key manager: what it registers and what a press runs.

#include <gtest/gtest.h>

#include "app/common/log_capture.h"
#include "app/manager/hot_keys.h"

namespace app::manager {
namespace {

models::HotKeyAction binding(enums::HotAction action, std::optional<std::int64_t> key,
                             std::vector<enums::KeyboardModifier> modifiers) {
    models::HotKeyAction a;
    a.action = action;
    a.key = key;
    a.modifiers = models::Set<enums::KeyboardModifier>(modifiers.begin(), modifiers.end());
    return a;
}

TEST(HotKeyManager, SendsCompleteBindingsOnlyAndRunsPresses) {
    common::LogCapture log;
    std::vector<std::vector<native_api::HotKeyRegistration>> sent;
    std::vector<native_api::HotKeyFailure> failures;
    int proxyToggles = 0;
    HotKeyDeps deps;
    deps.setHotKeys = [&](const std::vector<native_api::HotKeyRegistration>& keys) {
        sent.push_back(keys);
        return common::Deferred<std::vector<native_api::HotKeyFailure>>::ready(failures);
    };
    deps.actions[3] = [&] { ++proxyToggles; };
    HotKeyManager m(deps);
    using M = enums::KeyboardModifier;
    const models::List<models::HotKeyAction> bindings{
        binding(enums::HotAction::proxy, Qt::Key_P, {M::control, M::alt}),
        binding(enums::HotAction::start, Qt::Key_S, {}),              // no modifier
        binding(enums::HotAction::view, std::nullopt, {M::control}),  // no key
    };
    m.onBindings(bindings);
    m.onBindings(bindings);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_EQ(sent[0][0].id, 3u);
    EXPECT_EQ(sent[0][0].keyCode, std::uint32_t(Qt::Key_P));
    EXPECT_EQ(sent[0][0].modifiers,
              (std::vector<native_api::HotKeyModifier>{native_api::HotKeyModifier::control,
                                                       native_api::HotKeyModifier::alt}));
    m.onPressed(3);
    m.onPressed(7);
    m.onPressed(0);  // unbound here
    EXPECT_EQ(proxyToggles, 1);

    failures = {{4, "taken"}};
    m.onBindings({binding(enums::HotAction::tun, Qt::Key_T, {M::shift})});
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[APP] hotkey tun not registered: taken"});
}

}  // namespace
}  // namespace app::manager
