/*
 * Holds the text editor's back end for QML: a controller that binds to a text document and handles
 * its language, folds, search, modified state and imports, a syntax highlighter, and a gutter item
 * that paints line numbers and fold markers. A change in the document reaches textChanged(), which
 * updates the modified flag, starts or runs the fold search, repeats an open search and emits
 * layoutChanged for the gutter to repaint. The highlighter colours just a range of blocks around
 * the viewport, which setViewport() moves. Imports from an address or a file both end in
 * applyImport(), which replaces the text only after its size and encoding pass.
 */
#include "app/views/editor/code_editor.h"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickTextDocument>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/common/net/http.h"
#include "app/common/strings.h"
#include "app/system/picker.h"

namespace app::views::editor {
namespace {

// Used by both import routes, so that an oversized download and an oversized file read the same.
// The number in the text has to agree with kImportCap.
QString tooLargeText() { return QStringLiteral("The file is larger than 16 MiB"); }
QString notUtf8Text() { return QStringLiteral("The file is not valid UTF-8 text"); }

// The app's client for outside downloads, capped at the import limit; 2xx answers only.
common::Deferred<QByteArray> fetchWithAppClient(const QString& address) {
    // The completion callback below captures this pointer, which keeps the client alive until the
    // answer has come in.
    auto client =
        std::shared_ptr<common::net::HttpClient>(common::net::DorvaneHttpOverrides::createHttpClient());
    common::net::HttpRequest request{.address = address.toStdString(), .maxBody = kImportCap};
    auto answer = common::Start(client->send(std::move(request)));
    common::Deferred<QByteArray> out;
    answer.onDone([answer, out, client]() mutable {
        if (auto e = answer.error()) {
            common::commonPrint.log("getTextResponseForUrl error " + common::compactError(e),
                                    enums::LogLevel::warning);
            // The original exception is passed on, not a new one, because importFromUrl() tells an
            // HttpError of kind tooLarge from the others.
            return out.fail(e);
        }
        const auto& response = answer.get();
        // A redirect or error page must not land in the editor as text: 204 passes, 304 and 404
        // fail. The status message reaches the user through what() in importFromUrl().
        if (response.status < 200 || response.status > 299)
            return out.fail(std::make_exception_ptr(
                std::runtime_error("The server answered with status " + std::to_string(response.status))));
        out.complete(QByteArray::fromStdString(response.body));
    });
    return out;
}

}  // namespace

// Returns no text at all on the first sign of bad input, never a text with replacement characters.
// Stateless decoding matters here: a multi-byte character cut off at the end counts as an error
// instead of being held back for a next call.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    // A byte order mark left in front would become an invisible first character and shift every
    // match and length by one.
    if (text.startsWith(QChar(0xfeff))) text.remove(0, 1);
    return text;
}

// Builds the menu in display order. In an editable text of 10 characters, a selection of 2 to 5
// gives copy, paste, cut and selectAll; 0 to 10 drops selectAll, as nothing is left to select; an
// empty selection leaves paste alone. Read-only text without a selection gives an empty list.
QStringList contextMenuEntries(int selectionStart, int selectionEnd, int textLength, bool readOnly) {
    const bool selected = selectionEnd > selectionStart;
    QStringList out;
    if (selected) out << QStringLiteral("copy");
    if (!readOnly) out << QStringLiteral("paste");
    if (selected && !readOnly) out << QStringLiteral("cut");
    if (selected && !(selectionStart <= 0 && selectionEnd >= textLength)) out << QStringLiteral("selectAll");
    return out;
}

QString matchCounterText(int current, int count, const QString& none) {
    if (count <= 0) return none;
    // `current` counts from zero and is shown from one: index 2 of 12 gives "3/12". With matches
    // but no current one (-1) the counter shows the first.
    return QStringLiteral("%1/%2").arg(std::max(current, 0) + 1).arg(count);
}

// ---- Highlighter ----

