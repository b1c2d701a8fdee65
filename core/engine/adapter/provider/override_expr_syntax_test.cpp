// The text of override expressions: tokens, trees and the parser's messages with their columns.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/adapter/provider/override_expr.h"
#include "core/engine/adapter/provider/override_expr_internal.h"

namespace core::adapter::provider {
namespace {

using K = overrideTokenKind;

// Gives nullptr for a node of another type, so a wrong tree shape shows up as a failed null check.
// It takes value expressions only; statements have a different base class and are cast directly in
// the tests.
template <class T>
const T* as(const overrideValueExpr* e) {
    return dynamic_cast<const T*>(e);
}

// EXPECT_EQ does not stop the test, so at(0) is what guards an empty list, by throwing. The
// reference points into e, which is why the tests fetch the statement again each time they assign
// a new expression to e.
const overrideStatement& only(const OverrideExpr& e) {
    EXPECT_EQ(e.statements().size(), 1u);
    return *e.statements().at(0);
}

// ASSERT macros need a function returning void, so a failed parse is recorded with EXPECT and an
// empty expression is returned. Calling only() on that then throws.
OverrideExpr parse(const std::string& text) {
    auto e = NewOverrideExpr(text);
    EXPECT_TRUE(e.Ok()) << text << ": " << e.Err().Message();
    return e.Ok() ? *e : OverrideExpr();
}

// The input packs in several traps: a hyphen inside a name, an escaped quote inside a string, //
// as an operator rather than a comment, and a quote inside a # comment that must not open a
// string.
TEST(OverrideExprLexer, TokensCarryKindTextAndOffset) {
    auto tokens = lexOverrideExpr(R"y(.a-b |= "x\"y" + 0x1F // 1.5e3 # rest "ignored)y");
    ASSERT_TRUE(tokens.Ok()) << tokens.Err().Message();
    // Offsets count bytes from 0. A string token starts at its opening quote, here 8, but its text
    // leaves the quotes out and keeps the escapes undecoded. The end token sits at the text's
    // length, 46, because the comment is skipped and produces no token.
    const std::vector<std::tuple<K, std::string, std::size_t>> want = {
        {K::kDot, ".", 0},           {K::kIdentifier, "a-b", 1},
        {K::kUpdateAssign, "|=", 5}, {K::kString, R"y(x\"y)y", 8},
        {K::kPlus, "+", 15},         {K::kNumber, "0x1F", 17},
        {K::kAlternative, "//", 22}, {K::kNumber, "1.5e3", 25},
        {K::kEnd, "", 46},
    };
    // The size has to be asserted before the loop, which indexes both lists with the same i.
    ASSERT_EQ(tokens->size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ((*tokens)[i].kind, std::get<0>(want[i])) << i;
        EXPECT_EQ((*tokens)[i].text, std::get<1>(want[i])) << i;
        EXPECT_EQ((*tokens)[i].pos, std::get<2>(want[i])) << i;
    }
}

// Bytes are classified one at a time as Latin-1, so the single byte 0xE9 is a letter and no UTF-8
// decoding takes place. A number ends at the first letter that cannot continue it, without white
// space in between.
TEST(OverrideExprLexer, SplitsNumbersBeforeLettersAndKeepsLatin1Letters) {
    auto tokens = lexOverrideExpr("12abc ~ \xE9t\xE9 a\xA0");
    ASSERT_TRUE(tokens.Ok()) << tokens.Err().Message();
    ASSERT_EQ(tokens->size(), 6u);
    EXPECT_EQ((*tokens)[0].text, "12");
    EXPECT_EQ((*tokens)[1].text, "abc");
    EXPECT_EQ((*tokens)[2].kind, K::kIdentifier);
    EXPECT_EQ((*tokens)[2].text, "~");
    EXPECT_EQ((*tokens)[3].text, "\xE9t\xE9");
    EXPECT_EQ((*tokens)[4].text, "a");  // 0xA0 is white space, not a letter
    EXPECT_EQ((*tokens)[5].kind, K::kEnd);
}

// The error is the complete message, compared for equality, so any change of wording or column has
// to be made in the table too.
struct BadCase {
    const char* text;
    const char* error;
};

// GoogleTest finds this overload through the namespace of BadCase and uses it to print a
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.text; }

class OverrideExprErrors : public ::testing::TestWithParam<BadCase> {};

// Columns count from 1, so the '!' at offset 3 of ".a ! .b" is reported at column 4. Lexer errors
// name the column at the end of the message, parser errors at the start.
TEST_P(OverrideExprErrors, ReportsTheTextAndColumn) {
    auto e = NewOverrideExpr(GetParam().text);
    ASSERT_FALSE(e.Ok()) << GetParam().text;
    EXPECT_EQ(e.Err().Message(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OverrideExprErrors,
    ::testing::Values(
        // lexer
        BadCase{"!", "unexpected '!' at column 1"}, BadCase{".a ! .b", "unexpected '!' at column 4"},
        BadCase{".a = @", "unexpected '@' at column 6"}, BadCase{".a = ?", "unexpected '?' at column 6"},
        BadCase{".a = \x01", "unexpected '\\x01' at column 6"},
        BadCase{".a = \"abc", "unterminated string at column 6"},
        BadCase{".a = \"abc\\\"", "unterminated string at column 6"},
        // empty and leftovers
        BadCase{"", "expression is empty"}, BadCase{" \t\n", "expression is empty"},
        BadCase{"# only a comment", "expression is empty"},
        BadCase{".a = .b and .c", "column 9: unexpected \"and\""},
        BadCase{".a = 1 .b", "column 8: unexpected \".\""}, BadCase{"(.a).b", "column 5: unexpected \".\""},
        BadCase{"length[0]", "column 7: unexpected \"[\""},
        BadCase{".a = 1 |", "column 9: expected expression after pipe"},
        BadCase{"del(.a) |", "column 10: expected expression after pipe"},
        // delete statements
        BadCase{"del .a", "column 5: expected '(' after del"},
        BadCase{"del(.a 1)", "column 8: expected ')' after del arguments"},
        BadCase{"del(.)", "column 7: del(.) cannot be represented by a mapping override"},
        BadCase{"del(.a, .)", "column 11: del(.) cannot be represented by a mapping override"},
        BadCase{"del(a)", "column 5: expected path starting with '.'"},
        // assignments and targets
        BadCase{"(.a) 1", "column 6: unexpected \"1\""},
        BadCase{"(select(.udp)) = 1", "column 16: conditional assignment must select a path"},
        BadCase{"(select .udp | .a) = 1", "column 9: expected '(' after select"},
        BadCase{"(select(.udp 1) | .b) = 1", "column 14: expected ')' after select condition"},
        BadCase{"(.a 1) = 1", "column 5: expected ')' after assignment path"},
        BadCase{"(length) = 1", "column 2: expected path starting with '.'"},
        BadCase{"length = 1", "column 8: unexpected \"=\""},
        BadCase{"\"a\" |= 1", "column 5: unexpected \"|=\""},
        // paths
        BadCase{".a.b[", "column 6: expected field name or array index"},
        BadCase{".a.", "column 4: expected field name after '.'"},
        BadCase{".a.1", "column 4: expected field name after '.'"},
        BadCase{".a[-x] = 1", "column 5: expected array index after '-'"},
        BadCase{".a[1.5] = 1", "column 4: invalid array index \"1.5\""},
        BadCase{".a[0x1] = 1", "column 4: invalid array index \"0x1\""},
        BadCase{".a[99999999999999999999] = 1", "column 4: invalid array index \"99999999999999999999\""},
        BadCase{".a[1 = 2", "column 6: expected ']' after path index"},
        BadCase{".a[{] = 2", "column 4: expected field name or array index"},
        // numbers and unary minus
        BadCase{".x = -0x1", "column 7: invalid number \"-0x1\""},
        BadCase{".x = 0x", "column 6: invalid number \"0x\""},
        BadCase{".x = 1e", "column 6: invalid number \"1e\""},
        BadCase{".x = 1e+", "column 6: invalid number \"1e+\""},
        BadCase{".x = 9223372036854775808", "column 6: invalid number \"9223372036854775808\""},
        BadCase{".x = 0x8000000000000000", "column 6: invalid number \"0x8000000000000000\""},
        BadCase{".x = - .a", "column 6: unary '-' is only supported for number literals"},
        // functions, groups, arrays, maps, primaries
        BadCase{"foo(1)", "column 1: unknown function \"foo\""},
        BadCase{".x = (and)", "column 7: unknown function \"and\""},
        BadCase{".x = foo(1, 2 3)", "column 15: expected ')' after function arguments"},
        BadCase{".x = sub(\"a\"; 1 2)", "column 17: expected ')' after function arguments"},
        BadCase{".x = (1", "column 8: expected ')'"}, BadCase{".x = (1, 2", "column 11: expected ')'"},
        BadCase{".x = [1,]", "column 9: expected value"},
        BadCase{".x = [1 2]", "column 9: expected ']' after array"},
        BadCase{".x = {\"a\": 1,}", "column 14: expected quoted map key"},
        BadCase{".x = {a: 1}", "column 7: expected quoted map key"},
        BadCase{".x = {\"a\" 1}", "column 11: expected ':' after map key"},
        BadCase{".x = {\"a\": 1 \"b\": 2}", "column 14: expected '}' after map"},
        BadCase{".x = ", "column 6: expected value"}, BadCase{".x = )", "column 6: expected value"},
        BadCase{".x = |", "column 6: expected value"},
        // interpolation
        BadCase{".x = \"a\\(.b\"", "column 6: unterminated interpolation"},
        BadCase{".x = \"a\\(.b +)\"", "column 6: invalid interpolation: column 5: expected value"},
        BadCase{".x = \"a\\()\"", "column 6: invalid interpolation: column 1: expected value"},
        BadCase{".x = \"\\(.a 1)\"", "column 6: invalid interpolation: column 4: unexpected \"1\""},
        BadCase{".x = \"\\(foo)\"", "column 6: invalid interpolation: column 1: unknown function \"foo\""},
        BadCase{".x = \"\\(.a = \\\"x)\"",
                "column 6: invalid interpolation: unterminated string at column 6"}));

TEST(OverrideExprSyntax, CommentsAndKebabCaseNames) {
    auto e = parse(".a = 1 # set a");
    const auto* s = dynamic_cast<const overrideAssignStatement*>(&only(e));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->path.String(), ".a");

    e = parse(".skip-cert-verify = true");
    s = dynamic_cast<const overrideAssignStatement*>(&only(e));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->path.segments.at(0).key, "skip-cert-verify");

    // Without spaces the hyphen and the digit belong to the name, so this is a path with the key
    // a-1 and not a subtraction.
    e = parse(".a-1");
    const auto* f = dynamic_cast<const overrideFilterStatement*>(&only(e));
    ASSERT_NE(f, nullptr);
    ASSERT_NE(as<overridePathExpr>(f->expression.get()), nullptr);
    EXPECT_EQ(as<overridePathExpr>(f->expression.get())->path.segments.at(0).key, "a-1");

    // The spaces end the name before the hyphen, which makes it a binary operator. Removing white
    // space from an expression can therefore change its meaning.
    e = parse(".a - 1");
    f = dynamic_cast<const overrideFilterStatement*>(&only(e));
    ASSERT_NE(as<overrideBinaryExpr>(f->expression.get()), nullptr);
    EXPECT_EQ(as<overrideBinaryExpr>(f->expression.get())->op, "-");
}

TEST(OverrideExprSyntax, NumberLiterals) {
    // In 0xbe the e is a hex digit and not an exponent: 11 * 16 + 14 = 190. The smallest int64
    // needs its minus sign read together with the digits, because 9223372036854775808 alone is out
    // of range and is refused in the error table.
    const std::vector<std::pair<std::string, yaml::Value>> cases = {
        {".x = 0xff", yaml::Value(255)},
        {".x = 0xbe", yaml::Value(190)},
        {".x = 0XBE", yaml::Value(190)},
        {".x = 1e3", yaml::Value(1000.0)},
        {".x = 1.", yaml::Value(1.0)},
        {".x = -7", yaml::Value(-7)},
        {".x = -1.5", yaml::Value(-1.5)},
        {".x = 007", yaml::Value(7)},
        {".x = -9223372036854775808", yaml::Value(std::numeric_limits<std::int64_t>::min())},
    };
    for (const auto& [text, want] : cases) {
        auto e = parse(text);
        const auto* s = dynamic_cast<const overrideAssignStatement*>(&only(e));
        ASSERT_NE(s, nullptr) << text;
        // Negative numbers must come out as one literal node too, not as an operator applied to a
        // positive literal.
        const auto* lit = as<overrideLiteralExpr>(s->value.get());
        ASSERT_NE(lit, nullptr) << text;
        EXPECT_EQ(lit->value, want) << text;
    }
}

TEST(OverrideExprSyntax, StatementsPipesAndValueUpdates) {
    // After an assignment the pipe starts a new statement. The first one assigns just .b, and the
    // rest of the text is not part of its value.
    auto e = parse(".a = .b | .c = 1");
    ASSERT_EQ(e.statements().size(), 2u);
    EXPECT_NE(dynamic_cast<const overrideAssignStatement*>(e.statements()[1].get()), nullptr);

    // One filter statement whose pipeline holds a value update.
    e = parse(R"y(select(.type == "ss") | .udp = true)y");
    // Here the text opens with a filter, so the pipe joins stages within one statement, and the
    // assignment after it becomes a value update node instead of an overrideAssignStatement.
    const auto* f = dynamic_cast<const overrideFilterStatement*>(&only(e));
    ASSERT_NE(f, nullptr);
    const auto* p = as<overridePipelineExpr>(f->expression.get());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->stages.size(), 2u);
    EXPECT_NE(as<overrideFunctionExpr>(p->stages[0].get()), nullptr);
    const auto* u = as<overrideValueUpdateExpr>(p->stages[1].get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->op, K::kAssign);

