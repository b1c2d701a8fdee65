/*
 * Exercises the editor's search, menu, tokenizer, fold and decoding functions with tables of
 * inputs and exact results, then drives the highlighter and the controller on bare text documents
 * without a QML view. Text goes in through the controller or a cursor, and the checks read it back
 * from the document along with the match counts, folds and failure messages that follow from it.
 * Work that waits for the event loop, such as formatting, refolding after an edit and URL fetches,
 * shows up only once a test turns the loop, so the checks made before and after that turn differ
 * on purpose. The URL test serves real files from a local nginx and is skipped where that program
 * is missing.
 */
#include "app/views/editor/code_editor.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QTextDocument>
#include <QTextLayout>

#include <filesystem>
#include <fstream>

#include "app/common/qt_test_support.h"
#include "app/views/editor/code_syntax.h"
#include "app/views/editor/find_engine.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace app::views::editor {
namespace {

// Turns the matches into plain start and length pairs, so a whole result compares with a literal
// list in one expectation, order included.
std::vector<std::pair<qsizetype, qsizetype>> spans(const FindResult& r) {
    std::vector<std::pair<qsizetype, qsizetype>> out;
    for (const auto& m : r.matches) out.emplace_back(m.start, m.length);
    return out;
}

// Each want is a list of start and length in UTF-16 units. `^` matches after a line break: in
// "mixed-port: 7890\nport: 1" the first line and its break take 17 units, so the match starts at
// 17, and the "port" inside "mixed-port" does not count. In "ab", `(?=b)|b` first matches emptily
// at 1; the expected {1, 1} means that dropping an empty match must not lose the longer one at the
// same place.
TEST(EditorFind, PlainAndRegexMatches) {
    using S = std::vector<std::pair<qsizetype, qsizetype>>;
    struct Case {
        QString text, pattern;
        FindOptions options;
        S want;
        bool error = false;
    } cases[] = {
        {"Port port PORT", "port", {}, {{0, 4}, {5, 4}, {10, 4}}},
        {"Port port PORT", "port", {.caseSensitive = true}, {{5, 4}}},
        // Matches do not overlap.
        {"aaaa", "aa", {}, {{0, 2}, {2, 2}}},
        {"mixed-port: 7890\nport: 1", "^port", {.regex = true}, {{17, 4}}},
        {"a1 b22 c333", "\\d+", {.regex = true}, {{1, 1}, {4, 2}, {8, 3}}},
        // Empty matches are skipped, and the search still ends.
        {"abc", "x*", {.regex = true}, {}},
        {"ab", "(?=b)|b", {.regex = true}, {{1, 1}}},
        {"Proxy proxy", "PROXY", {.caseSensitive = false, .regex = true}, {{0, 5}, {6, 5}}},
        // Beyond the basic plane, offsets count UTF-16 units.
        {QString::fromUtf8("\U0001F600x\U0001F600x"), "x", {.regex = true}, {{2, 1}, {5, 1}}},
        {"text", "", {}, {}},
        {"text", "(", {.regex = true}, {}, true},
        {"text", "[z-a]", {.regex = true}, {}, true},
    };
    for (const auto& c : cases) {
        const FindResult r = findAll(c.text, c.pattern, c.options);
        EXPECT_EQ(spans(r), c.want) << c.pattern.toStdString();
        // Only the presence of an error is compared, as the wording for a malformed pattern is not
        // fixed here. Such a pattern must also give no matches, which the line above checks with
        // its empty list.
        EXPECT_EQ(r.error.has_value(), c.error) << c.pattern.toStdString();
    }
}

TEST(EditorFind, RunawayBacktrackingStopsWithAnError) {
    // Nested quantifiers over a long run that cannot match: exponential without a budget.
    const QString text = QString(40, u'a') + u'!' + u'\n' + QString(5000, u'a') + u'!';
    // Both runs of `a` are followed by `!`, so `$` can't hold right after them and each pattern is
    // driven through its many ways of splitting a run. The run of 40 is already enough for
    // exponential growth; the 5000 add length.
    for (const QString& pattern :
         {QStringLiteral("(a+)+$"), QStringLiteral("^(a|aa)*$"), QStringLiteral("^(.*a){20}$")}) {
        const FindResult r = findAll(text, pattern, {.regex = true});
        // An assertion, not an expectation, because the next line dereferences the error.
        ASSERT_TRUE(r.error.has_value()) << pattern.toStdString();
        EXPECT_EQ(*r.error, "The pattern is too complex to search with");
        EXPECT_TRUE(r.truncated);
    }
    // The whole search has a budget too: many cheap attempts add up.
    const QString lines = QString("ab\n").repeated(20000);
    // The default limits find all 20000 matches in this same text, so the error here comes from
    // the total of 1000 steps and not from the pattern. One match per line also relies on `.`
    // stopping at the line break; otherwise a greedy `.*` would swallow the whole text as a single
    // match.
    const FindResult capped = findAll(lines, "a.*b", {.regex = true}, {.totalSteps = 1000});
    EXPECT_TRUE(capped.error.has_value());
    EXPECT_LT(capped.matches.size(), 20000u);
    EXPECT_EQ(findAll(lines, "a.*b", {.regex = true}).matches.size(), 20000u);
}

TEST(EditorFind, MatchCapAndStepping) {
    // Fifty matches exist and ten are allowed: the search keeps the first ten and reports the cut
    // through `truncated`.
    const FindResult r = findAll(QString(50, u'x'), "x", {}, {.maxMatches = 10});
    EXPECT_EQ(r.matches.size(), 10u);
    EXPECT_TRUE(r.truncated);
    struct Case {
        int current, count;
        bool forward;
        int want;
    } steps[] = {{-1, 3, true, 0}, {-1, 3, false, 2}, {0, 3, true, 1}, {2, 3, true, 0},
                 {0, 3, false, 2}, {1, 0, true, -1},  {5, 3, true, 0}};
    // Stepping wraps at both ends: from 2 of 3 forward gives 0, from 0 backward gives 2. With no
    // current match (-1), forward enters at the first and backward at the last. An index left over
    // from a longer list, 5 of 3, still lands in range, and a count of zero gives -1 whatever the
    // index was.
    for (const auto& s : steps) EXPECT_EQ(stepMatch(s.current, s.count, s.forward), s.want);
    const std::vector<FindMatch> m{{2, 1}, {5, 1}, {9, 1}};
    // The position is compared with the match starts, inclusively: 5 picks the match at 5, while 6
    // moves on to the one at 9. Past the last start the search wraps to index 0, and an empty list
    // gives -1.
    EXPECT_EQ(matchAtOrAfter(m, 0), 0);
    EXPECT_EQ(matchAtOrAfter(m, 5), 1);
    EXPECT_EQ(matchAtOrAfter(m, 6), 2);
    EXPECT_EQ(matchAtOrAfter(m, 10), 0);
    EXPECT_EQ(matchAtOrAfter({}, 0), -1);
    EXPECT_EQ(matchCounterText(0, 3, "None"), "1/3");
    EXPECT_EQ(matchCounterText(2, 3, "None"), "3/3");
    EXPECT_EQ(matchCounterText(-1, 0, "None"), "None");
}

// The order of the entries is part of the expectation. A read-only editor without a selection has
// nothing to offer, so its list is empty; with the whole text selected, "selectAll" disappears as
// it would change nothing.
TEST(EditorMenu, SelectionMenuEntries) {
    struct Case {
        int start, end, length;
        bool readOnly;
        QStringList want;
    } cases[] = {
        {0, 0, 10, false, {"paste"}},
        {2, 5, 10, false, {"copy", "paste", "cut", "selectAll"}},
        {0, 10, 10, false, {"copy", "paste", "cut"}},
        {2, 5, 10, true, {"copy", "selectAll"}},
        {0, 10, 10, true, {"copy"}},
        {3, 3, 10, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contextMenuEntries(c.start, c.end, c.length, c.readOnly), c.want)
            << c.start << "-" << c.end;
}

// "kind:text" of each token of each line, with the state carried.
std::vector<std::string> tokens(const QString& text, Language language) {
    std::vector<std::string> out;
    // Declared outside the loop and updated by each call, so a comment, template string or block
    // scalar left open on one line affects the next. Resetting it per line would break the cases
    // that span lines.
    int state = kInitialState;
    for (QStringView line : QStringView(text).split(u'\n')) {
        for (const Token& t : tokenizeLine(line, language, state)) {
            // Indexed by the token kind's numeric value, so the names must keep the order of its
            // enumerators. A new kind needs a name here too, or the lookup reads past the array.
            static const char* names[] = {"kw", "str", "num", "com", "key", "lit", "punc", "meta"};
            out.push_back(std::string(names[static_cast<int>(t.kind)]) + ":" +
                          line.mid(t.start, t.length).toString().toStdString());
        }
    }
    return out;
}

// The lists hold every token, so text that yields none is checked as well: the JSON cases expect
// no token for `:` or `,`, while YAML's `:` is punctuation, and plain JavaScript identifiers stay
// uncoloured. A string left open at the end of a line still becomes a token, as in `"open`.
TEST(EditorSyntax, TokensOfEachGrammar) {
    using V = std::vector<std::string>;
    struct Case {
        Language language;
        QString text;
        V want;
    } cases[] = {
        {Language::yaml, "mixed-port: 7890 # local", {"key:mixed-port", "punc::", "num:7890", "com:# local"}},
        {Language::yaml,
         "- name: \"a: b\"\n  udp: true",
         {"punc:-", "key:name", "punc::", "str:\"a: b\"", "key:udp", "punc::", "lit:true"}},
        {Language::yaml,
         "rules:\n  - DOMAIN,a.test,DIRECT",
         {"key:rules", "punc::", "punc:-", "str:DOMAIN,a.test,DIRECT"}},
        // A block scalar holds its indented lines, blank ones too, and ends at the key's indent.
        {Language::yaml,
         "script: |\n  a: 1\n\n  # x\nnext: &anchor 2",
         {"key:script", "punc::", "meta:|", "str:a: 1", "str:# x", "key:next", "punc::", "meta:&anchor",
          "num:2"}},
        {Language::yaml, "---\n# only a comment", {"meta:---", "com:# only a comment"}},
        {Language::javaScript,
         "const main = (config) => config; // done",
         {"kw:const", "punc:(", "punc:)", "com:// done"}},
        {Language::javaScript,
         "/* a\n b */ return 'x\\'y' + 1.5e3",
         {"com:/* a", "com: b */", "kw:return", "str:'x\\'y'", "num:1.5e3"}},
        {Language::javaScript, "let s = `a\nb` ; null", {"kw:let", "str:`a", "str:b`", "lit:null"}},
        {Language::json,
         "{\"port\": 7890, \"on\": true, \"s\": \"x\\\"\"}",
         {"punc:{", "key:\"port\"", "num:7890", "key:\"on\"", "lit:true", "key:\"s\"", "str:\"x\\\"\"",
          "punc:}"}},
        {Language::json, "[-1, 2.5, null, \"open", {"punc:[", "num:-1", "num:2.5", "lit:null", "str:\"open"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.text, c.language), c.want) << c.text.toStdString();
    // A line past the limit is left plain and resets the state.
    int state = 1;
    // The state starts at 1 so that the reset to 0 can be seen. The line is one character over the
    // limit, the shortest that is refused.
    EXPECT_TRUE(tokenizeLine(QString(kMaxHighlightedLine + 1, u'a'), Language::javaScript, state).empty());
    EXPECT_EQ(state, 0);
}

TEST(EditorSyntax, FoldRegions) {
    using V = std::vector<FoldRegion>;
    struct Case {
        Language language;
        QString text;
        V want;
    } cases[] = {
        {Language::json, "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}", {{0, 5}, {1, 3}}},
        // Brackets inside strings count for nothing; a stray closer closes nothing.
        {Language::json, "{\n \"x\": \"{[\",\n ]\n}", {{0, 3}}},
        {Language::javaScript, "function main(config) {\n  // {\n  /* } */\n  return `{\n`;\n}", {{0, 5}}},
        {Language::javaScript, "f({\n  a: 1,\n});", {{0, 2}}},
        {Language::yaml,
         "proxies:\n  - name: a\n    type: ss\n\n  - name: b\nrules:\n  - MATCH,DIRECT\n",
         {{0, 4}, {1, 2}, {5, 6}}},
        // A block scalar's lines, even at a lower indent than its content, stay in the key's block.
        {Language::yaml, "a:\n  s: |\n    x\n   y\nb: 1", {{0, 3}, {1, 3}}},
        {Language::yaml, "a: 1\nb: 2", {}},
        {Language::json, "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(findFolds(c.text, c.language), c.want) << c.text.toStdString();
}

TEST(EditorImport, StrictUtf8) {
    // An empty optional compares unequal to any string, so a refused decode fails the expectation
    // without a dereference.
    EXPECT_EQ(decodeStrictUtf8("port: 7890"), QString("port: 7890"));
    EXPECT_EQ(decodeStrictUtf8("\xEF\xBB\xBFkey"), QString("key"));
    EXPECT_EQ(decodeStrictUtf8("\xE2\x9C\x93"), QString::fromUtf8("\u2713"));
    // One sample for each way to break the encoding: a byte that never occurs in UTF-8, a sequence
    // cut short, an encoded surrogate, an overlong form and a code point above U+10FFFF. A lenient
    // decoder would put replacement characters in their place and carry on.
    for (const char* bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF5\x80\x80\x80"})
        EXPECT_FALSE(decodeStrictUtf8(bad).has_value()) << bad;
}

// Only the blocks near the shown ones are formatted; the state still runs through the others, so
// a comment opened far above colours the lines it covers once they come into view.
TEST(EditorSyntax, OnlyTheShownBlocksAreFormattedAndTheStateRunsThroughTheRest) {
    common::TestApp();
    QStringList lines{"/* a comment"};
    // The loop fills blocks 1 to 1999, so the closing line is block 2000. All the code between
    // lies inside the comment opened in block 0.
    for (int i = 1; i < 2000; ++i) lines << "var x = 1;";
    lines << "*/ var a = 1;";
    QTextDocument document(lines.join('\n'));
    // Declared after the document, so it is destroyed first and never outlives the text it works
    // on.
    CodeHighlighter highlighter(&document, Language::javaScript);
    // The pass over the states, then the formats of the first blocks, on the next turns of the loop.
    QCoreApplication::processEvents();
    // Highlighting lives in the block's layout, not in the document's text. A block that was only
    // passed through for its state has no format ranges there.
    auto formatted = [&](int block) { return !document.findBlockByNumber(block).layout()->formats().isEmpty(); };
    // Gives an invalid colour where no range covers the column. That differs from the comment's
    // colour too, so an inequality says something only about a block known to be formatted.
    auto colourAt = [&](int block, int column) {
        for (const auto& r : document.findBlockByNumber(block).layout()->formats())
            if (column >= r.start && column < r.start + r.length) return r.format.foreground().color();
        return QColor();
    };
    // The initial window ends at block 60 + 100 = 160, inclusive, so 161 is the first block left
    // plain.
    const int near = CodeHighlighter::kFirstShown + CodeHighlighter::kMargin;
    EXPECT_TRUE(formatted(0));
    EXPECT_TRUE(formatted(near));
    EXPECT_FALSE(formatted(near + 1));
    EXPECT_FALSE(formatted(2000));

    // Scrolled to the end: the comment's last line and the code after it, the top kept as it was.
    highlighter.showBlocks(1990, 2000);
    // `showBlocks` only schedules the work; the formats appear after the loop has turned.
    EXPECT_FALSE(formatted(2000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(formatted(2000));
    // The margin reaches 100 blocks above the first shown one: 1990 - 100 = 1890.
    EXPECT_TRUE(formatted(1890));
    EXPECT_FALSE(formatted(1889));
    EXPECT_EQ(colourAt(2000, 0), colourAt(0, 0));
    EXPECT_NE(colourAt(2000, 3), colourAt(0, 0));
    EXPECT_TRUE(formatted(0));

    // Closing the comment early reformats what follows; the shown lines are code now.
    QTextCursor end(document.findBlockByNumber(0));
    end.movePosition(QTextCursor::EndOfBlock);
    end.insertText(" */");
    // Without a view the document announces no edits: the highlighter hears of it as from a view.
    highlighter.rehighlightBlock(document.findBlockByNumber(0));
    // Rehighlighting a block goes on to the next for as long as the end state changes, and here it
    // changes in block after block down from the first. No turn of the loop is needed, and blocks
    // outside the formatted range, such as 1000, get their new state but no formats.
    EXPECT_NE(colourAt(1995, 0), colourAt(0, 0));
    EXPECT_TRUE(formatted(1995));
    EXPECT_FALSE(formatted(1000));
}

// A controller on a plain document, with its import signals recorded. The document is declared
// before the controller, so it is still alive while the controller is destroyed.
struct ControllerFixture {
    ControllerFixture() {
        common::TestApp();
        // Chooses the grammar, so the fold checks below follow YAML's indentation.
        controller.setLanguages({"yaml"});
        controller.setTextDocument(&document);
        QObject::connect(&controller, &CodeEditorController::importFailed,
                         [this](const QString& m) { failure = m; });
        QObject::connect(&controller, &CodeEditorController::imported, [this] { ++imports; });
    }
    QTextDocument document;
    CodeEditorController controller;
    QString failure;
    int imports = 0;
};

TEST(EditorController, LateContentCannotBeUndoneAndEditsAreTracked) {
    ControllerFixture f;
    EXPECT_FALSE(f.controller.hasContent());
    // A null value means the text is still loading and must not count as empty content.
    f.controller.setContent(QVariant());
    EXPECT_FALSE(f.controller.hasContent());
    f.controller.setContent("a: 1\n");
    EXPECT_EQ(f.document.toPlainText(), "a: 1\n");
    EXPECT_FALSE(f.document.isUndoAvailable());
    EXPECT_FALSE(f.controller.modified());
    // A later, different content replaces the text and again leaves nothing to undo.
    f.controller.setContent("a: 2\n");
    EXPECT_EQ(f.document.toPlainText(), "a: 2\n");
    EXPECT_FALSE(f.document.isUndoAvailable());
    QTextCursor cursor(&f.document);
    cursor.insertText("x");
    EXPECT_TRUE(f.controller.modified());
    cursor.deletePreviousChar();
    // The text equals the given one again, so the flag is off even though the document has been
    // edited: it tells of a difference in text, not of past edits.
    EXPECT_FALSE(f.controller.modified());
}

TEST(EditorController, AReplacementIsOneUndoStep) {
    ControllerFixture f;
    f.controller.setContent("old: 1\nmore: 2");
    f.controller.replaceAll("new: 1\nlines: 2\nthree: 3");
    EXPECT_TRUE(f.document.isUndoAvailable());
    f.document.undo();
    EXPECT_EQ(f.document.toPlainText(), "old: 1\nmore: 2");
    // One undo empties the history, because the replacement was a single step and the initial load
    // left none of its own.
    EXPECT_FALSE(f.document.isUndoAvailable());
    f.document.redo();
    EXPECT_EQ(f.document.toPlainText(), "new: 1\nlines: 2\nthree: 3");
}

TEST(EditorController, FindFollowsTheTextAndCounts) {
    ControllerFixture f;
    f.controller.setContent("port: 1\nport: 2\nport: 3");
    EXPECT_EQ(f.controller.counterText("None"), "None");
    f.controller.openFind();
    f.controller.setFindQuery("port");
    EXPECT_EQ(f.controller.counterText("None"), "1/3");
    f.controller.nextMatch();
    EXPECT_EQ(f.controller.counterText("None"), "2/3");
    // The first line and its break take 8 characters, so the second match starts at 8.
    EXPECT_EQ(f.controller.currentMatchStart(), 8);
    f.controller.previousMatch();
    // From index 1 the two steps go to 0 and then wrap to 2, shown as 3/3.
    f.controller.previousMatch();
    EXPECT_EQ(f.controller.counterText("None"), "3/3");
    // An edit keeps the search going.
    QTextCursor(&f.document).insertText("port: 0\n");
    EXPECT_EQ(f.controller.matchCount(), 4);
    // Nothing in the text contains an `a` yet, so the nested pattern ends quickly. The line of 60
    // added below is what exhausts the budget, and the error shows that an edit repeats the
    // search.
    f.controller.setRegex(true);
    f.controller.setFindQuery("(a+)+$");
    QTextCursor end(&f.document);
    end.movePosition(QTextCursor::End);
    end.insertText("\n" + QString(60, u'a') + "!");
    EXPECT_EQ(f.controller.findError(), "The pattern is too complex to search with");
    f.controller.closeFind();
    EXPECT_EQ(f.controller.matchCount(), 0);
}

TEST(EditorController, FoldMarkersFollowTheTextAfterAPause) {
    ControllerFixture f;
    f.controller.setContent("a:\n  b: 1\n  c: 2\nd: 3");
    // New content is folded at once, with no turn of the loop.
    EXPECT_EQ(f.controller.folds(), (std::vector<FoldRegion>{{0, 2}}));
    EXPECT_TRUE(f.controller.isFoldStart(0));
    EXPECT_FALSE(f.controller.isFoldStart(1));
    // Typing refolds once it pauses.
    QTextCursor end(&f.document);
    end.movePosition(QTextCursor::End);
    end.insertText("\n  e: 4");
    EXPECT_EQ(f.controller.folds(), (std::vector<FoldRegion>{{0, 2}}));
    EXPECT_TRUE(common::SpinUntil([&] { return f.controller.folds().size() == 2; }));
    EXPECT_EQ(f.controller.folds(), (std::vector<FoldRegion>{{0, 2}, {3, 4}}));
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // The stream is a temporary, closed and flushed at the end of the statement, before the mode
    // is set. The mode is set outright, whatever the umask, so that a server worker running as
    // another user can read the file.
    std::ofstream(path, std::ios::binary) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

TEST(EditorController, FileImportsRefuseLargeAndInvalidFiles) {
    ControllerFixture f;
    tests::support::TempDir dir;
    f.controller.setContent("keep: me");
    struct Case {
        std::string name, bytes;
        QString failure;
    } cases[] = {
        {"big.yaml", std::string(20 * 1000 * 1000, 'a'), "The file is larger than 16 MiB"},
        {"bad.yaml", "a: \xff\xfe", "The file is not valid UTF-8 text"},
    };
    // The big file is 20,000,000 bytes against a cap of 16,777,216 and is valid UTF-8, so only its
    // size can refuse it. After each refusal the text must be untouched.
    for (const auto& c : cases) {
        writeFile(dir.Path() / c.name, c.bytes);
        f.failure.clear();
        f.controller.importFromFile(QString::fromStdString((dir.Path() / c.name).string()));
        EXPECT_EQ(f.failure, c.failure);
        EXPECT_EQ(f.document.toPlainText(), "keep: me");
    }
    f.controller.importFromFile(QString::fromStdString((dir.Path() / "missing").string()));
    EXPECT_FALSE(f.failure.isEmpty());
    writeFile(dir.Path() / "ok.yaml", "new: \xE2\x9C\x93");
    f.controller.importFromFile(QString::fromStdString((dir.Path() / "ok.yaml").string()));
    EXPECT_EQ(f.document.toPlainText(), QString::fromUtf8("new: \u2713"));
    // An import goes in as one undoable edit, unlike `setContent`, so the user can get the earlier
    // text back.
    f.document.undo();
    EXPECT_EQ(f.document.toPlainText(), "keep: me");
}

TEST(EditorController, UrlImportsThroughTheAppClientFromNginx) {
    ControllerFixture f;
    tests::support::TempDir root;
    // The worker may run under another account and needs to enter the directory as well as read
    // the files.
    std::filesystem::permissions(root.Path(), std::filesystem::perms(0755));
    writeFile(root.Path() / "profile.yaml", "mixed-port: 7890\nrules: []\n");
    writeFile(root.Path() / "big.yaml", std::string(20 * 1000 * 1000, 'a'));
    writeFile(root.Path() / "latin1.yaml", "name: caf\xe9");
    if (tests::support::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
    auto server = tests::support::Nginx::Start(root.Path());
    ASSERT_TRUE(server) << server.Err().Message();
    f.controller.setContent("old: 1");
    // Runs one import to its end and tells whether `imported` was emitted, by comparing the count
    // with the one before. The wait relies on `importing` being on when `importFromUrl` returns
    // with the fetch still running; if it were set later, the spin could end before the answer
    // came.
    auto import = [&](const std::string& path) {
        f.failure.clear();
        const int before = f.imports;
        f.controller.importFromUrl(QString::fromStdString((*server)->Url(path)));
        EXPECT_TRUE(common::SpinUntil([&] { return !f.controller.importing(); }));
        return f.imports > before;
    };
    struct Case {
        std::string path;
        QString failure;
    } refused[] = {
        {"/big.yaml", "The file is larger than 16 MiB"},
        {"/latin1.yaml", "The file is not valid UTF-8 text"},
        {"/missing.yaml", "The server answered with status 404"},
    };
    // The refusals run first, on the same controller, so the successful import after them also
    // shows that a failed one leaves it usable. A 404 must be reported by its status and its error
    // page must never reach the text.
    for (const auto& c : refused) {
        EXPECT_FALSE(import(c.path)) << c.path;
        EXPECT_EQ(f.failure, c.failure) << c.path;
        EXPECT_EQ(f.document.toPlainText(), "old: 1");
    }
    ASSERT_TRUE(import("/profile.yaml"));
    EXPECT_EQ(f.document.toPlainText(), "mixed-port: 7890\nrules: []\n");
    // One undo brings the old text back.
    f.document.undo();
    EXPECT_EQ(f.document.toPlainText(), "old: 1");
}

}  // namespace
}  // namespace app::views::editor