CodeHighlighter::CodeHighlighter(QTextDocument* document, Language language)
    : QSyntaxHighlighter(document), language_(language) {
    // The light highlight theme.
    auto make = [](const char* color, bool bold = false, bool italic = false) {
        QTextCharFormat f;
        f.setForeground(QColor(color));
        if (bold) f.setFontWeight(QFont::DemiBold);
        f.setFontItalic(italic);
        return f;
    };
    // The token kind's number is the index into formats_, so a new kind needs a format here and
    // room in the array.
    formats_[static_cast<int>(TokenKind::keyword)] = make("#a626a4", true);
    formats_[static_cast<int>(TokenKind::string)] = make("#50a14f");
    formats_[static_cast<int>(TokenKind::number)] = make("#986801");
    formats_[static_cast<int>(TokenKind::comment)] = make("#a0a1a7", false, true);
    formats_[static_cast<int>(TokenKind::key)] = make("#e45649");
    formats_[static_cast<int>(TokenKind::literal)] = make("#0184bc");
    formats_[static_cast<int>(TokenKind::punctuation)] = make("#383a42");
    formats_[static_cast<int>(TokenKind::meta)] = make("#4078f2");
    schedule();
}

// Every block is tokenized, even one that stays uncoloured, because a construct spanning lines is
// carried to the next block in the block state. When that state changes, QSyntaxHighlighter goes
// on to the following block by itself. Only the colouring is limited, by formats().
void CodeHighlighter::highlightBlock(const QString& text) {
    int state = previousBlockState();
    const std::vector<Token> tokens = tokenizeLine(text, language_, state);
    if (formats(currentBlock().blockNumber())) {
        for (const Token& t : tokens)
            setFormat(static_cast<int>(t.start), static_cast<int>(t.length), formats_[static_cast<int>(t.kind)]);
    }
    setCurrentBlockState(state);
}

// Records the visible blocks plus a margin on both sides, and asks for a pass only when that range
// leaves the one already formatted. Several calls before the pass runs cost one pass, which uses
// the latest range.
void CodeHighlighter::showBlocks(int first, int last) {
    wantedFirst_ = std::max(0, first - kMargin);
    wantedLast_ = std::max(wantedFirst_, last + kMargin);
    if (wantedFirst_ < first_ || wantedLast_ > last_) schedule();
}

// Has to run before the whole text is replaced: block numbers then stand for other lines, and
// apply() would skip them as already formatted. The range 0 to -1 is empty, so no block counts as
// done.
void CodeHighlighter::reset() {
    first_ = 0;
    last_ = -1;
    schedule();
}

// The flag folds repeated requests into one queued call. Since `this` is the call's context, Qt
// drops it if the highlighter is destroyed first.
void CodeHighlighter::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    // Queued behind the first pass that the document's attachment queued.
    QMetaObject::invokeMethod(this, [this] { apply(); }, Qt::QueuedConnection);
}

