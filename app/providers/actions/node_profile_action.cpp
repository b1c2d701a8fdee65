/*
 * Keeps the user's own nodes in one profile whose file is rendered from a template. Import, delete
 * and rename all read the current nodes from that file, change the list and write the whole
 * document again through _save. They go through serial_ because two such read-and-write cycles
 * that overlapped could lose one another's change. The profile is found by the stored node profile
 * id and is created on the first save.
 */
#include <QCoro/QCoroTask>

#include <fstream>
#include <sstream>

#include "app/common/coro.h"
#include "app/common/paths.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app_localizations.h"

namespace app::providers::actions {

using common::Json;

namespace {

// The app's own template of the node profile: every node in a selector and an automatic group.
constexpr const char* kNodeProfileTemplate = R"(mixed-port: 7890
mode: rule
proxy-groups:
  - name: Proxy
    type: select
    proxies: [__PROXY_NODES__, Auto, DIRECT]
  - name: Auto
    type: url-test
    url: https://www.gstatic.com/generate_204
    interval: 300
    proxies: [__PROXY_NODES__]
rules:
  - MATCH,Proxy
)";

std::string NameOf(const Json& node) { return profile::ProxyNodeExt::nodeName(node); }

}  // namespace

struct NodeProfileAction::Steps {
    static QCoro::Task<NodeImportResult> importShareLinks(NodeProfileAction* self, std::string text) {
        const auto mounted = self->ref().mountedFlag();
        auto converting = self->_core().convertShareLinks(text);
        const std::vector<Json> converted = co_await converting;
        // The empty result is never shown, since importWithFeedback tests the mounted flag before
        // it reports anything.
        if (!*mounted) co_return NodeImportResult{};
        // Text that yields no nodes is an error, which differs from nodes that convert but are all
        // present already; those give an added count of 0.
        if (converted.empty()) {
            throw common::MessageException(l10n::currentAppLocalizations().shareLinksInvalid());
        }
        // Read after the conversion has finished, so the merge starts from the file as it is at
        // that point.
        const std::vector<Json> current = self->_currentNodes();
        const profile::MergeResult merged =
            profile::mergeNodes(current, converted, self->_template().reservedNames());
        // With nothing added, the file is not rewritten and the profile is not applied again.
        if (merged.added > 0) {
            auto saving = self->_save(merged.nodes);
            co_await saving;
        }
        co_return NodeImportResult{merged.added, merged.nodes, merged.skipped};
    }

    static QCoro::Task<void> importWithFeedback(NodeProfileAction* self, std::string text) {
        const auto mounted = self->ref().mountedFlag();
        auto& texts = l10n::currentAppLocalizations();
        // Task, tag and title are named locals so that they live across the await.
        std::function<Deferred<NodeImportResult>()> task = [self, text] { return self->importShareLinks(text); };
        const std::optional<std::string> tag = "profiles", title = texts.shareLinks();
        auto running = G().loadingRun<NodeImportResult>(task, tag, false, title);
        const std::optional<NodeImportResult> result = co_await running;
        // An empty optional means the run produced no result, so neither success notice applies.
        if (!result || !*mounted) co_return;
        // With 1 added and 2 skipped the notice gives both numbers; with 0 added it says that the
        // nodes already exist.
        if (result->added > 0) {
            Notice(result->skipped > 0 ? texts.nodesImportedSkipped(result->added, result->skipped)
                                       : texts.nodesImported(result->added),
                   enums::MessageLevel::success);
        } else {
            Notice(texts.nodesAlreadyExist(), enums::MessageLevel::info);
        }
    }

    // Writes the file first and updates the app's state afterwards. If the notifier goes away
    // during the write, the file is saved but the provider state is left as it was.
    static QCoro::Task<void> save(NodeProfileAction* self, std::vector<Json> nodes, SelectionChange change) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        const auto existing =
            models::ProfilesExt::getProfile(c.read(profilesProvider), c.read(nodeProfileIdProvider));
        const Profile target =
            existing ? *existing : Profile::normal(l10n::currentAppLocalizations().manualNodes());
        const std::string yaml = self->_template().render(nodes);
        auto saving = ProfilesAction::saveFile(target, self->_core(), yaml);
        Profile saved = co_await saving;
        if (!*mounted) co_return;
        // Adjusts the selections kept with the profile, so that they match the nodes just written.
        // An empty function leaves them as they are.
        if (change) saved = saved.copyWith({.selectedMap = change(saved.selectedMap)});
        auto profiles = c.notifier<ProfilesAction>(profilesActionProvider);
        // For a new profile the id is stored before the profile is put in the list, so it can be
        // recognised as the node profile as soon as it appears there. An existing one takes the
        // path that may also apply it.
        if (!existing) {
            c.notifier<NodeProfileId>(nodeProfileIdProvider)->setState(saved.id);
            profiles->putProfile(saved);
        } else {
            profiles->setProfileAndAutoApply(saved);
        }
    }
};

