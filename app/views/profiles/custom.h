#pragma once

// The custom override of one profile: the section with its two counts and the quick fill, the
// lists of custom proxy groups and custom rules, the editors of one group or one rule that the
// nested sheet holds (a copy, stored only by a save), and the name lists of a group's members and
// providers, whose removals and additions are staged.

#include <QObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTemporaryFile>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

#include "app/common/deferred.h"
#include "app/features/overwrite/nested_sheet.h"
#include "app/features/overwrite/stage_flow.h"
#include "app/models/state.h"
#include "app/providers/container.h"
#include "app/views/common/list_screen.h"

namespace app::views::profiles {

// A rule of the custom-rules list is invalid once the names have loaded when its target (its
// sub-rule for SUB-RULE) is not among them; exact, case-sensitive, empty invalid.
bool CustomRuleIsInvalid(const models::Rule& rule, const models::RuleTargetsSelectorState& names);
// The label of a member name in the proxies editor: its type from the document, else the
// lower-cased text of a built-in target, else none.
std::string MemberLabel(const std::string& name, const models::StrMap& proxyTypeMap);

// Common to the custom lists: the profile id and the live data behind it.
class CustomModelBase {
  protected:
    explicit CustomModelBase(providers::Container& container) : container_(&container) {}
    bool takeId(const QString& id);
    models::CustomOverwriteDate data() const;
    providers::Container* container_;
    std::optional<std::int64_t> id_;
    std::vector<providers::Subscription> subs_;
};

// The custom override's section: the two counts (-1 until known), the quick-fill banner and the
// quick fill, which asks, waits for the parse and replaces both lists with the document's.
class CustomOverwriteModel : public QObject, CustomModelBase {
    Q_OBJECT
    Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY changed)
    Q_PROPERTY(int groupCount READ groupCount NOTIFY changed)
    Q_PROPERTY(int ruleCount READ ruleCount NOTIFY changed)
    Q_PROPERTY(bool showQuickFill READ showQuickFill NOTIFY changed)

  public:
    explicit CustomOverwriteModel(QObject* parent = nullptr);
    CustomOverwriteModel(providers::Container& container, QObject* parent = nullptr);
    QString profileId() const { return id_ ? QString::number(*id_) : QString(); }
    void setProfileId(const QString& id);
    int groupCount() const;
    int ruleCount() const;
    bool showQuickFill() const;
    Q_INVOKABLE void quickFill();
    common::Deferred<void> lastRun() const { return lastRun_; }

  signals:
    void changed();

  private:
    void fill(const models::VarnelConfig& config, common::Deferred<void> done);
    common::Deferred<void> lastRun_ = common::Deferred<void>::ready();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The editor of one custom proxy group: the copy as the core's keys (`group`), written one field
// at a time; save refuses an empty or taken name; delete goes by the name stored at opening.
class ProxyGroupEditor : public features::overwrite::NestedSheetModel, CustomModelBase {
    Q_OBJECT
    Q_PROPERTY(QVariantMap group READ group NOTIFY recordChanged)
    Q_PROPERTY(bool isNew READ isNew CONSTANT)
    Q_PROPERTY(QString profileId READ profileId CONSTANT)
    Q_PROPERTY(QString typeName READ typeName NOTIFY recordChanged)
    Q_PROPERTY(QStringList typeNames READ typeNames CONSTANT)
    Q_PROPERTY(bool proxiesValid READ proxiesValid NOTIFY recordChanged)
    Q_PROPERTY(bool useValid READ useValid NOTIFY recordChanged)

  public:
    ProxyGroupEditor(providers::Container& container, std::int64_t profileId, std::optional<models::ProxyGroup> group,
                     QObject* parent = nullptr);
    QVariantMap group() const;
    bool isNew() const { return group_.id == -1; }
    QString profileId() const { return QString::number(*id_); }
    QString typeName() const;
    QStringList typeNames() const;
    bool proxiesValid() const;
    bool useValid() const;
    // A field by its key: texts as typed, "interval" and "max-failed-times" unset when empty,
    // "type" by member name, flags as flags, "proxies" and "use" as lists.
    Q_INVOKABLE void setField(const QString& key, const QVariant& value);
    // Flips a flag, an unset one becoming true.
    Q_INVOKABLE void toggle(const QString& key);
    // Asks, then deletes the group stored under its name at opening and closes the sheet.
    Q_INVOKABLE void remove();