// Writes formats straight into the block layouts for blocks that newly entered the range, without
// a rehighlight of the document. It relies on the block states that highlightBlock() left behind.
void CodeHighlighter::apply() {
    scheduled_ = false;
    QTextDocument* doc = document();
    if (!doc) return;
    const int oldFirst = first_, oldLast = last_;
    first_ = wantedFirst_;
    last_ = wantedLast_;
    int from = -1, to = -1;
    for (QTextBlock b = doc->findBlockByNumber(first_); b.isValid(); b = b.next()) {
        const int n = b.blockNumber();
        if (n > last_) break;
        // Blocks of the old range keep the formats they have.
        if (n >= oldFirst && n <= oldLast) continue;
        // Tokenizing starts from the state in which the line above ended; -1 stands for the start
        // of the document, as in previousBlockState().
        int state = b.previous().isValid() ? b.previous().userState() : -1;
        QList<QTextLayout::FormatRange> ranges;
        for (const Token& t : tokenizeLine(b.text(), language_, state))
            ranges.push_back({static_cast<int>(t.start), static_cast<int>(t.length), formats_[static_cast<int>(t.kind)]});
        // A block with no tokens and no old formats looks the same either way, so it does not
        // widen the stretch to be laid out again.
        if (ranges.isEmpty() && b.layout()->formats().isEmpty()) continue;
        b.layout()->setFormats(ranges);
        // `from` and `to` span the first to the last changed block, including unchanged ones
        // between them.
        if (from < 0) from = b.position();
        to = b.position() + b.length();
    }
    if (from < 0) return;
    // One relayout for them all; the highlighter's own listener would format each block again
    // and relayout for each.
    const bool away = disconnect(doc, SIGNAL(contentsChange(int, int, int)), this,
                                 SLOT(_q_reformatBlocks(int, int, int)));
    doc->markContentsDirty(from, to - from);
    // Reconnected only if it was connected before, so the slot is neither lost nor connected
    // twice.
    if (away) connect(doc, SIGNAL(contentsChange(int, int, int)), this, SLOT(_q_reformatBlocks(int, int, int)));
}

// ---- Controller ----

CodeEditorController::CodeEditorController(QObject* parent) : QObject(parent), fetch_(fetchWithAppClient) {
    // Each start() of a running timer begins its interval again, so steady typing puts the fold
    // search off until the pause.
    foldTimer_.setSingleShot(true);
    foldTimer_.setInterval(kFoldDelay);
    connect(&foldTimer_, &QTimer::timeout, this, [this] { refreshFolds(); });
}

// Callbacks of a download or file pick still under way hold a copy of alive_; once it is false
// they return before touching this object.
CodeEditorController::~CodeEditorController() {
    *alive_ = false;
    highlighter_.reset();
}

void CodeEditorController::setDocument(QQuickTextDocument* document) {
    if (document == quickDocument_) return;
    quickDocument_ = document;
    setTextDocument(document ? document->textDocument() : nullptr);
    emit documentChanged();
}

// The old document is disconnected and its highlighter destroyed before document_ changes, so no
// late signal of the old text is handled as one of the new.
void CodeEditorController::setTextDocument(QTextDocument* document) {
    if (document == document_) return;
    if (document_) disconnect(document_, nullptr, this, nullptr);
    highlighter_.reset();
    document_ = document;
    attach();
}

void CodeEditorController::setLanguages(const QStringList& languages) {
    if (languages == languages_) return;
    languages_ = languages;
    // A highlighter's language is fixed when it is built, so a change of languages goes through
    // attach() to build another.
    attach();
    emit languagesChanged();
}

// Unknown keys are skipped, so a known key in second place still counts. No known key means no
// highlighting and no folds.
std::optional<Language> CodeEditorController::language() const {
    // One highlighting mode serves the document: the first requested.
    for (const auto& key : languages_)
        if (auto l = languageFromKey(key.toLower())) return l;
    return std::nullopt;
}

// Runs for a new document and again for new languages on the same one, hence the disconnect first:
// without it each contentsChanged would be handled twice.
void CodeEditorController::attach() {
    highlighter_.reset();
    if (!document_) return;
    disconnect(document_, nullptr, this, nullptr);
    if (auto l = language()) highlighter_ = std::make_unique<CodeHighlighter>(document_, *l);
    // Typing refolds after a pause: finding the folds of a large text takes longer than a keystroke.
    connect(document_, &QTextDocument::contentsChanged, this, [this] { textChanged(false); });
    // The document is the highlighter's QObject parent and deletes it as a child. Releasing the
    // pointer here prevents a second delete.
    connect(document_, &QObject::destroyed, this, [this] { highlighter_.release(); });
    // Content set before the document existed is loaded now, but never over text already in it.
    // loading_ silences textChanged() meanwhile, and clearing the undo stacks keeps an undo from
    // emptying the editor.
    if (content_ && document_->isEmpty() && !content_->isEmpty()) {
        loading_ = true;
        loadText(*content_);
        document_->clearUndoRedoStacks();
        loading_ = false;
    }
    lastText_.reset();
    textChanged(true);
}