    // A conditional assignment.
    e = parse(R"y((select(.type == "ss") | .udp) = true)y");
    const auto* a = dynamic_cast<const overrideAssignStatement*>(&only(e));
    ASSERT_NE(a, nullptr);
    // The parentheses on the left turn the path into a target with stages. The select stage
    // carries a condition, and the last stage carries the path to write.
    ASSERT_TRUE(a->target.has_value());
    ASSERT_EQ(a->target->stages.size(), 2u);
    EXPECT_NE(a->target->stages[0].condition, nullptr);
    EXPECT_EQ(a->target->stages[1].path->String(), ".udp");
    // With a target present the plain path stays empty, so code handling this statement cannot
    // rely on path alone.
    EXPECT_TRUE(a->path.segments.empty());

    e = parse("del(.a, .b[0], .c[], .\"d e\"[-1])");
    const auto* d = dynamic_cast<const overrideDeleteStatement*>(&only(e));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->paths.size(), 4u);
    EXPECT_EQ(d->paths[1].String(), ".b[0]");
    EXPECT_EQ(d->paths[2].String(), ".c[]");
    // String() prints a quoted field without its quotes, so the result for a name with a space is
    // a display form that differs from the source.
    EXPECT_EQ(d->paths[3].String(), ".d e[-1]");

