/*
 * Checks the local-name rule on a table of names and then the same rule and the copied fields
 * through parseController. Documents go through UnmarshalRawConfig first, so the YAML keys are
 * covered as well.
 */
#include "core/engine/config/controller.h"

#include <gtest/gtest.h>

#include "core/engine/config/testing.h"
#include "core/engine/constant/path.h"

namespace core::config {
namespace {

using testing::ErrText;

// A document that cannot be read is recorded as a test failure, and its error is also returned, so
// the caller does not go on with a missing raw configuration.
Result<Controller> ControllerOf(const std::string& doc) {
    auto raw = UnmarshalRawConfig(doc);
    EXPECT_TRUE(raw) << raw.Err().Message();
    if (!raw) return raw.Err();
    return parseController(*raw);
}

TEST(Controller, DashboardFolderAndNameMustStayLocal) {
    struct Case {
        const char* name;
        bool local;
    } cases[] = {
        {"ui", true},     {"ui/sub", true},       {"a/../b", true}, {"", false},
        {"../ui", false}, {"a/../../b", false},   {"/abs", false},  {"C:\\x", false},
        {"CON", false},   {"sub/nul.txt", false}, {"COM1", false},  {"COMX", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isLocalName(c.name), c.local) << c.name;

    EXPECT_EQ(ErrText(ControllerOf("external-ui-name: ../dash\n")), "external UI name is not local: ../dash");
    const std::string outside = ErrText(ControllerOf("external-ui: /definitely/not/home\n"));
    // Whether this folder is refused depends on the home directory and SAFE_PATHS of the machine,
    // so the message is checked just when the path is outside them.
    if (!constant::Path().IsSafePath("/definitely/not/home")) {
        EXPECT_EQ(
            outside.rfind("path is not subpath of home directory or SAFE_PATHS: /definitely/not/home", 0), 0u)
            << outside;
    }

    auto c = ControllerOf(
        "external-controller: 127.0.0.1:9090\nsecret: s3\nexternal-ui: ui\nexternal-ui-name: dash\n"
        "external-controller-cors: {allow-origins: [a.example], allow-private-network: false}\n");
    ASSERT_TRUE(c) << c.Err().Message();
    EXPECT_EQ(c->ExternalController, "127.0.0.1:9090");
    EXPECT_EQ(c->Secret, "s3");
    EXPECT_EQ(c->Cors.AllowOrigins, std::vector<std::string>{"a.example"});
    EXPECT_FALSE(c->Cors.AllowPrivateNetwork);
}

}  // namespace
}  // namespace core::config