int CodeEditorController::lineCount() const { return document_ ? document_->blockCount() : 0; }

QVariantList CodeEditorController::foldList() const {
    QVariantList out;
    for (const auto& f : folds_) out.push_back(QVariantMap{{"start", f.startLine}, {"end", f.endLine}});
    return out;
}

QString CodeEditorController::text() const { return document_ ? document_->toPlainText() : QString(); }

// Sets the text that `modified` is measured against. Null and repeated values change nothing, so
// edits made since survive a repeated value. Without a document the content waits for attach().
void CodeEditorController::setContent(const QVariant& value) {
    if (value.isNull() || !value.isValid()) return;
    const QString next = value.toString();
    if (content_ && *content_ == next) return;
    const bool first = !content_;
    content_ = next;
    emit contentChanged();
    if (!document_) return;
    if (first && document_->isEmpty()) {
        loading_ = true;
        loadText(next);
        loading_ = false;
    } else {
        // Goes through a single edit of the existing text; the undo stacks are cleared afterwards,
        // so the former content cannot be brought back by undo.
        replaceAll(next);
    }
    document_->clearUndoRedoStacks();
    lastText_.reset();
    textChanged(true);
}

void CodeEditorController::loadText(const QString& text) {
    if (highlighter_) highlighter_->reset();
    // Through the text item when there is one: a text set on its document behind its back makes
    // it build the nodes of every line, not only of those shown.
    auto* item = quickDocument_ && quickDocument_->textDocument() == document_ ? quickDocument_->parent() : nullptr;
    // setProperty() returns false when the item declares no `text` property; the text then goes to
    // the document directly.
    if (item && item->setProperty("text", text)) return;
    document_->setPlainText(text);
}

// The edit block makes the replacement one undo step, so an import can be undone at once.
// setPlainText() would throw the undo history away.
void CodeEditorController::replaceAll(const QString& text) {
    if (!document_) return;
    if (highlighter_) highlighter_->reset();
    QTextCursor cursor(document_);
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    cursor.endEditBlock();
}

// The one place that reacts to new text. With `foldsNow` it skips the revision check and finds the
// folds at once, as after a load; otherwise the timer does it later.
void CodeEditorController::textChanged(bool foldsNow) {
    if (loading_ || !document_) return;
    // Selections and format passes announce changes too; only a new revision is a new text.
    if (!foldsNow && document_->revision() == lastRevision_) return;
    lastRevision_ = document_->revision();
    lastText_.reset();
    // Unset content counts as empty. characterCount() includes the final paragraph separator:
    // "abc" counts 4, and 4 - 1 matches the content's size of 3.
    const QString content = content_.value_or(QString());
    // Texts of different lengths differ; only same lengths are compared.
    const bool modified = document_->characterCount() - 1 != content.size() || currentText() != content;
    if (modified != modified_) {
        modified_ = modified;
        emit modifiedChanged();
    }
    if (foldsNow) {
        foldTimer_.stop();
        refreshFolds();
    } else {
        foldTimer_.start();
    }
    // Match positions are offsets into the old text, so an open search runs again, starting from
    // the current match's old place.
    if (findOpen_) refreshFind(true);
    emit layoutChanged();
}

// Caches the plain text, which is costly to build, for the comparison, the folds and the search.
// Whoever changes the text must reset lastText_; the returned reference holds only until then.
const QString& CodeEditorController::currentText() const {
    if (!lastText_) lastText_ = document_ ? document_->toPlainText() : QString();
    return *lastText_;
}

void CodeEditorController::refreshFolds() {
    auto l = language();
    std::vector<FoldRegion> next = l && document_ ? findFolds(currentText(), *l) : std::vector<FoldRegion>{};
    if (next != folds_) {
        folds_ = std::move(next);
        emit foldsChanged();
    }
}

