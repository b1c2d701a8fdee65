#include "app/views/rules/rules_view.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/common/qt_test_support.h"
#include "app/features/overwrite/rule.h"
#include "app/l10n/locale.h"
#include "app/providers/container.h"
#include "app/providers/database.h"
#include "app/providers/test_support.h"
#include "app_localizations.h"

namespace app::views::rules {
namespace {

std::vector<std::string> texts(const RuleStore& store) {
    std::vector<std::string> out;
    for (const auto& r : store.rules()) out.push_back(r.rawValue());
    return out;
}

TEST(AddedRulesViewRows, TitleAndShownTarget) {
    struct Case {
        std::string text, title, target;
    } cases[] = {
        {"DOMAIN-SUFFIX,blocked.test,REJECT", "DOMAIN-SUFFIX,blocked.test", "REJECT"},
        {"DOMAIN,a.test,MATCH", "DOMAIN,a.test", "MATCH-TARGET"},
        {"DOMAIN,a.test,match", "DOMAIN,a.test", "MATCH-TARGET"},
        {"IP-CIDR,10.0.0.0/8,Match,no-resolve", "IP-CIDR,10.0.0.0/8", "MATCH-TARGET"},
        {"MATCH,DIRECT", "MATCH", "DIRECT"},
    };
    for (const auto& c : cases) {
        const Rule r = Rule::parse(c.text);
        EXPECT_EQ(ruleTitle(r), c.title) << c.text;
        EXPECT_EQ(shownTarget(r, "MATCH-TARGET"), c.target) << c.text;
    }
}

TEST(AddedRulesViewModel, NewRulesGoOnTopAndEditedOnesKeepTheirPlace) {
    common::TestApp();
    l10n::AppLocalizations::load(l10n::Locale("en"));
    MemoryRuleStore store;
    AddedRulesViewModel vm;
    vm.setStore(&store);
    store.add("DOMAIN,a.test,DIRECT");
    const QString middle = store.add("DOMAIN,b.test,DIRECT");
    store.add("DOMAIN,c.test,DIRECT");
    vm.putRule("", "DOMAIN-SUFFIX,blocked.test,REJECT");
    vm.putRule(middle, "DOMAIN,b2.test,MATCH");
    vm.putRule("", "  ");
    EXPECT_EQ(texts(store),
              (std::vector<std::string>{"DOMAIN-SUFFIX,blocked.test,REJECT", "DOMAIN,a.test,DIRECT",
                                        "DOMAIN,b2.test,MATCH", "DOMAIN,c.test,DIRECT"}));
    EXPECT_EQ(vm.ruleRows()[2].toMap()["target"].toString(), "MATCH-TARGET");
    vm.move(3, 0);
    EXPECT_EQ(texts(store)[0], "DOMAIN,c.test,DIRECT");
    vm.move(0, 9);
    EXPECT_EQ(texts(store)[0], "DOMAIN,c.test,DIRECT");
    vm.toggleSelected(vm.ruleRows()[0].toMap()["id"].toString());
    EXPECT_FALSE(vm.back());
    EXPECT_TRUE(vm.back());
    vm.selectAll();
    vm.deleteSelected();
    EXPECT_TRUE(store.rules().empty());
    EXPECT_FALSE(vm.selecting());
}

// Over the app's notifier and database: keys put new rules first and keep edited and moved ones
// where they were put, also when the list is read again (a rule put first after a move included).
TEST(AddedRulesViewContainerStore, KeysKeepTheOrderAcrossReads) {
    common::TestApp();
    l10n::AppLocalizations::load(l10n::Locale("en"));
    providers::testing::TestDatabase db;
    auto open = [&](providers::Container& c) {
        EXPECT_TRUE(db.until(c, [&] { return c.read(providers::globalRulesProvider).value.has_value(); }));
    };
    providers::Container container;
    ContainerRuleStore store(container);
    AddedRulesViewModel vm;
    vm.setStore(&store);
    open(container);
    vm.putRule("", "DOMAIN,a.test,DIRECT");
    vm.putRule("", "DOMAIN,b.test,DIRECT");
    vm.putRule("", "DOMAIN,c.test,DIRECT");
    // c, b, a; edit the middle one, then move the last to the top.
    vm.putRule(vm.ruleRows()[1].toMap()["id"].toString(), "DOMAIN,b2.test,REJECT");
    vm.move(2, 0);
    // Through the rule dialog's form: an edit keeps its place, a new rule goes first.
    const auto viaForm = [&](const QString& id, const char* action, const char* content, const char* target) {
        std::unique_ptr<QObject> made(vm.ruleForm(id));
        auto* form = qobject_cast<features::overwrite::RuleForm*>(made.get());
        ASSERT_TRUE(form);
        form->setAction(action);
        form->setContent(content);
        form->selectTarget(target);
        ASSERT_TRUE(form->submit());
        vm.putFrom(form);
    };
    viaForm(vm.ruleRows()[1].toMap()["id"].toString(), "DOMAIN", "c2.test", "REJECT");
    viaForm("", "DOMAIN-SUFFIX", "new.test", "DIRECT");
    const std::vector<std::string> want{"DOMAIN-SUFFIX,new.test,DIRECT", "DOMAIN,a.test,DIRECT",
                                        "DOMAIN,c2.test,REJECT", "DOMAIN,b2.test,REJECT"};
    EXPECT_EQ(texts(store), want);
    // A second reader of the database (the screen opened again) sees the same order once the
    // writes are in.
    providers::Container again;
    ContainerRuleStore reread(again);
    ASSERT_TRUE(db.until(again, [&] {
        db.drain(container);
        return texts(reread) == want;
    })) << ::testing::PrintToString(texts(reread));
    EXPECT_EQ(texts(store), want);
}

}  // namespace
}  // namespace app::views::rules