    const models::ProxyGroup& edited() const { return group_; }
    void setEdited(models::ProxyGroup group);
    providers::Container& container() const { return *container_; }
    std::int64_t id() const { return *id_; }
    bool changedSinceOpen() const override;
    common::Deferred<bool> saveRecord() override;

  private:
    models::ProxyGroup origin_;
    models::ProxyGroup group_;
};

// The custom proxy groups list: rows in stored order, marked when a member or provider names
// nothing the profile has; a drop stores one new key.
class ProxyGroupsListModel : public QObject, CustomModelBase {
    Q_OBJECT
    Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY changed)
    // [{id, name, type, icon, invalid}]
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)

  public:
    explicit ProxyGroupsListModel(QObject* parent = nullptr);
    ProxyGroupsListModel(providers::Container& container, QObject* parent = nullptr);
    QString profileId() const { return id_ ? QString::number(*id_) : QString(); }
    void setProfileId(const QString& id);
    QVariantList groups() const;
    Q_INVOKABLE void move(int from, int to);
    // The sheet's editor for the group `id` ("" a new group).
    Q_INVOKABLE QObject* editor(const QString& id);

  signals:
    void changed();
};

// The editor of one custom rule in the nested sheet.
class CustomRuleEditor : public features::overwrite::NestedSheetModel, CustomModelBase {
    Q_OBJECT
    Q_PROPERTY(bool isNew READ isNew CONSTANT)
    Q_PROPERTY(QString action READ action NOTIFY recordChanged)
    Q_PROPERTY(QString content READ content NOTIFY recordChanged)
    Q_PROPERTY(QString target READ target NOTIFY recordChanged)
    Q_PROPERTY(QString subRule READ subRule NOTIFY recordChanged)
    Q_PROPERTY(QString ruleSet READ ruleSet NOTIFY recordChanged)
    Q_PROPERTY(bool noResolve READ noResolve NOTIFY recordChanged)
    Q_PROPERTY(bool src READ src NOTIFY recordChanged)
    Q_PROPERTY(bool hasParams READ hasParams NOTIFY recordChanged)
    Q_PROPERTY(bool targetValid READ targetValid NOTIFY recordChanged)
    // The pickers' sections ({title, items: [{value, label, subtitle}]}).
    Q_PROPERTY(QVariantList typeSections READ typeSections CONSTANT)
    Q_PROPERTY(QVariantList targetSections READ targetSections NOTIFY recordChanged)
    Q_PROPERTY(QVariantList subRuleSections READ subRuleSections NOTIFY recordChanged)
    Q_PROPERTY(QVariantList ruleSetSections READ ruleSetSections NOTIFY recordChanged)

  public:
    CustomRuleEditor(providers::Container& container, std::int64_t profileId, std::optional<models::Rule> rule,
                     QObject* parent = nullptr);
    bool isNew() const { return rule_.id == -1; }
    QString action() const;
    QString content() const;
    QString target() const;
    QString subRule() const;
    QString ruleSet() const;
    bool noResolve() const { return rule_.noResolve; }
    bool src() const { return rule_.src; }
    bool hasParams() const { return rule_.ruleAction.hasParams(); }
    bool targetValid() const;
    QVariantList typeSections() const;
    QVariantList targetSections() const;
    QVariantList subRuleSections() const;
    QVariantList ruleSetSections() const;
    // "action" (identifier name), "content", "target", "subRule", "ruleSet", "noResolve", "src".
    Q_INVOKABLE void setField(const QString& key, const QVariant& value);
    Q_INVOKABLE void remove();

    const models::Rule& edited() const { return rule_; }
    bool changedSinceOpen() const override;
    common::Deferred<bool> saveRecord() override;

  private:
    void update(models::Rule next);
    models::Rule origin_;
    models::Rule rule_;
};

// The custom rules list: rows marked against the profile's names, a selection for deleting, moves.
class CustomRulesModel : public ListScreenModel, CustomModelBase {
    Q_OBJECT
    Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY changed)
    Q_PROPERTY(QVariantList rules READ rules NOTIFY listChanged)

  public:
    explicit CustomRulesModel(QObject* parent = nullptr);
    CustomRulesModel(providers::Container& container, QObject* parent = nullptr);
    QString profileId() const { return id_ ? QString::number(*id_) : QString(); }
    void setProfileId(const QString& id);
    QVariantList rules() const;
    Q_INVOKABLE void move(int from, int to);
    Q_INVOKABLE QObject* editor(const QString& id);

  signals:
    void changed();

  protected:
    std::vector<std::int64_t> rowIds() const override;
    void deleteRows(const std::vector<std::int64_t>& ids) override;

  private:
    models::List<models::Rule> list() const;
};