// The binary search needs folds_ sorted by startLine. The probe's end line of 0 plays no part in
// the comparison.
bool CodeEditorController::isFoldStart(int line) const {
    return std::binary_search(
        folds_.begin(), folds_.end(), FoldRegion{line, 0},
        [](const FoldRegion& a, const FoldRegion& b) { return a.startLine < b.startLine; });
}

// ---- Find ----

void CodeEditorController::openFind() {
    // The query and options outlive closeFind(), so reopening searches with the last ones, from
    // the start of the text.
    if (findOpen_) return;
    findOpen_ = true;
    refreshFind(false);
}

void CodeEditorController::closeFind() {
    if (!findOpen_) return;
    findOpen_ = false;
    matches_.clear();
    current_ = -1;
    findError_.reset();
    emit findChanged();
}

void CodeEditorController::setFindQuery(const QString& query) {
    if (query == findQuery_) return;
    findQuery_ = query.left(256);
    refreshFind(false);
}

void CodeEditorController::setCaseSensitive(bool on) {
    if (on == options_.caseSensitive) return;
    options_.caseSensitive = on;
    refreshFind(false);
}

void CodeEditorController::setRegex(bool on) {
    if (on == options_.regex) return;
    options_.regex = on;
    refreshFind(false);
}

// Searches the whole text again and chooses the current match. The signal goes out even while the
// search is closed, so a changed query or option still reaches its listeners.
void CodeEditorController::refreshFind(bool keepPosition) {
    if (!findOpen_ || !document_) {
        emit findChanged();
        return;
    }
    // Read before matches_ is replaced below, as the old index means nothing in the new list.
    // Without a position to keep, the search starts at 0.
    const qsizetype at =
        keepPosition && current_ >= 0 && current_ < matchCount() ? matches_[current_].start : 0;
    FindResult result = findAll(currentText(), findQuery_, options_, limits_);
    matches_ = std::move(result.matches);
    findError_ = std::move(result.error);
    current_ = matches_.empty() ? -1 : matchAtOrAfter(matches_, at);
    emit findChanged();
}

// With no current match the start is -1 and the length 0, so callers can test either one.
int CodeEditorController::currentMatchStart() const {
    return current_ >= 0 && current_ < matchCount() ? static_cast<int>(matches_[current_].start) : -1;
}

int CodeEditorController::currentMatchLength() const {
    return current_ >= 0 && current_ < matchCount() ? static_cast<int>(matches_[current_].length) : 0;
}

void CodeEditorController::nextMatch() {
    current_ = stepMatch(current_, matchCount(), true);
    emit findChanged();
}

void CodeEditorController::previousMatch() {
    current_ = stepMatch(current_, matchCount(), false);
    emit findChanged();
}

QString CodeEditorController::counterText(const QString& none) const {
    return matchCounterText(current_, matchCount(), none);
}

// ---- Imports ----

void CodeEditorController::setImporting(bool on) {
    if (on == importing_) return;
    importing_ = on;
    emit importingChanged();
}

// Nothing is touched until both checks pass, so a refused import leaves the text as it was.
// content_ stays unchanged, so an imported text that differs from it counts as modified. A size of
// exactly kImportCap is accepted.
void CodeEditorController::applyImport(const QByteArray& bytes) {
    if (bytes.size() > kImportCap) {
        emit importFailed(tooLargeText());
        return;
    }
    auto text = decodeStrictUtf8(bytes);
    if (!text) {
        emit importFailed(notUtf8Text());
        return;
    }
    replaceAll(*text);
    emit imported();
}