    // The statement stores the operator as a token kind. The operator is added to both failure
    // messages, since all rounds share the same lines.
    for (const char* op : {"=", "|=", "+=", "-=", "*="}) {
        e = parse(std::string(".port ") + op + " 1");
        a = dynamic_cast<const overrideAssignStatement*>(&only(e));
        ASSERT_NE(a, nullptr) << op;
        EXPECT_TRUE(isOverrideAssignOperator(a->op)) << op;
    }
}

// Quoted and bare names in brackets both become ordinary fields, so ["a"][b] prints as .a.b, while
// indexes and the empty brackets keep their form. A function without arguments may be written with
// or without parentheses.
TEST(OverrideExprSyntax, PathsInBracketsAndFunctionsWithoutParentheses) {
    auto e = parse(R"y(.["a"][b][0][-2][] | length | length())y");
    const auto* f = dynamic_cast<const overrideFilterStatement*>(&only(e));
    const auto* p = as<overridePipelineExpr>(f->expression.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(as<overridePathExpr>(p->stages[0].get())->path.String(), ".a.b[0][-2][]");
    const auto* l1 = as<overrideFunctionExpr>(p->stages[1].get());
    const auto* l2 = as<overrideFunctionExpr>(p->stages[2].get());
    ASSERT_NE(l1, nullptr);
    ASSERT_NE(l2, nullptr);
    EXPECT_TRUE(l1->args.empty());
    EXPECT_TRUE(l2->args.empty());

    // Both separators are covered: map splits its arguments at a semicolon and sub at a comma,
    // each giving two. The pipe after map(...) ends the first assignment.
    e = parse(R"y(.x = map(.a; .b) | .y = sub("a", "b"))y");
    const auto* a = dynamic_cast<const overrideAssignStatement*>(e.statements()[0].get());
    // map parses to the stream function node, while sub below parses to the ordinary function
    // node. The two classes are separate, so a cast to the wrong one gives nullptr.
    const auto* m = as<overrideStreamFunctionExpr>(a->value.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->args.size(), 2u);
    a = dynamic_cast<const overrideAssignStatement*>(e.statements()[1].get());
    const auto* s = as<overrideFunctionExpr>(a->value.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->args.size(), 2u);
}

TEST(OverrideExprSyntax, StringsAndInterpolation) {
    auto e = parse(R"y(.name = "\(.server)-\(.port)")y");
    const auto* a = dynamic_cast<const overrideAssignStatement*>(&only(e));
    const auto* s = as<overrideStringExpr>(a->value.get());
    ASSERT_NE(s, nullptr);
    // A part is an interpolation when its expression is set and literal text when it is null.
    // Exactly three parts means that no empty literal is added before the first interpolation or
    // after the last.
    ASSERT_EQ(s->parts.size(), 3u);
    EXPECT_NE(s->parts[0].expression, nullptr);
    EXPECT_EQ(s->parts[1].expression, nullptr);
    EXPECT_EQ(s->parts[1].literal, "-");
    EXPECT_NE(s->parts[2].expression, nullptr);

    const std::vector<std::pair<std::string, std::string>> literals = {
        {R"y(.x = "a\tb")y", "a\\tb"}, {R"y(.x = "a\nb")y", "a\nb"}, {R"y(.x = "q\"q")y", "q\"q"},
        {R"y(.x = "b\\s")y", "b\\s"},  {R"y(.x = "")y", ""},         {R"y(.x = "\\(x)")y", "\\(x)"},
    };
    for (const auto& [text, want] : literals) {
        e = parse(text);
        a = dynamic_cast<const overrideAssignStatement*>(&only(e));
        const auto* lit = as<overrideLiteralExpr>(a->value.get());
        // A string without interpolation, even an empty one, becomes a literal node and not an
        // overrideStringExpr.
        ASSERT_NE(lit, nullptr) << text;
        EXPECT_EQ(lit->value.AsString(), want) << text;
    }

    // Quotes inside an interpolation are written escaped; map keys are never interpolated.
    e = parse(R"y(.x = "<\(.a + \"!\")>" | .y = {"\(k)": 1})y");
    a = dynamic_cast<const overrideAssignStatement*>(e.statements()[0].get());
    s = as<overrideStringExpr>(a->value.get());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->parts.size(), 3u);
    EXPECT_NE(as<overrideBinaryExpr>(s->parts[1].expression.get()), nullptr);
    a = dynamic_cast<const overrideAssignStatement*>(e.statements()[1].get());
    // The key keeps all four characters, backslash included, where the same text in a value would
    // be read as an interpolation.
    EXPECT_EQ(as<overrideMapExpr>(a->value.get())->entries.at(0).key, "\\(k)");
}

