#include "app/views/scripts/scripts_view.h"

#include <QQmlEngine>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/common/paths.h"
#include "app/providers/container.h"
#include "app/providers/database.h"
#include "app_localizations.h"

namespace app::views::scripts {

const char* const kScriptTemplate =
    "const main = (config) => {\n"
    "  return config;\n"
    "}";

bool ScriptStore::isExits(const std::string& label) const {
    const ScriptList list = scripts();
    return std::any_of(list.begin(), list.end(), [&](const Script& s) { return s.label == label; });
}

// ---- Stores ----

struct ContainerScriptStore::Subs {
    providers::Subscription scripts;
};

ContainerScriptStore::ContainerScriptStore(providers::Container& container, QObject* parent)
    : ScriptStore(parent), container_(container), subs_(std::make_unique<Subs>()) {
    subs_->scripts = container_.listen<providers::AsyncValue<ScriptList>>(
        providers::scriptsProvider, [this](const auto&, const auto&) { emit changed(); });
}

ContainerScriptStore::~ContainerScriptStore() = default;

ScriptList ContainerScriptStore::scripts() const {
    // Until the first value arrives the list is empty.
    return container_.read(providers::scriptsProvider).value.value_or(ScriptList());
}

void ContainerScriptStore::put(const Script& script) {
    container_.notifier<providers::Scripts>(providers::scriptsProvider)->put(script);
}

void ContainerScriptStore::delAll(const std::vector<std::int64_t>& ids) {
    container_.notifier<providers::Scripts>(providers::scriptsProvider)->delAll(ids);
}

std::filesystem::path ContainerScriptStore::scriptPath(std::int64_t id) const {
    return common::appPath().getScriptPath(id);
}

MemoryScriptStore::MemoryScriptStore(QObject* parent) : ScriptStore(parent) {}

void MemoryScriptStore::put(const Script& script) {
    auto it = std::find_if(list_.begin(), list_.end(), [&](const Script& s) { return s.id == script.id; });
    if (it != list_.end())
        *it = script;
    else
        list_.push_back(script);
    emit changed();
}

void MemoryScriptStore::delAll(const std::vector<std::int64_t>& ids) {
    std::erase_if(list_,
                  [&](const Script& s) { return std::find(ids.begin(), ids.end(), s.id) != ids.end(); });
    emit changed();
}

std::filesystem::path MemoryScriptStore::scriptPath(std::int64_t id) const {
    return folder_ / (std::to_string(id) + ".js");
}

void MemoryScriptStore::setFolder(const QString& folder) {
    folder_ = folder.toStdString();
    emit changed();
}

QString MemoryScriptStore::add(const QString& label, const QString& text) {
    const Script script = saveScript(*this, Script::create(label.toStdString()), text.toStdString());
    put(script);
    return QString::number(script.id);
}

QString MemoryScriptStore::textOf(const QString& id) const {
    return QString::fromStdString(scriptContent(*this, id.toLongLong()).value_or(""));
}

bool MemoryScriptStore::fileExists(const QString& id) const {
    return std::filesystem::exists(scriptPath(id.toLongLong()));
}

std::optional<std::string> scriptContent(const ScriptStore& store, std::int64_t id) {
    std::ifstream in(store.scriptPath(id), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Script saveScript(const ScriptStore& store, const Script& script, const std::string& text) {
    common::safeWriteAsString(store.scriptPath(script.id), text);
    Script saved = script;
    saved.lastUpdateTime = common::DateTime::now();
    return saved;
}

// ---- The view-model ----

ScriptsViewModel::ScriptsViewModel(QObject* parent) : ListScreenModel(parent) {}

void ScriptsViewModel::setStore(ScriptStore* store) {
    if (store == store_) return;
    if (store_) disconnect(store_, nullptr, this, nullptr);
    store_ = store;
    if (store_) {
        connect(store_, &ScriptStore::changed, this, &ScriptsViewModel::listChanged);
        connect(store_, &QObject::destroyed, this, [this] { setStore(nullptr); });
    }
    emit storeChanged();
    emit listChanged();
}

QVariantList ScriptsViewModel::scriptRows() const {
    QVariantList out;
    if (!store_) return out;
    for (const Script& s : store_->scripts())
        out.push_back(QVariantMap{{"id", QString::number(s.id)}, {"label", QString::fromStdString(s.label)}});
    return out;
}

std::vector<std::int64_t> ScriptsViewModel::rowIds() const {
    std::vector<std::int64_t> all;
    if (store_)
        for (const Script& s : store_->scripts()) all.push_back(s.id);
    return all;
}

void ScriptsViewModel::deleteRows(const std::vector<std::int64_t>& ids) {
    if (!store_) return;
    store_->delAll(ids);
    // The records are gone from the list; the files follow, without waiting for the database.
    for (std::int64_t id : ids) common::safeDelete(store_->scriptPath(id));
}

QVariantMap ScriptsViewModel::openEditor(const QString& id) const {
    std::optional<Script> script;
    if (store_ && !id.isEmpty()) script = models::ScriptsExt::get(store_->scripts(), id.toLongLong());
    std::optional<std::string> text;
    if (script) text = scriptContent(*store_, script->id);
    return {{"scriptId", script ? QString::number(script->id) : QString()},
            {"title", script ? QString::fromStdString(script->label) : QString()},
            {"text", QString::fromStdString(text.value_or(kScriptTemplate))}};
}

QString ScriptsViewModel::nameError(const QString& name, const QString& openedLabel) const {
    const auto& l10n = l10n::currentAppLocalizations();
    if (name.isEmpty()) return QString::fromStdString(l10n.emptyTip(l10n.name()));
    if (name != openedLabel && store_ && store_->isExits(name.toStdString()))
        return QString::fromStdString(l10n.existsTip(l10n.name()));
    return {};
}

QString ScriptsViewModel::save(const QString& scriptId, const QString& title, const QString& text) {
    if (!store_) return QStringLiteral("exists");
    std::optional<Script> opened;
    if (!scriptId.isEmpty()) opened = models::ScriptsExt::get(store_->scripts(), scriptId.toLongLong());
    Script record = opened ? *opened : Script::create(title.toStdString());
    record.label = title.toStdString();
    // The text reaches its file first, whatever happens to the name.
    record = saveScript(*store_, record, text.toStdString());
    const std::string openedLabel = opened ? opened->label : std::string();
    if (record.label.empty()) {
        pending_ = record;
        pendingOpenedLabel_ = openedLabel;
        return QStringLiteral("askName");
    }
    return store(std::move(record), openedLabel);
}

QString ScriptsViewModel::finishSave(const QString& name) {
    if (!pending_) return QStringLiteral("cancelled");
    Script record = *std::exchange(pending_, std::nullopt);
    if (name.isEmpty()) return QStringLiteral("cancelled");
    record.label = name.toStdString();
    return store(std::move(record), pendingOpenedLabel_);
}

QString ScriptsViewModel::store(Script record, const std::string& openedLabel) {
    if (record.label != openedLabel && store_->isExits(record.label)) return QStringLiteral("exists");
    store_->put(record);
    return QStringLiteral("saved");
}

void registerQmlTypes() {
    qmlRegisterUncreatableType<ScriptStore>("ZelkVarnel.Scripts", 1, 0, "ScriptStore",
                                            "a store comes from C++");
    qmlRegisterType<MemoryScriptStore>("ZelkVarnel.Scripts", 1, 0, "MemoryScriptStore");
    qmlRegisterType<ScriptsViewModel>("ZelkVarnel.Scripts", 1, 0, "ScriptsViewModel");
}

}  // namespace app::views::scripts