void CodeEditorController::importFromUrl(const QString& address) {
    // One download at a time: a second request while one runs is dropped without a signal.
    if (importing_ || !fetch_) return;
    setImporting(true);
    auto alive = alive_;
    auto answer = fetch_(address);
    answer.onDone([this, alive, answer] {
        if (!*alive) return;  // the page closed meanwhile
        // Cleared before the result is announced, so a handler of importFailed or imported can
        // start the next import.
        setImporting(false);
        if (auto e = answer.error()) {
            QString message;
            // Rethrowing is the way to learn the exception's type. One not derived from
            // std::exception leaves the message empty, and importFailed is still emitted.
            try {
                std::rethrow_exception(e);
            } catch (const common::net::HttpError& x) {
                message = x.kind() == common::net::HttpError::Kind::tooLarge
                              ? tooLargeText()
                              : QString::fromStdString(x.what());
            } catch (const std::exception& x) {
                message = QString::fromStdString(x.what());
            } catch (...) {
            }
            emit importFailed(message);
            return;
        }
        applyImport(answer.get());
    });
}

void CodeEditorController::importFromFile(const QString& path) {
    QFile file(path);
    // Checked before opening, so a huge file is refused without being read.
    if (QFileInfo(path).size() > kImportCap) {
        emit importFailed(tooLargeText());
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        emit importFailed(file.errorString());
        return;
    }
    // Read one byte past the cap: a file that grew meanwhile is still refused.
    applyImport(file.read(kImportCap + 1));
}

void CodeEditorController::pickAndImportFile() {
    auto alive = alive_;
    auto picked = system::picker().pickerFile();
    picked.onDone([this, alive, picked] {
        // A failed pick, or one that yields no file, ends here without any signal.
        if (!*alive || picked.error() || !picked.get()) return;
        importFromFile(QString::fromStdString(picked.get()->path));
    });
}

// ---- Gutter ----

EditorGutter::EditorGutter(QQuickItem* parent) : QQuickPaintedItem(parent) {
    connect(this, &EditorGutter::viewChanged, this, [this] { update(); });
}

void EditorGutter::setController(CodeEditorController* c) {
    if (c == controller_) return;
    if (controller_) disconnect(controller_, nullptr, this, nullptr);
    controller_ = c;
    if (c) {
        // A change in the number of lines can add a digit, so the width is announced along with
        // the repaint.
        connect(c, &CodeEditorController::layoutChanged, this, [this] {
            update();
            emit preferredWidthChanged();
        });
        connect(c, &CodeEditorController::foldsChanged, this, [this] { update(); });
    }
    emit controllerChanged();
    emit preferredWidthChanged();
    update();
}

void EditorGutter::setContentY(double y) {
    if (y == contentY_) return;
    contentY_ = y;
    emit viewChanged();
}

void EditorGutter::setTextTop(double y) {
    if (y == textTop_) return;
    textTop_ = y;
    emit viewChanged();
}

void EditorGutter::setFont(const QFont& f) {
    font_ = f;
    emit viewChanged();
    emit preferredWidthChanged();
}

// Room for at least two digits keeps the width steady from 1 to 99 lines; 1200 lines measure as
// "9999".
double EditorGutter::preferredWidth() const {
    const int lines = controller_ ? std::max(1, controller_->lineCount()) : 1;
    const int digits = std::max(2, static_cast<int>(QString::number(lines).size()));
    return QFontMetricsF(font_).horizontalAdvance(QString(digits, u'9')) + 12 + foldWidth_;
}

namespace {

// The first block whose bottom lies below `y` (document coordinates).
QTextBlock blockAtY(QTextDocument* doc, double y) {
    // Binary search over blocks stacked from top to bottom. With bottoms at 20, 40 and 60, y = 30
    // first tries block 1 (40, keeps it), then block 0 (20, too high), and gives block 1. A y
    // above the text gives the first block and one below it the last, so callers that care must
    // check the bounds.
    auto* layout = doc->documentLayout();
    int lo = 0, hi = doc->blockCount() - 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const QRectF r = layout->blockBoundingRect(doc->findBlockByNumber(mid));
        if (r.bottom() < y)
            lo = mid + 1;
        else
            hi = mid;
    }
    return doc->findBlockByNumber(lo);
}

}  // namespace