// Calls the decoder directly, because in a full expression a backslash before the closing quote
// escapes that quote and the lexer reports an unterminated string first. The second argument is
// added to the index of the bad escape: 6 + 2 = 8.
TEST(OverrideExprSyntax, EscapeAtTheEndFails) {
    auto s = decodeOverrideString("ab\\", 6);
    ASSERT_FALSE(s.Ok());
    EXPECT_EQ(s.Err().Message(), "invalid string escape at column 8");
}

// UnmarshalText returns an error object, so ASSERT_FALSE here means success. Both text forms have
// to match the input character for character.
TEST(OverrideExprSyntax, TextFormsAreTheSource) {
    const std::string text = R"y(.udp = true | .name |= "x-" + .)y";
    OverrideExpr e;
    ASSERT_FALSE(e.UnmarshalText(text));
    EXPECT_EQ(e.String(), text);
    EXPECT_EQ(e.MarshalText(), text);
    EXPECT_EQ(e.statements().size(), 2u);
    // A failed read leaves the expression as it was.
    EXPECT_EQ(e.UnmarshalText("foo(").Message(), "column 5: expected value");
    // The failed text was "foo(", four characters long, so the missing argument is reported at
    // column 5. It is reported ahead of the unknown name, which shows up only once the arguments
    // have parsed.
    EXPECT_EQ(e.String(), text);
}