core::CoreController& NodeProfileAction::_core() { return *ref().container().read(coreHandlerProvider).controller; }

// Parsed on first use and then kept. The reference points into the member, so it must not outlive
// this notifier.
const profile::NodeProfileTemplate& NodeProfileAction::_template() {
    if (!template_) template_ = profile::NodeProfileTemplate::fromYaml(kNodeProfileTemplate);
    return *template_;
}

// No node profile yet, or a file that cannot be opened, gives an empty list and no error.
std::vector<Json> NodeProfileAction::_currentNodes() {
    Container& c = ref().container();
    const auto node = models::ProfilesExt::getProfile(c.read(profilesProvider), c.read(nodeProfileIdProvider));
    if (!node) return {};
    std::ifstream in(common::appPath().getProfilePath(node->id), std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return profile::nodesOfProfile(text.str());
}

Deferred<void> NodeProfileAction::_save(std::vector<Json> nodes, SelectionChange change) {
    return common::Start(Steps::save(this, std::move(nodes), std::move(change)));
}

// The text is copied into the task because the task may run after this call has returned.
Deferred<NodeImportResult> NodeProfileAction::importShareLinks(const std::string& text) {
    return serial_.run<NodeImportResult>(
        ref().mountedFlag(), [this, text] { return common::Start(Steps::importShareLinks(this, text)); });
}

// Does not enter serial_ itself; the import it calls does.
Deferred<void> NodeProfileAction::importWithFeedback(const std::string& text) {
    return common::Start(Steps::importWithFeedback(this, text));
}

// An unknown name removes nothing, yet the file is still written again.
Deferred<void> NodeProfileAction::deleteNode(const std::string& name) {
    return serial_.run<void>(ref().mountedFlag(), [this, name] {
        std::vector<Json> kept;
        for (const auto& node : _currentNodes()) {
            if (NameOf(node) != name) kept.push_back(node);
        }
        // Drops each group's choice of the deleted node: deleting A turns {Proxy: A, Auto: B} into
        // {Auto: B}.
        return _save(std::move(kept), [name](const models::StrMap& map) {
            std::vector<std::pair<std::string, std::string>> entries;
            for (const auto& [group, proxy] : map) {
                if (proxy != name) entries.emplace_back(group, proxy);
            }
            return models::StrMap(std::move(entries));
        });
    });
}

Deferred<void> NodeProfileAction::renameNode(const std::string& oldName, const std::string& newName) {
    return serial_.run<void>(ref().mountedFlag(), [this, oldName, newName]() -> Deferred<void> {
        std::vector<Json> nodes = _currentNodes();
        // Holds the reserved names and those of the other nodes. The renamed node's own name is
        // left out, so with nodes A and B, renaming A to B is refused while A to A passes unless A
        // is reserved.
        std::set<std::string> taken = _template().reservedNames();
        for (const auto& node : nodes) {
            if (NameOf(node) != oldName) taken.insert(NameOf(node));
        }
        if (taken.count(newName)) {
            // The refusal is returned as a failed Deferred, before anything has been changed or
            // saved.
            return Deferred<void>::failed(std::make_exception_ptr(
                common::MessageException(l10n::currentAppLocalizations().nodeNameDuplicate())));
        }
        for (auto& node : nodes) {
            if (NameOf(node) == oldName) node["name"] = newName;
        }
        // Selections follow the node: renaming A to C turns {Proxy: A} into {Proxy: C}, and other
        // entries keep their value.
        return _save(std::move(nodes), [oldName, newName](const models::StrMap& map) {
            std::vector<std::pair<std::string, std::string>> entries;
            for (const auto& [group, proxy] : map) entries.emplace_back(group, proxy == oldName ? newName : proxy);
            return models::StrMap(std::move(entries));
        });
    });
}

}  // namespace app::providers::actions
