#pragma once

// The override scripts screen's state: the list from a `ScriptStore` (the app's `Scripts` notifier
// and the scripts folder), the selection by id, and the steps of opening, leaving and saving a
// script in the code editor. The texts live in "<id>.js" files; a file is deleted only after the
// list lost its record, and written before the record is stored.

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/views/common/list_screen.h"

namespace app::providers {
class Container;
}

namespace app::views::scripts {

using models::Script;
using ScriptList = common::List<Script>;

// What a new script, or one whose file is gone, opens with.
extern const char* const kScriptTemplate;

class ScriptStore : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    virtual ScriptList scripts() const = 0;
    // Optimistic: the list changes at once; the store writes the database after.
    virtual void put(const Script& script) = 0;
    virtual void delAll(const std::vector<std::int64_t>& ids) = 0;
    virtual std::filesystem::path scriptPath(std::int64_t id) const = 0;
    bool isExits(const std::string& label) const;

  signals:
    void changed();
};

// The app's `Scripts` notifier and the scripts folder of the home directory.
class ContainerScriptStore : public ScriptStore {
    Q_OBJECT

  public:
    explicit ContainerScriptStore(providers::Container& container, QObject* parent = nullptr);
    ~ContainerScriptStore() override;
    ScriptList scripts() const override;
    void put(const Script& script) override;
    void delAll(const std::vector<std::int64_t>& ids) override;
    std::filesystem::path scriptPath(std::int64_t id) const override;

  private:
    struct Subs;
    providers::Container& container_;
    std::unique_ptr<Subs> subs_;
};

// A list in memory over a folder of its own: the gallery's and the view tests' store.
class MemoryScriptStore : public ScriptStore {
    Q_OBJECT
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY changed)

  public:
    explicit MemoryScriptStore(QObject* parent = nullptr);
    ScriptList scripts() const override { return ScriptList(list_); }
    void put(const Script& script) override;
    void delAll(const std::vector<std::int64_t>& ids) override;
    std::filesystem::path scriptPath(std::int64_t id) const override;
    QString folder() const { return QString::fromStdString(folder_.string()); }
    void setFolder(const QString& folder);
    // Adds a script with that label and text; answers its id as text.
    Q_INVOKABLE QString add(const QString& label, const QString& text);
    Q_INVOKABLE QString textOf(const QString& id) const;
    Q_INVOKABLE bool fileExists(const QString& id) const;

  private:
    std::vector<Script> list_;
    std::filesystem::path folder_;
};

// Reading and writing a script's file.
std::optional<std::string> scriptContent(const ScriptStore& store, std::int64_t id);
// Writes the text (creating the file and its folder) and answers the record stamped now.
Script saveScript(const ScriptStore& store, const Script& script, const std::string& text);

// Selection rules of the list screens.
// "Select all": everything, unless everything is selected already.
std::set<std::int64_t> selectAllToggle(const std::set<std::int64_t>& selected,
                                       const std::vector<std::int64_t>& all);

class ScriptsViewModel : public ListScreenModel {
    Q_OBJECT
    Q_PROPERTY(app::views::scripts::ScriptStore* store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(QVariantList scripts READ scriptRows NOTIFY listChanged)

  public:
    explicit ScriptsViewModel(QObject* parent = nullptr);
    ScriptStore* store() const { return store_; }
    void setStore(ScriptStore* store);
    QVariantList scriptRows() const;

    // What the editor opens with for a row's id, or "" for a new script: {scriptId, title, text}.
    Q_INVOKABLE QVariantMap openEditor(const QString& id) const;
    // Leaving with the text it opened with needs no question (a changed title alone does not).
    Q_INVOKABLE bool mayLeaveUnasked(const QString& openedText, const QString& text) const {
        return openedText == text;
    }
    // The name dialog's check, or "" for a good name.
    Q_INVOKABLE QString nameError(const QString& name, const QString& openedLabel) const;
    // Saves the editor's text for `scriptId` ("" for a new script) under `title`: writes the file,
    // then answers "askName" (no label yet: call `finishSave` with the name the user gives),
    // "exists" (another script has the label; nothing stored) or "saved".
    Q_INVOKABLE QString save(const QString& scriptId, const QString& title, const QString& text);
    // Continues a save that asked for a name; an empty name ends it with the list unchanged.
    Q_INVOKABLE QString finishSave(const QString& name);

  signals:
    void storeChanged();

  protected:
    std::vector<std::int64_t> rowIds() const override;
    // The records go, then their files.
    void deleteRows(const std::vector<std::int64_t>& ids) override;

  private:
    QString store(Script record, const std::string& openedLabel);
    ScriptStore* store_ = nullptr;
    // The record of a save that waits for a name, and the label it was opened with.
    std::optional<Script> pending_;
    std::string pendingOpenedLabel_;
};

// "ZelkVarnel.Scripts": ScriptsViewModel, MemoryScriptStore and the uncreatable ScriptStore.
void registerQmlTypes();

}  // namespace app::views::scripts
