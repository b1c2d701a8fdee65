#pragma once

// The code editor's C++ side, under the QML `TextEdit`: the highlighter on its document, the
// find state, folding, whole-text replacements as single undo steps, and imports from a URL or a
// file (at most 16 MiB of strict UTF-8). `EditorGutter` draws the line numbers and the markers of
// the foldable regions beside the text. Blocks are not hidden: Qt 6.4's text item reads the lines
// of hidden blocks when it redraws after a relayout and crashes.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QQuickTextDocument>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTimer>
#include <QVariantList>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/deferred.h"
#include "app/views/editor/code_syntax.h"
#include "app/views/editor/find_engine.h"

namespace app::views::editor {

// The largest text an import takes.
inline constexpr qint64 kImportCap = 16ll << 20;

// The bytes as text when they are strict UTF-8 (a byte order mark is dropped); none otherwise.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes);

// The selection menu's entries, in order, by catalog key: "copy" with a selection, "paste" unless
// read-only, "cut" with a selection and not read-only, "selectAll" with a selection that does not
// cover the whole text.
QStringList contextMenuEntries(int selectionStart, int selectionEnd, int textLength, bool readOnly);

// The counter of the find panel: "None" (the catalog's text, given) without matches, else the
// current match counted from 1, "/" and the count.
QString matchCounterText(int current, int count, const QString& none);

// Every block's state is followed, but only the blocks near the shown ones are given formats.
// Each block the highlighter formats makes the text item lay out the whole document again, so the
// shown blocks are formatted together, after the pass that finds the states, with one relayout.
class CodeHighlighter : public QSyntaxHighlighter {
    Q_OBJECT

  public:
    // Blocks formatted beyond each end of the shown ones, and those formatted before the view
    // says what it shows.
    static constexpr int kMargin = 100;
    static constexpr int kFirstShown = 60;
    CodeHighlighter(QTextDocument* document, Language language);
    // The view shows the blocks `first` to `last`; they are formatted on the next turn of the
    // loop.
    void showBlocks(int first, int last);
    // The whole text is about to be replaced: nothing counts as formatted, the shown blocks are
    // formatted again once the new text is in.
    void reset();
    bool formats(int block) const { return block >= first_ && block <= last_; }

  protected:
    void highlightBlock(const QString& text) override;

  private:
    void schedule();
    void apply();
    Language language_;
    std::array<QTextCharFormat, 8> formats_;
    // Wanted: the shown blocks with the margin; [first_, last_]: the blocks given formats.
    int wantedFirst_ = 0, wantedLast_ = kFirstShown + kMargin;
    int first_ = 0, last_ = -1;
    bool scheduled_ = false;
};

class CodeEditorController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
    Q_PROPERTY(QStringList languages READ languages WRITE setLanguages NOTIFY languagesChanged)
    Q_PROPERTY(bool hasContent READ hasContent NOTIFY contentChanged)
    Q_PROPERTY(QString content READ content NOTIFY contentChanged)
    Q_PROPERTY(bool modified READ modified NOTIFY modifiedChanged)
    Q_PROPERTY(int lineCount READ lineCount NOTIFY layoutChanged)
    Q_PROPERTY(QVariantList folds READ foldList NOTIFY foldsChanged)
    Q_PROPERTY(bool findOpen READ findOpen NOTIFY findChanged)
    Q_PROPERTY(QString findQuery READ findQuery WRITE setFindQuery NOTIFY findChanged)
    Q_PROPERTY(bool caseSensitive READ caseSensitive WRITE setCaseSensitive NOTIFY findChanged)
    Q_PROPERTY(bool regex READ regex WRITE setRegex NOTIFY findChanged)
    Q_PROPERTY(int matchCount READ matchCount NOTIFY findChanged)
    Q_PROPERTY(int currentMatch READ currentMatch NOTIFY findChanged)
    Q_PROPERTY(int currentMatchStart READ currentMatchStart NOTIFY findChanged)
    Q_PROPERTY(int currentMatchLength READ currentMatchLength NOTIFY findChanged)
    Q_PROPERTY(QString findError READ findError NOTIFY findChanged)
    Q_PROPERTY(bool importing READ importing NOTIFY importingChanged)

  public:
    explicit CodeEditorController(QObject* parent = nullptr);
    ~CodeEditorController() override;

    QQuickTextDocument* document() const { return quickDocument_; }
    void setDocument(QQuickTextDocument* document);
    // The text document itself (tests give one without a view).
    void setTextDocument(QTextDocument* document);
    QTextDocument* textDocument() const { return document_; }
    QStringList languages() const { return languages_; }
    void setLanguages(const QStringList& languages);

    bool hasContent() const { return content_.has_value(); }
    QString content() const { return content_.value_or(QString()); }
    bool modified() const { return modified_; }
    int lineCount() const;
    QVariantList foldList() const;
    const std::vector<FoldRegion>& folds() const { return folds_; }

    bool findOpen() const { return findOpen_; }
    QString findQuery() const { return findQuery_; }
    void setFindQuery(const QString& query);
    bool caseSensitive() const { return options_.caseSensitive; }
    void setCaseSensitive(bool on);
    bool regex() const { return options_.regex; }
    void setRegex(bool on);
    int matchCount() const { return static_cast<int>(matches_.size()); }
    int currentMatch() const { return current_; }
    int currentMatchStart() const;
    int currentMatchLength() const;
    QString findError() const { return findError_.value_or(QString()); }
    bool importing() const { return importing_; }
    const FindLimits& findLimits() const { return limits_; }
    void setFindLimits(FindLimits limits) { limits_ = limits; }