// A group's member names ("proxies") or providers ("use"): the list editor's rows with labels and
// validity, removals staged (450 ms), the add picker's offer, additions staged per section
// (350 ms), moves and the include-all switch, all written into the editor's copy.
class MemberNamesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* editor READ editor WRITE setEditor NOTIFY changed)
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
    // [{name, label, valid, tip, dismissed}]
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool includeAll READ includeAll NOTIFY changed)
    // [{key, title, items: [{value, label, subtitle, staged}]}], sections with entries only.
    Q_PROPERTY(QVariantList offer READ offer NOTIFY changed)

  public:
    explicit MemberNamesModel(QObject* parent = nullptr);
    ~MemberNamesModel() override;
    QObject* editor() const { return editor_; }
    void setEditor(QObject* editor);
    QString kind() const { return kind_; }
    void setKind(const QString& kind);
    QVariantList rows() const;
    bool includeAll() const;
    QVariantList offer() const;
    Q_INVOKABLE void remove(const QString& name);
    // A row's leave animation ended: the removal waits its delay again from now.
    Q_INVOKABLE void dismissEnded();
    Q_INVOKABLE void add(const QString& name, const QString& section);
    Q_INVOKABLE void move(int from, int to);
    Q_INVOKABLE void toggleIncludeAll();
    // The page is left: what is staged applies now.
    Q_INVOKABLE void leave();

  signals:
    void changed();

  private:
    bool proxies() const { return kind_ != QLatin1String("use"); }
    models::StrList names() const;
    void write(models::StrList names);
    void makeFlows();
    QPointer<ProxyGroupEditor> editor_;
    QString kind_ = QStringLiteral("proxies");
    std::unique_ptr<features::overwrite::StageFlow> removing_;
    std::unique_ptr<features::overwrite::StageFlow> adding_;
    QMetaObject::Connection editorChanged_;
};

// The icon page of a proxy group: the icon text as typed (at most 2048 characters, never
// refused), and the icon sources used before that contain it, newest first, refreshed 600 ms
// after the last change (at once when the page opens).
class IconEditModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QStringList records READ records NOTIFY recordsChanged)
    // A web address ("http", "https" or "ftp" with a host).
    Q_PROPERTY(bool webAddress READ webAddress NOTIFY textChanged)
    // The previewed picture as a local file URL ("" none), drawn as a vector picture for ".svg".
    Q_PROPERTY(QString previewFile READ previewFile NOTIFY previewChanged)
    Q_PROPERTY(bool previewSvg READ previewSvg NOTIFY previewChanged)
    Q_PROPERTY(bool previewLoading READ previewLoading NOTIFY previewChanged)

  public:
    static constexpr common::Duration kSearchDelay = std::chrono::milliseconds(600);
    // What a preview may take: bytes, pixels, and time.
    static constexpr qint64 kPreviewBytes = 2 << 20;
    static constexpr qint64 kPreviewPixels = 4096 * 4096;
    static constexpr int kPreviewTimeoutMs = 15000;
    explicit IconEditModel(QObject* parent = nullptr);
    explicit IconEditModel(providers::Container& container, QObject* parent = nullptr);
    ~IconEditModel() override;
    QString text() const { return text_; }
    void setText(const QString& text);
    QStringList records() const { return records_; }
    bool webAddress() const;
    QString previewFile() const { return previewFile_; }
    bool previewSvg() const { return text_.endsWith(QLatin1String(".svg")); }
    bool previewLoading() const { return reply_ != nullptr || ftpLoading_; }
    // The page opens with the group's icon: listed at once.
    Q_INVOKABLE void start(const QString& initial);

  signals:
    void textChanged();
    void recordsChanged();
    void previewChanged();

  private:
    void refresh();
    void refreshPreview();
    void takePreview(const QByteArray& bytes);
    QNetworkAccessManager* nam_ = nullptr;
    QPointer<QNetworkReply> reply_;
    std::unique_ptr<QTemporaryFile> file_;
    QString previewFile_;
    providers::Container* container_;
    QString text_;
    QStringList records_;
    std::optional<common::Clock::TimerId> timer_;
    std::uint64_t query_ = 0;
    // The newest preview over FTP, which Qt's network access cannot fetch.
    std::uint64_t preview_ = 0;
    bool ftpLoading_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::views::profiles
