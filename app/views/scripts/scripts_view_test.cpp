/*
 * Drives ScriptsViewModel over a MemoryScriptStore, then checks the container-backed store by
 * itself. The fixture points the store at a folder in a temporary directory, so script files are
 * real and a test can delete one behind the model's back. Tests add records through the store, act
 * through the model, and read the outcome back from the store's list and files. Ids cross the
 * model's interface as QString and are turned into integers for the store's path and content
 * lookups.
 */
#include "app/views/scripts/scripts_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/common/qt_test_support.h"
#include "app/l10n/locale.h"
#include "app/providers/container.h"
#include "app/providers/database.h"
#include "app/providers/test_support.h"
#include "app_localizations.h"
#include "tests/support/peer.h"

namespace app::views::scripts {
namespace {

// Keeps the store's order, so comparing with a list checks the order of the scripts as well as
// their names.
std::vector<std::string> labels(const ScriptStore& store) {
    std::vector<std::string> out;
    for (const auto& s : store.scripts()) out.push_back(s.label);
    return out;
}

struct ScriptsViewTest : ::testing::Test {
    ScriptsViewTest() {
        common::TestApp();
        // The name check is compared with English messages, so the language is loaded before a
        // test asks for one.
        l10n::AppLocalizations::load(l10n::Locale("en"));
        store.setFolder(QString::fromStdString((dir.Path() / "scripts").string()));
        vm.setStore(&store);
    }
    // Members are destroyed in reverse order: the model goes before the store it points to, and
    // the store before the directory that holds its files.
    tests::support::TempDir dir;
    MemoryScriptStore store;
    ScriptsViewModel vm;
};

TEST(ScriptsViewRules, SelectAllTogglesBetweenAllAndNone) {
    using S = std::set<std::int64_t>;
    struct Case {
        S selected;
        std::vector<std::int64_t> all;
        S want;
    } cases[] = {
        {{}, {1, 2, 3}, {1, 2, 3}},
        {{1, 3}, {1, 2, 3}, {1, 2, 3}},
        {{1, 2, 3}, {1, 2, 3}, {}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        RowSelection selection;
        for (auto id : c.selected) selection.toggle(id);
        // Only a complete selection is cleared. With {1, 3} of {1, 2, 3} selected the call fills
        // the gap and gives {1, 2, 3}; with nothing to select the result stays empty.
        selection.selectAll(c.all);
        EXPECT_EQ(selection.ids(), c.want);
    }
}

TEST_F(ScriptsViewTest, BackClearsTheSelectionBeforeLeaving) {
    const QString id = store.add("a", "x");
    vm.toggleSelected(id);
    EXPECT_TRUE(vm.selecting());
    // False means the step back was spent on clearing the selection. The second call finds nothing
    // selected and returns true, which lets the screen close.
    EXPECT_FALSE(vm.back());
    EXPECT_FALSE(vm.selecting());
    EXPECT_TRUE(vm.back());
}

TEST_F(ScriptsViewTest, OpeningGivesTheFileOrTheTemplate) {
    const QString id = store.add("S1", "const main = (c) => c;");
    EXPECT_EQ(vm.openEditor(id).value("text").toString(), "const main = (c) => c;");
    EXPECT_EQ(vm.openEditor(id).value("title").toString(), "S1");
    // The record stays in the store while its file goes, so opening has to fall back to the
    // template rather than fail.
    std::filesystem::remove(store.scriptPath(id.toLongLong()));
    EXPECT_EQ(vm.openEditor(id).value("text").toString(), kScriptTemplate);
    // An empty id stands for a script not stored yet: id and title stay empty, and the text starts
    // from the template.
    const auto fresh = vm.openEditor("");
    EXPECT_EQ(fresh.value("scriptId").toString(), "");
    EXPECT_EQ(fresh.value("title").toString(), "");
    EXPECT_EQ(fresh.value("text").toString(), kScriptTemplate);
    EXPECT_EQ(QString(kScriptTemplate).count('\n'), 2);
    // Only a changed text holds the editor.
    EXPECT_TRUE(vm.mayLeaveUnasked("a", "a"));
    EXPECT_FALSE(vm.mayLeaveUnasked("a", "b"));
}

TEST_F(ScriptsViewTest, ANewScriptNeedsANameAndGetsItsFile) {
    // Untitled: the name is asked; cancelling leaves the list unchanged.
    EXPECT_EQ(vm.save("", "", "text 1"), "askName");
    // An empty name cancels the pending save.
    EXPECT_EQ(vm.finishSave(""), "cancelled");
    EXPECT_TRUE(store.scripts().empty());
    // The text is handed over only here; finishSave gets just the name. The model therefore holds
    // the text between the two calls, and the file must end up with "text 2", not the cancelled
    // "text 1".
    EXPECT_EQ(vm.save("", "", "text 2"), "askName");
    EXPECT_EQ(vm.finishSave("S1"), "saved");
    ASSERT_EQ(labels(store), std::vector<std::string>{"S1"});
    const auto id = store.scripts()[0].id;
    // The file is named after the id, not the label, so renaming a script leaves its path as it
    // is.
    EXPECT_EQ(store.scriptPath(id), dir.Path() / "scripts" / (std::to_string(id) + ".js"));
    EXPECT_EQ(scriptContent(store, id), "text 2");
    // Titled from the start.
    EXPECT_EQ(vm.save("", "S2", "text 3"), "saved");
    EXPECT_EQ(labels(store), (std::vector<std::string>{"S1", "S2"}));
}

TEST_F(ScriptsViewTest, ATakenNameIsRefusedButTheTextIsKept) {
    store.add("S1", "one");
    const QString two = store.add("S2", "two");
    // The two parts of a save are separate: the label stays "S2" because "S1" is taken, yet the
    // edited text still reaches the file, so a name clash loses no work.
    EXPECT_EQ(vm.save(two, "S1", "new text"), "exists");
    EXPECT_EQ(labels(store), (std::vector<std::string>{"S1", "S2"}));
    EXPECT_EQ(scriptContent(store, two.toLongLong()), "new text");
    // Keeping its own name is no conflict; a new one renames in place.
    EXPECT_EQ(vm.save(two, "S2", "again"), "saved");
    EXPECT_EQ(vm.save(two, "S3", "again"), "saved");
    EXPECT_EQ(labels(store), (std::vector<std::string>{"S1", "S3"}));
    // The name dialog's check.
    struct Case {
        QString name, opened, want;
    } cases[] = {
        {"", "", "Name cannot be empty"},
        {"S1", "", "Name already exists"},
        {"S1", "S1", ""},
        {"S9", "S3", ""},
        {"s1", "", ""},
    };
    // By now the store holds "S1" and "S3". The second argument is the name the dialog opened
    // with, which is allowed although it is taken; "s1" passes because names are compared with
    // case.
    for (const auto& c : cases) EXPECT_EQ(vm.nameError(c.name, c.opened), c.want) << c.name.toStdString();
}

TEST_F(ScriptsViewTest, DeletingRemovesRecordsThenFilesEvenWhenOneIsGone) {
    const QString a = store.add("a", "1"), b = store.add("b", "2"), c = store.add("c", "3");
    // Leaves b with a record but no file, so the deletion meets a missing file and still has to
    // remove both records.
    std::filesystem::remove(store.scriptPath(b.toLongLong()));
    vm.toggleSelected(a);
    vm.toggleSelected(b);
    vm.deleteSelected();
    EXPECT_EQ(labels(store), std::vector<std::string>{"c"});
    EXPECT_FALSE(vm.selecting());
    EXPECT_FALSE(store.fileExists(a));
    EXPECT_TRUE(store.fileExists(c));
}

TEST(ScriptsViewContainerStore, FollowsTheAppScripts) {
    common::TestApp();
    providers::testing::TestDatabase db;
    providers::Container container;
    ContainerScriptStore store(container);
    int changes = 0;
    QObject::connect(&store, &ScriptStore::changed, [&] { ++changes; });
    // The scripts arrive asynchronously, so wait for the provider's first value before writing to
    // the list.
    ASSERT_TRUE(
        db.until(container, [&] { return container.read(providers::scriptsProvider).value.has_value(); }));
    // The checks below read without waiting, so the store has to show a put as soon as it returns.
    store.put(Script::create("from the view"));
    EXPECT_EQ(labels(store), std::vector<std::string>{"from the view"});
    EXPECT_TRUE(store.isExits("from the view"));
    // Only that listeners were told matters; the number of signals for one put is left open.
    EXPECT_GT(changes, 0);
    EXPECT_EQ(store.scriptPath(store.scripts()[0].id).filename(),
              std::to_string(store.scripts()[0].id) + ".js");
}

}  // namespace
}  // namespace app::views::scripts