TEST(OverrideExprLimits, LongAndDeepTextsAreRefused) {
    // The string body alone fills the limit of 65536 bytes, so the assignment and the quotes
    // around it push the text over.
    EXPECT_EQ(NewOverrideExpr(".a = \"" + std::string(kOverrideMaxTextBytes, 'x') + "\"").Err().Message(),
              "expression is longer than 65536 bytes");

    std::string nested = ".a = " + std::string(200, '(') + "1" + std::string(200, ')');
    // Only part of the message is matched, which leaves the column where the limit is hit
    // unchecked.
    EXPECT_NE(NewOverrideExpr(nested).Err().Message().find("expression nests deeper than 128 levels"),
              std::string::npos);
    nested = ".a = " + std::string(200, '[') + std::string(200, ']');
    EXPECT_NE(NewOverrideExpr(nested).Err().Message().find("nests deeper"), std::string::npos);

    // Left-deep operator chains are as deep as they are long.
    std::string chain = ".a = 1";
    // 1 + 1 + 1 groups as (1 + 1) + 1, so every further operator puts the tree so far one level
    // deeper. With 300 of them the limit of 128 is passed without a single bracket, so counting
    // brackets alone would not be enough.
    for (int i = 0; i < 300; i++) chain += " + 1";
    EXPECT_NE(NewOverrideExpr(chain).Err().Message().find("nests deeper"), std::string::npos);

    // An interpolation counts the nesting of the string around it.
    auto brackets = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(NewOverrideExpr(".a = \"\\(" + brackets(100) + ")\"").Ok());
    // 127 brackets would fit within 128 levels on their own, so this failure shows that the levels
    // outside the string are added. The 100 brackets above leave enough room. The inner column 127
    // is the innermost opening bracket.
    EXPECT_EQ(NewOverrideExpr(".a = \"\\(" + brackets(127) + ")\"").Err().Message(),
              "column 6: invalid interpolation: column 127: expression nests deeper than 128 levels");

    // The path has 201 segments of two characters each. The 129th ends at column 258, and the
    // error points to the column right after it.
    std::string path = ".a";
    for (int i = 0; i < 200; i++) path += ".a";
    EXPECT_EQ(NewOverrideExpr(path + " = 1").Err().Message(), "column 259: path has more than 128 segments");

    // A long flat program is fine.
    std::string many = ".a = 1";
    // Statements joined by pipes lie side by side and add no depth, so 1 + 2000 of them pass even
    // though 300 chained operators do not.
    for (int i = 0; i < 2000; i++) many += " | .a += 1";
    auto e = NewOverrideExpr(many);
    ASSERT_TRUE(e.Ok()) << e.Err().Message();
    EXPECT_EQ(e->statements().size(), 2001u);
}

}  // namespace
}  // namespace core::adapter::provider