    // The caller's text: the first one fills the editor; a later, different one replaces the text
    // as one edit and clears the history, so loading cannot be undone. A null text is "still
    // loading".
    Q_INVOKABLE void setContent(const QVariant& text);
    // Replaces the whole text as one undoable edit.
    Q_INVOKABLE void replaceAll(const QString& text);
    Q_INVOKABLE QString text() const;

    Q_INVOKABLE void openFind();
    Q_INVOKABLE void closeFind();
    Q_INVOKABLE void nextMatch();
    Q_INVOKABLE void previousMatch();
    // The counter text of the panel.
    Q_INVOKABLE QString counterText(const QString& none) const;

    Q_INVOKABLE QStringList contextEntries(int selectionStart, int selectionEnd, bool readOnly) const {
        return contextMenuEntries(selectionStart, selectionEnd,
                                  document_ ? document_->characterCount() - 1 : 0, readOnly);
    }
    // Save is offered while the text or the title differs from what the page was given.
    Q_INVOKABLE bool saveEnabled(const QString& title, const QString& givenTitle) const {
        return modified_ || title != givenTitle;
    }

    Q_INVOKABLE bool isFoldStart(int line) const;
    // The view shows the text from `top` (document coordinates) down `height`: the blocks there
    // get their highlighting.
    Q_INVOKABLE void setViewport(double top, double height);
    CodeHighlighter* highlighter() const { return highlighter_.get(); }

    // Fetches the address (through the app's HTTP client) and replaces the text with the answer;
    // `importFailed(message)` on a failure, leaving the text as it was.
    Q_INVOKABLE void importFromUrl(const QString& address);
    // Reads the file and replaces the text; refused over 16 MiB or when not UTF-8.
    Q_INVOKABLE void importFromFile(const QString& path);
    // Opens the system's file picker, then imports the chosen file.
    Q_INVOKABLE void pickAndImportFile();

    // Tests and hosts replace the URL fetch: the answer's body or a failure.
    using Fetch = std::function<common::Deferred<QByteArray>(const QString& address)>;
    void setFetch(Fetch fetch) { fetch_ = std::move(fetch); }

  signals:
    void documentChanged();
    void languagesChanged();
    void contentChanged();
    void modifiedChanged();
    void layoutChanged();
    void foldsChanged();
    void findChanged();
    void importingChanged();
    void imported();
    void importFailed(const QString& message);

  private:
    void attach();
    // The first text, not undoable.
    void loadText(const QString& text);
    // `foldsNow`: the folds are found at once (a new text), else after `kFoldDelay` without edits.
    void textChanged(bool foldsNow);
    void refreshFind(bool keepPosition);
    void refreshFolds();
    void setImporting(bool on);
    void applyImport(const QByteArray& bytes);
    std::optional<Language> language() const;

    QPointer<QQuickTextDocument> quickDocument_;
    QPointer<QTextDocument> document_;
    std::unique_ptr<CodeHighlighter> highlighter_;
    QStringList languages_;
    std::optional<QString> content_;
    // The document's text, read once per revision when something needs it.
    const QString& currentText() const;
    mutable std::optional<QString> lastText_;
    int lastRevision_ = -1;
    bool modified_ = false;
    bool loading_ = false;
    static constexpr std::chrono::milliseconds kFoldDelay{300};
    QTimer foldTimer_;
    std::vector<FoldRegion> folds_;
    bool findOpen_ = false;
    QString findQuery_;
    FindOptions options_;
    FindLimits limits_;
    std::vector<FindMatch> matches_;
    int current_ = -1;
    std::optional<QString> findError_;
    bool importing_ = false;
    Fetch fetch_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Line numbers and fold markers for the blocks of `controller`'s document that show between
// `contentY` and `contentY + height`, the text starting `textTop` below the flickable's top.
class EditorGutter : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(app::views::editor::CodeEditorController* controller READ controller WRITE setController NOTIFY
                   controllerChanged)
    Q_PROPERTY(double contentY READ contentY WRITE setContentY NOTIFY viewChanged)
    Q_PROPERTY(double textTop READ textTop WRITE setTextTop NOTIFY viewChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY viewChanged)
    Q_PROPERTY(QColor numberColor MEMBER numberColor_ NOTIFY viewChanged)
    Q_PROPERTY(QColor markerColor MEMBER markerColor_ NOTIFY viewChanged)
    Q_PROPERTY(double foldWidth MEMBER foldWidth_ NOTIFY viewChanged)
    Q_PROPERTY(double preferredWidth READ preferredWidth NOTIFY preferredWidthChanged)

  public:
    explicit EditorGutter(QQuickItem* parent = nullptr);
    CodeEditorController* controller() const { return controller_; }
    void setController(CodeEditorController* c);
    double contentY() const { return contentY_; }
    void setContentY(double y);
    double textTop() const { return textTop_; }
    void setTextTop(double y);
    QFont font() const { return font_; }
    void setFont(const QFont& f);
    double preferredWidth() const;
    void paint(QPainter* painter) override;
    // The line drawn at `y` (item coordinates), or -1.
    Q_INVOKABLE int lineAt(double y) const;

  signals:
    void controllerChanged();
    void viewChanged();
    void preferredWidthChanged();

  private:
    QPointer<CodeEditorController> controller_;
    double contentY_ = 0;
    double textTop_ = 0;
    QFont font_;
    QColor numberColor_ = Qt::gray;
    QColor markerColor_ = Qt::darkGray;
    double foldWidth_ = 20;
};

// The import dialog's check: a URL with scheme http, https or ftp and a host.
class EditorRules : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    Q_INVOKABLE bool isUrl(const QString& text) const;
};

// "ZelkVarnel.Editor": CodeEditorController, EditorGutter and the EditorRules singleton.
void registerQmlTypes();

}  // namespace app::views::editor