// Starts at the first block in view and stops at the first below the gutter, so the cost follows
// the visible lines, not the document's length.
void EditorGutter::paint(QPainter* painter) {
    QTextDocument* doc = controller_ ? controller_->textDocument() : nullptr;
    if (!doc || doc->blockCount() == 0) return;
    auto* layout = doc->documentLayout();
    painter->setFont(font_);
    const QFontMetricsF metrics(font_);
    const double numberRight = width() - foldWidth_ - 4;
    // The document position at the gutter's upper edge. With contentY 100 and textTop 8 it is 92,
    // and a block at 120 is drawn at 28.
    const double top = contentY_ - textTop_;
    for (QTextBlock b = blockAtY(doc, top); b.isValid(); b = b.next()) {
        const QRectF r = layout->blockBoundingRect(b);
        const double y = r.top() - top;
        if (y > height()) break;
        // The height of the block's first visual line, so a wrapped line has its number beside its
        // first row and not centred on all rows. A block not laid out yet falls back to the font's
        // height.
        const double lineHeight =
            b.layout() && b.layout()->lineCount() > 0 ? b.layout()->lineAt(0).height() : metrics.height();
        // Set for each block, because a fold marker changes the pen.
        painter->setPen(numberColor_);
        painter->drawText(QRectF(0, y, numberRight, lineHeight), Qt::AlignRight | Qt::AlignVCenter,
                          QString::number(b.blockNumber() + 1));
        const int line = b.blockNumber();
        if (controller_->isFoldStart(line)) {
            // The marker of a foldable region: a chevron beside its first line.
            const double cx = width() - foldWidth_ / 2, cy = y + lineHeight / 2,
                         s = std::min(4.0, lineHeight / 4);
            QPen pen(markerColor_, 1.5);
            painter->setPen(pen);
            painter->drawPolyline(QPolygonF({{cx - s, cy - s / 2}, {cx, cy + s / 2}, {cx + s, cy - s / 2}}));
        }
    }
}

// Takes document coordinates and turns them into block numbers for the highlighter. A negative
// height counts as 0 and leaves the block at `top`.
void CodeEditorController::setViewport(double top, double height) {
    if (!highlighter_ || !document_ || document_->blockCount() == 0) return;
    const int first = blockAtY(document_, top).blockNumber();
    const int last = blockAtY(document_, top + std::max(0.0, height)).blockNumber();
    highlighter_->showBlocks(first, last);
}

// Reverses paint()'s mapping and gives a line counted from zero. The final bounds check is needed
// because blockAtY() answers with the nearest end block: a point below the last line gives -1.
int EditorGutter::lineAt(double y) const {
    QTextDocument* doc = controller_ ? controller_->textDocument() : nullptr;
    if (!doc) return -1;
    const double docY = y + contentY_ - textTop_;
    QTextBlock b = blockAtY(doc, docY);
    if (!b.isValid()) return -1;
    const QRectF r = doc->documentLayout()->blockBoundingRect(b);
    return docY >= r.top() && docY <= r.bottom() ? b.blockNumber() : -1;
}

bool EditorRules::isUrl(const QString& text) const { return common::isUrl(text.toStdString()); }

void registerQmlTypes() {
    // The QML engine takes ownership of the object the callback returns, and each engine gets its
    // own.
    qmlRegisterSingletonType<EditorRules>("ZelkVarnel.Editor", 1, 0, "EditorRules",
                                          [](QQmlEngine*, QJSEngine*) { return new EditorRules; });
    qmlRegisterType<CodeEditorController>("ZelkVarnel.Editor", 1, 0, "CodeEditorController");
    qmlRegisterType<EditorGutter>("ZelkVarnel.Editor", 1, 0, "EditorGutter");
}

}  // namespace app::views::editor
