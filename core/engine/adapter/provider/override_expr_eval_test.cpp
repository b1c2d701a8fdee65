// Evaluation of override expressions: values and operators, streams, built-in and stream
// functions, statements on proxy mappings, and the bounds on hostile expressions.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/adapter/provider/override_expr.h"
#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/adapter/provider/override_testing.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::adapter::provider {
namespace {

using testing_support::parseYAML;
using testing_support::same;

// The stream of a value expression as a YAML flow sequence, or "error: " and the message.
std::string run(const std::string& input, const std::string& expr, yaml::Value* stream = nullptr) {
    // The parsed tree has to stay alive until evaluation ends, because evalOverrideStream works on
    // a reference into it. This is the grammar of value expressions, not of statements: `.a = 2`
    // here yields an updated mapping as its result instead of editing a mapping in place.
    auto e = parseOverrideValueExpr(expr);
    // The prefix differs from the "error: " used below, so a row that expects an evaluation error
    // cannot pass because its expression failed to parse.
    if (!e) return "parse error: " + e.Err().Message();
    // Each call gets a new budget of 1,000,000 steps and 64 MiB, so the rows of a table do not
    // influence each other and may run in any order or alone.
    overrideBudget budget = overrideBudget::ForMapping();
    overrideStream out;
    // The top node is evaluated as a stream, so an operator at the top goes through its evalAll
    // method. Its evalOne method is reached where a single value is wanted, as on the right side
    // of an assignment in the statement table. Values gathered before a failure are dropped, and
    // only the message is returned.
    if (Error err = evalOverrideStream(**e, parseYAML(input), out, budget)) return "error: " + err.Message();
    // Set only on success. After an error the caller's value is untouched, so the caller has to
    // look at the returned text first, as GivesTheStream does.
    if (stream) *stream = yaml::Value(out);
    yaml::EmitOptions options;
    // UnsignedIntegersAreIntegers compares this text character by character, for example with `-
    // true` and a line break, so a change to these options can change the strings expected there.
    // GivesTheStream compares parsed values and uses the text only in its messages.
    options.canonicalScalars = true;
    std::string text = yaml::Emit(yaml::Value(out), options);
    return text;
}

// One row of the value tables. The expected text lists the whole stream, so a single array result
// has double brackets: `[1, 2] + 3` expects [[1, 2, 3]]. In the same way [] means that no value
// came out, [[]] means one empty array and [null] means one null.
struct EvalCase {
    // The document that `.` refers to at the start of the expression. Rows that do not read it use
    // {}, where a path such as `.l[]` is a handy empty stream and `.missing` a handy null.
    const char* input;
    // Escapes are read twice, first by C++ and then by the expression's own string syntax. A
    // regular expression's \d therefore appears in a row as four backslashes and a d.
    const char* expr;
    // An error is compared in full, with its operand types and any "update .a: " in front, so
    // rewording a message means changing each row that quotes it.
    const char* want;  // a YAML sequence of the stream's values, or "error: ..."
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EvalCase. Without it a parameter is printed as raw bytes, here pointer values that tell a reader
// nothing and may differ between runs.
void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.expr; }

// Holds no state. The four value tables (Operators, Streams, Functions and StreamFunctions) all
// instantiate this fixture, so their rows go through the same check and the table's name becomes
// the first part of the test's name, as in Operators/OverrideExprEval.
class OverrideExprEval : public ::testing::TestWithParam<EvalCase> {};

// Checks one row in one of two ways: errors as text, and values after parsing. For `(null, 1) //
// 5` the stream is 5, 1; it is stored in got as a sequence and compared with the parsed form of
// [5, 1].
TEST_P(OverrideExprEval, GivesTheStream) {
    const EvalCase& c = GetParam();
    yaml::Value got;
    const std::string result = run(c.input, c.expr, &got);
    const std::string want = c.want;
    // One side being an error is enough to compare texts. A row that expects a value but gets an
    // error then fails with the message in view, and so does a row that expects an error but gets
    // a value. The parse prefix needs its own test because "parse error" does not begin with
    // "error: ".
    if (want.rfind("error: ", 0) == 0 || result.rfind("error: ", 0) == 0 ||
        result.rfind("parse error", 0) == 0) {
        EXPECT_EQ(result, want) << "input " << c.input << ", expression " << c.expr;
        // Leaves before the comparison of values: got was not filled if evaluation failed, and the
        // expected text is a message here and not a YAML sequence.
        return;
    }
    // Compares values and not their text, so a row can be written in flow style with whatever
    // quotes are handy, while the output of run may be laid out differently. The text of both
    // sides appears only in the failure message.
    EXPECT_TRUE(same(got, parseYAML(want)))
        << "input " << c.input << ", expression " << c.expr << "\n got " << result << " want " << want;
}

// Operators, with the rules for mixed kinds, null, division by zero, texts and arrays.
INSTANTIATE_TEST_SUITE_P(
    Operators, OverrideExprEval,
    ::testing::Values(
        EvalCase{"{}", "null + 5", "[5]"},
        EvalCase{"{}", "5 + null", "error: operator + cannot be used with !!int and !!null"},
        EvalCase{"{}", "\"a\" + null", "['a']"}, EvalCase{"{}", "null + null", "[null]"},
        EvalCase{"{}", "{} + null", "error: cannot add mapping and !!null"},
        EvalCase{"{}", "null - 5", "[5]"}, EvalCase{"{}", "1 + \"a\"", "['1a']"},
        EvalCase{"{}", "true + \"x\"", "['truex']"}, EvalCase{"{}", "\"x\" + 1.5", "['x1.5']"},
        EvalCase{"{}", "\"x\" + 1000000.0", "['x1e+06']"}, EvalCase{"{}", "\"x\" + 0.0001", "['x0.0001']"},
        EvalCase{"{}", "\"x\" + 0.00001", "['x1e-05']"}, EvalCase{"{}", "\"x\" + 123456.0", "['x123456']"},
        EvalCase{"{}", "\"x\" + [1]", "error: cannot add string and !!seq"},
        EvalCase{"{}", "true + true", "error: operator + cannot be used with !!bool and !!bool"},
        EvalCase{"{}", "[1, 2] + 3", "[[1, 2, 3]]"}, EvalCase{"{}", "[1, [2]] + [3]", "[[1, [2], 3]]"},
        EvalCase{"{}", "[1] + null", "[[1]]"}, EvalCase{"{}", "[1] + {\"a\": 1}", "[[1, {a: 1}]]"},
        EvalCase{"{}", "[1, 2] * [3]", "[[3]]"}, EvalCase{"{}", "[1, 2, 1, 3] - [1]", "[[2, 3]]"},
        EvalCase{"{}", "[1, \"1\"] - [1]", "[['1']]"}, EvalCase{"{}", "[1, 1.0] - [1]", "[[1.0]]"},
        EvalCase{"{}", "[1] - 1", "error: !!int cannot be subtracted from !!seq"},
        EvalCase{"{}", "{\"a\": {\"b\": 1}} * {\"a\": {\"c\": 2}}", "[{a: {b: 1, c: 2}}]"},
        EvalCase{"{}", "{\"a\": {\"b\": 1}} + {\"a\": {\"c\": 2}}", "[{a: {c: 2}}]"},
        EvalCase{"{}", "{\"a\": [1]} * {\"a\": [2]}", "[{a: [2]}]"},
        EvalCase{"{}", "{\"a\": 1} * 2", "error: cannot multiply mapping and !!int"},
        EvalCase{"{}", "{\"a\": 1} * null", "[{a: 1}]"}, EvalCase{"{}", "null * [1]", "[[1]]"},
        EvalCase{"{}", "\"ab\" * 3", "['ababab']"}, EvalCase{"{}", "3 * \"ab\"", "['ababab']"},
        EvalCase{"{}", "\"ab\" * 0", "['']"}, EvalCase{"{}", "\"ab\" * null", "['ab']"},
        EvalCase{"{}", "\"ab\" * -1", "error: string multiplier must be a non-negative integer"},
        EvalCase{"{}", "\"ab\" * 2.0", "error: string multiplier must be a non-negative integer"},
        EvalCase{"{}", "null * \"ab\"", "error: string multiplier must be a non-negative integer"},
        EvalCase{"{}", "\"x\" * 10000001", "error: string multiplier cannot exceed 10 million"},
        EvalCase{"{}", "(\"x\" * 10000000) | length", "[10000000]"}, EvalCase{"{}", "7 / 2", "[3.5]"},
        EvalCase{"{}", "4 / 2", "[2.0]"}, EvalCase{"{}", "(4 / 2) | type", "['!!float']"},
        EvalCase{"{}", "1 / 0 | tostring", "['.inf']"}, EvalCase{"{}", "\"\" + (-1 / 0)", "['-Inf']"},
        EvalCase{"{}", "\"\" + (0 / 0)", "['NaN']"}, EvalCase{"{}", "7 % 0", "error: cannot modulo by zero"},
        EvalCase{"{}", "7.5 % 2", "[1.5]"}, EvalCase{"{}", "-7 % 2", "[-1]"}, EvalCase{"{}", "7 % -1", "[0]"},
        EvalCase{"{}", "-9223372036854775808 % -1", "[0]"}, EvalCase{"{}", "7 % 0.0 | tostring", "['.nan']"},
        EvalCase{"{}", "2 * 3", "[6]"}, EvalCase{"{}", "2 * 1.5", "[3.0]"}, EvalCase{"{}", "5 - 7", "[-2]"},
        EvalCase{"{}", "9007199254740993 + 0", "[9007199254740992]"},
        EvalCase{"{}", "\"a,b,,c\" / \",\"", "[['a', 'b', '', 'c']]"}, EvalCase{"{}", "\"\" / \",\"", "[[]]"},
        EvalCase{"{}", "\"ab\" / \"\"", "[['a', 'b']]"},
        EvalCase{"{}", "\"h\xC3\xA9\" / \"\"", "[['h', '\xC3\xA9']]"},
        EvalCase{"{}", "\"a\" / 1", "error: operator / cannot be used with !!str and !!int"},
        EvalCase{"{}", "[1] / 1", "error: operator / cannot be used with !!seq and !!int"},
        EvalCase{"{}", "1 == \"1\"", "[true]"}, EvalCase{"{}", "1 == 1.0", "[false]"},
        EvalCase{"{}", "\"1\" == 1.0", "[true]"}, EvalCase{"{}", "[1] == [1]", "[false]"},
        EvalCase{"{}", "[1] != [1]", "[true]"}, EvalCase{"{}", "null == null", "[true]"},
        EvalCase{"{}", "null == false", "[false]"}, EvalCase{"{}", "\"true\" == true", "[true]"},
        EvalCase{"{}", "{} == {}", "[false]"}, EvalCase{"{}", "null <= null", "[true]"},
        EvalCase{"{}", "null >= null", "[true]"}, EvalCase{"{}", "null < null", "[false]"},
        EvalCase{"{}", "null < 1", "[false]"}, EvalCase{"{}", "1 > null", "[false]"},
        EvalCase{"{}", "null >= 0", "[false]"}, EvalCase{"{}", "\"b\" > \"a\"", "[true]"},
        EvalCase{"{}", "\"ab\" < \"b\"", "[true]"}, EvalCase{"{}", "1 < 1.5", "[true]"},
        EvalCase{"{}", "2 >= 2.0", "[true]"},
        EvalCase{"{}", "true < false", "error: cannot compare !!bool and !!bool"},
        EvalCase{"{}", "1 < \"2\"", "error: cannot compare number and !!str"},
        EvalCase{"{}", "\"1\" < 2", "error: cannot compare !!str and !!int"},
        EvalCase{"{}", "[1] < 2", "error: cannot compare !!seq and !!int"},
        EvalCase{"{}", "1 < 2 < 3", "error: cannot compare !!bool and !!int"},
        EvalCase{"{}", "0 // 5", "[0]"}, EvalCase{"{}", "null // 5", "[5]"},
        EvalCase{"{}", "false // 5", "[5]"}, EvalCase{"{}", "\"\" // 5", "['']"},
        EvalCase{"{}", "[] // 5", "[[]]"}, EvalCase{"{}", "0 and \"\"", "[true]"},
        EvalCase{"{}", "null or false", "[false]"}, EvalCase{"{}", "[] or false", "[true]"}));

// Streams: paths, unions, pipelines, alternatives and the logic operators over several values.
INSTANTIATE_TEST_SUITE_P(
    Streams, OverrideExprEval,
    ::testing::Values(
        EvalCase{"{a: 1}", ".a", "[1]"}, EvalCase{"{a: 1}", ".missing", "[null]"},
        EvalCase{"{a: 1}", ".a.b", "[null]"}, EvalCase{"{a: 1}", ".missing[]", "[]"},
        EvalCase{"{a: 1}", ".a[]", "[]"}, EvalCase{"{a: 1}", ".a[0]", "[null]"},
        EvalCase{"{a: 1}", ".", "[{a: 1}]"}, EvalCase{"{l: [10, 20, 30]}", ".l[-1]", "[30]"},
        EvalCase{"{l: [10, 20, 30]}", ".l[3]", "[null]"}, EvalCase{"{l: [10, 20, 30]}", ".l[-4]", "[null]"},
        EvalCase{"{l: [10, 20, 30]}", ".l[]", "[10, 20, 30]"},
        EvalCase{"{l: [{a: 1}, {a: 2}]}", ".l[].a", "[1, 2]"},
        EvalCase{"{l: [{a: 1}, {a: 2}]}", ".l[1][\"a\"]", "[2]"}, EvalCase{"{b: 2, a: 1}", ".[]", "[1, 2]"},
        EvalCase{"{\"a b\": 3}", ".\"a b\"", "[3]"}, EvalCase{"{1: x}", ".[]", "[]"},
        EvalCase{"{m: {1: x}}", ".m.x", "[null]"}, EvalCase{"{m: {1: x}}", ".m | type", "['!!opaque']"},
        EvalCase{"{}", "(1, 2) + (10, 20)", "[11, 21, 12, 22]"},
        EvalCase{"{l: [{a: 1, b: 2}, {a: 3, b: 4}]}", ".l[] | (.a, .b)", "[1, 3, 2, 4]"},
        EvalCase{"{l: [{a: 1, b: 2}, {a: 3, b: 4}]}", "[.l[] | .a + .b]", "[[3, 7]]"},
        EvalCase{"{a: {b: {c: 5}}}", ".a | .b | .c", "[5]"}, EvalCase{"{}", "1, 2, 3", "[1, 2, 3]"},
        EvalCase{"{}", "(null, 1) // 5", "[5, 1]"}, EvalCase{"{}", ".l[] // 5", "[5]"},
        EvalCase{"{}", "(1, 2) // (\"x\" * -1)", "[1, 2]"},
        EvalCase{"{}", "(false, false) and (\"x\" * -1)", "[false, false]"},
        EvalCase{"{}", "(true, true) or (\"x\" * -1)", "[true, true]"},
        EvalCase{"{}", "(true, false) and (true, false)", "[true, false, false]"},
        EvalCase{"{}", "(false, true) or (true, false)", "[true, false, true]"},
        EvalCase{"{}", ".l[] and (\"x\" * -1)", "[]"},
        EvalCase{"{}", ".l[] + (\"x\" * -1)", "error: string multiplier must be a non-negative integer"},
        EvalCase{"{}", ".l[] + 1", "[]"}, EvalCase{"{l: [1, 2]}", "[.l[], .l[]]", "[[1, 2, 1, 2]]"},
        EvalCase{"{a: 1}", "{\"x\": .a, \"y\": (1, 2), \"z\": .l[]}", "[{x: 1, y: 2}]"},
        EvalCase{"{a: 1}", "{\"x\": 1, \"x\": 2}", "[{x: 2}]"}, EvalCase{"{}", "[]", "[[]]"},
        EvalCase{"{}", "{}", "[{}]"}, EvalCase{"{}", "~", "[null]"},
        EvalCase{"{n: 3}", "\"a\\(.n)b\"", "['a3b']"}, EvalCase{"{}", "\"a\\(.n)b\"", "['anullb']"},
        EvalCase{"{}", "\"a\\(.l[])b\"", "['ab']"}, EvalCase{"{l: [1, 2]}", "\"a\\(.l[])b\"", "['a1b']"},
        EvalCase{"{l: [1, 2]}", "\"\\(.l)\"", "[\"- 1\\n- 2\"]"},
        EvalCase{"{m: {k: v}}", "\"<\\(.m)>\"", "['<k: v>']"},
        EvalCase{"{t: true, f: 2.50}", "\"\\(.t)/\\(.f)\"", "['true/2.5']"},
        EvalCase{"{p: 0x1F}", "\"\\(.p)\"", "['31']"},
        EvalCase{"{}", "\"\\(\\\"x\\\" | . + \\\"y\\\")\"", "['xy']"},
        EvalCase{"{a: 1}", ".a = 2", "[{a: 2}]"}, EvalCase{"{}", ".a = 1", "[{a: 1}]"},
        EvalCase{"{a: 1}", ".a |= . + 1", "[{a: 2}]"}, EvalCase{"{a: 1}", ".a |= .[]", "[{a: 1}]"},
        EvalCase{"{a: 1}", ".a |= .l", "[{a: null}]"}, EvalCase{"{a: 1}", ".a += .l[]", "[{a: 1}]"},
        EvalCase{"{a: 1}", ".a += 2", "[{a: 3}]"}, EvalCase{"{a: [1, 2]}", ".a -= [1]", "[{a: [2]}]"},
        EvalCase{"{a: {b: 1}}", ".a *= {\"c\": 2}", "[{a: {b: 1, c: 2}}]"},
        EvalCase{"{a: [1, 2]}", ".a[] |= . * 10", "[{a: [10, 20]}]"},
        EvalCase{"{a: 1}", ".a = (1, 2)", "error: expression produced 2 results; collect them with [...]"},
        EvalCase{"{a: 1}", ".a += \"x\"", "[{a: 1x}]"},
        EvalCase{"{a: 1}", ".a -= \"x\"", "error: update .a: operator - cannot be used with !!int and !!str"},
        EvalCase{"{a: [1]}", ".a[-3] = 0", "error: update .a[-3]: array index -3 is out of range"},
        EvalCase{"{a: 1}", "(.b = 2) | .a", "[1]"},
        EvalCase{"{a: 1}", "[(.a = 5), .]", "[[{a: 5}, {a: 1}]]"}));

// The plain built-in functions.
INSTANTIATE_TEST_SUITE_P(
    Functions, OverrideExprEval,
    ::testing::Values(
        EvalCase{"{s: h\xC3\xA9llo}", ".s | length", "[6]"}, EvalCase{"{}", "12345 | length", "[5]"},
        EvalCase{"{}", "1.5 | length", "[3]"}, EvalCase{"{}", "true | length", "[4]"},
        EvalCase{"{}", "null | length", "[0]"}, EvalCase{"{a: 1, b: 2}", "length", "[2]"},
        EvalCase{"{}", "[1, 2, 3] | length()", "[3]"},
        EvalCase{"{}", "length(1)", "error: length expects [0] arguments, got 1"},
        EvalCase{"{m: {1: x}}", ".m | length", "error: length cannot be used with !!opaque"},
        EvalCase{"{b: 1, a: 2}", "keys", "[[a, b]]"}, EvalCase{"{}", "[5, 6] | keys", "[[0, 1]]"},
        EvalCase{"{}", "\"x\" | keys", "error: keys cannot be used with !!str"},
        EvalCase{"{a: null}", "has(\"a\")", "[true]"}, EvalCase{"{a: null}", "has(\"b\")", "[false]"},
        EvalCase{"{}", "[7] | has(-1)", "[true]"}, EvalCase{"{}", "[7] | has(1)", "[false]"},
        EvalCase{"{}", "[7] | has(0.0)", "[false]"}, EvalCase{"{}", "null | has(\"a\")", "[false]"},
        EvalCase{"{}", "has(1)", "error: has argument 1 must be a string"},
        EvalCase{"{}", "has(.l[])", "error: has argument 1 must be a string"},
        EvalCase{"{}", "[\"a\", 1, null, [2], true] | join(\", \")", "['a, 1, , , true']"},
        EvalCase{"{}", "[] | join(\",\")", "['']"},
        EvalCase{"{}", "\"ab\" | join(\",\")", "error: join requires array input"},
        EvalCase{"{}", "[1] | join(1)", "error: join argument 1 must be a string"},
        EvalCase{"{}", "\"\" | split(\",\")", "[['']]"}, EvalCase{"{}", "\"\" | split(\"\")", "[[]]"},
        EvalCase{"{}", "\"a,b,\" | split(\",\")", "[['a', 'b', '']]"},
        EvalCase{"{}", "null | split(\",\")", "[]"},
        EvalCase{"{}", "null | split(1, 2)", "error: split expects [1] arguments, got 2"},
        EvalCase{"{}", "1 | split(\",\")", "error: split requires string input"},
        EvalCase{"{}", "\"a\" | split(1)", "error: split argument 1 must be a string"},
        EvalCase{"{}", "[3, \"a\", null, true, 1.5, false] | sort", "[[null, false, true, 1.5, 3, 'a']]"},
        EvalCase{"{}", "[2, [1], 1] | sort", "[[1, 2, [1]]]"},
        EvalCase{"{}", "[1, 1.0, 1] | sort | map(type)", "[['!!int', '!!float', '!!int']]"},
        EvalCase{"{}", "[[1], [2]] | sort", "error: sort only supports scalar array values in override-expr"},
        EvalCase{"{}", "\"x\" | sort", "error: sort only supports arrays in override-expr, got !!str"},
        EvalCase{"{}", "[1, \"1\", 1.0, null, \"null\", 2] | unique", "[[1, null, 2]]"},
        EvalCase{"{}", "[true, \"true\", [1], [1], {\"a\": 1}] | unique", "[[true, [1], {a: 1}]]"},
        EvalCase{"{}", "1 | unique", "error: unique only supports arrays, got !!int"},
        EvalCase{"{}", "[1, [2, [3]]] | flatten", "[[1, 2, 3]]"},
        EvalCase{"{}", "[1, [2, [3]]] | flatten(1)", "[[1, 2, [3]]]"},
        EvalCase{"{}", "[1, [2, [3]]] | flatten(0)", "[[1, [2, [3]]]]"},
        EvalCase{"{}", "[1] | flatten(-1)", "error: flatten depth must be a non-negative integer"},
        EvalCase{"{}", "[1] | flatten(1.0)", "error: flatten depth must be a non-negative integer"},
        EvalCase{"{}", "1 | flatten(-1)", "error: flatten only supports arrays, got !!int"},
        EvalCase{"{}", "\"0x1A\" | tonumber", "[26]"}, EvalCase{"{}", "\"0o17\" | tonumber", "[15]"},
        EvalCase{"{}", "\"12\" | tonumber", "[12]"}, EvalCase{"{}", "\"+12\" | tonumber", "[12]"},
        EvalCase{"{}", "\"1e3\" | tonumber", "[1000.0]"}, EvalCase{"{}", "\"-1.5\" | tonumber", "[-1.5]"},
        EvalCase{"{}", "\"0x1p-2\" | tonumber", "[0.25]"},
        EvalCase{"{}", "\"Inf\" | tonumber | tostring", "['.inf']"},
        EvalCase{"{}", "\"0O17\" | tonumber", "error: cannot convert \"0O17\" to number"},
        EvalCase{"{}", "\"0b1\" | tonumber", "error: cannot convert \"0b1\" to number"},
        EvalCase{"{}", "\" 12\" | tonumber", "error: cannot convert \" 12\" to number"},
        EvalCase{"{}", "2.5 | tonumber", "[2.5]"},
        EvalCase{"{}", "true | tonumber", "error: tonumber requires string or number input"},
        EvalCase{"{}", "3 | tostring", "['3']"}, EvalCase{"{}", "null | tostring", "['null']"},
        EvalCase{"{}", "{\"a\": 1} | tostring", "['a: 1']"}, EvalCase{"{}", "\"x\" | tostring", "['x']"},
        EvalCase{"{}", "[\"1\", true] | tostring", "[\"- \\\"1\\\"\\n- true\"]"},
        EvalCase{"{}", "\"abc\" | test(\"^b\")", "[false]"},
        EvalCase{"{}", "\"abc\" | test(\"b\"; \"g\")", "[true]"},
        EvalCase{"{}", "\"abc\" | test(\"b\", \"\")", "[true]"},
        EvalCase{"{}", "\"abc\" | test(\"b\"; \"i\")", "error: unsupported test options \"i\""},
        EvalCase{"{}", "1 | test(\"b\"; \"gi\")", "error: unsupported test options \"gi\""},
        EvalCase{"{}", "\"a\" | test(\"b\"; 1)", "error: test argument 2 must be a string"},
        EvalCase{"{}", "1 | test(\"b\")", "error: test requires string input"},
        EvalCase{"{}", "\"a\" | test(1)", "error: test argument 1 must be a string"},
        EvalCase{"{}", "\"a\" | test(\"(\")", "error: invalid regular expression: missing ): ("},
        EvalCase{"{}", "\"a\" | test(\"(?=a)\")",
                 "error: invalid regular expression: invalid perl operator: (?="},
        EvalCase{"{}", "\"1.2.3.4\" | test(\"^\\\\d{1,3}(\\\\.\\\\d{1,3}){3}$\")", "[true]"},
        EvalCase{"{}", "\"a{,5}\" | test(\"a{,5}\")", "[true]"},
        EvalCase{"{}", "\"a\" | test(\"(a{1,30}){1,30}\")", "[true]"},
        EvalCase{"{}", "\"a\" | test(\"(a{100}){11}\")",
                 "error: invalid regular expression: repetitions expand the pattern past 1000 atoms"},
        EvalCase{"{}", "\"a\" | test(\"[a-z]{1,50}\" * 21)",
                 "error: invalid regular expression: repetitions expand the pattern past 1000 atoms"},
        EvalCase{"{}", "\"a\" | test(\"a\" * 1025)",
                 "error: invalid regular expression: pattern longer than 1024 bytes"},
        EvalCase{"{}", "\"a\" | test(\"\\\\pL{1,1000}\")",
                 "error: invalid regular expression: pattern too large - compile failed"},
        EvalCase{"{}", "\"xaby\" | sub(\"a(b)\"; \"$1$1\")", "['xbby']"},
        EvalCase{"{}", "\"aaa\" | sub(\"a\"; \"b\")", "['bbb']"},
        EvalCase{"{}", "\"abc\" | sub(\"\"; \"-\")", "['-a-b-c-']"},
        EvalCase{"{}", "\"abc\" | sub(\"b*\"; \"-\")", "['-a-c-']"},
        EvalCase{"{}", "\"h\xC3\xA9\" | sub(\"\"; \".\")", "['.h.\xC3\xA9.']"},
        EvalCase{"{}", "\"ab\" | sub(\"(?P<x>a)\"; \"[${x}][$x][$1x][$$][$][${1]\")",
                 "['[a][a][][$][$][${1]b']"},
        EvalCase{"{}", "\"ab\" | sub(\"(a)|(z)\"; \"<$2>\")", "['<>b']"},
        EvalCase{"{}", "\"HK-01\" | sub(\"^(\\\\w+)-(\\\\d+)$\"; \"$2 $1\")", "['01 HK']"},
        EvalCase{"{}", "1 | sub(\"a\"; \"b\")", "error: sub requires string input"},
        EvalCase{"{}", "\"a\" | sub(1; 2)", "error: sub argument 1 must be a string"},
        EvalCase{"{}", "\"a\" | sub(\"(\"; 2)", "error: invalid regular expression: missing ): ("},
        EvalCase{"{}", "\"a\" | sub(\"a\"; 2)", "error: sub argument 2 must be a string"},
        EvalCase{"{}", "\"a\" | sub(\"a\")", "error: sub expects [2] arguments, got 1"},
        EvalCase{"{}", "\"foobar\" | contains(\"bar\")", "[true]"},
        EvalCase{"{}", "{\"a\": 1, \"b\": 2} | contains({\"a\": 1})", "[true]"},
        EvalCase{"{}", "{\"a\": 1, \"b\": [1, 2]} | contains({\"b\": [2]})", "[true]"},
        EvalCase{"{}", "{\"a\": [1, 2]} | contains({\"a\": 2})", "[true]"},
        EvalCase{"{}", "[\"foo-bar\", 1] | contains([\"bar\"])", "[true]"},
        EvalCase{"{}", "[1, 2] | contains([])", "[true]"},
        EvalCase{"{}", "[1, 2] | contains([3])", "[false]"},
        EvalCase{"{}", "[1, 2] | contains(2)", "error: !!int cannot check contained in !!seq"},
        EvalCase{"{}", "{} | contains([1])", "error: !!seq cannot check contained in !!map"},
        EvalCase{"{}", "1 | contains(1.0)", "[false]"}, EvalCase{"{}", "1 | contains(1)", "[true]"},
        EvalCase{"{}", "null | contains(null)", "[true]"},
        EvalCase{"{}", "1 | contains([1])", "error: !!seq cannot check contained in !!int"},
        EvalCase{"{}", "1 | contains(select(false))", "error: !!nomatch cannot check contained in !!int"},
        EvalCase{"{}", "\"a\" | contains(1)", "error: contains argument 1 must be a string"},
        EvalCase{"{}", "[] | all", "[true]"}, EvalCase{"{}", "[] | any", "[false]"},
        EvalCase{"{}", "[1, null] | all", "[false]"}, EvalCase{"{}", "[0, null] | any", "[true]"},
        EvalCase{"{}", "\"x\" | any", "error: any only supports arrays, got !!str"},
        EvalCase{"{}", "0 | not", "[false]"}, EvalCase{"{}", "null | not", "[true]"},
        EvalCase{"{a: 1}", "select(.a == 1)", "[{a: 1}]"}, EvalCase{"{a: 1}", "select(.a == 2)", "[]"},
        EvalCase{"{a: 1}", "select(.l[])", "[]"},
        EvalCase{"{l: [1, 2]}", "select(.l[])",
                 "error: expression produced 2 results; collect them with [...]"},
        EvalCase{"{}", "2.0 | type", "['!!float']"}, EvalCase{"{}", "\"\" | type", "['!!str']"},
        EvalCase{"{}", "[1, 2] | reverse", "[[2, 1]]"},
        EvalCase{"{}", "1 | reverse", "error: reverse only supports arrays, got !!int"},
        EvalCase{"{}", "\"\xC3\x89t\xC3\xA9\" | downcase", "['\xC3\xA9t\xC3\xA9']"},
        EvalCase{"{}",
                 "\"stra\xC3\x9F"
                 "e\" | upcase",
                 "['STRA\xC3\x9F"
                 "E']"},
        EvalCase{"{}", "\"\xE3\x80\x80 a b\\n\" | trim", "['a b']"},
        EvalCase{"{}", "1 | trim", "error: trim requires string input"},
        EvalCase{"{}", "length(.l[] + (\"x\" * -1))",
                 "error: string multiplier must be a non-negative integer"},
        EvalCase{"{}", "length((\"x\" * -1), 1)",
                 "error: string multiplier must be a non-negative integer"}));

// The stream functions.
INSTANTIATE_TEST_SUITE_P(
    StreamFunctions, OverrideExprEval,
    ::testing::Values(
        EvalCase{"{}", "[1, 2] | map(. + 1)", "[[2, 3]]"}, EvalCase{"{b: 2, a: 1}", "map(. + 1)", "[[2, 3]]"},
        EvalCase{"{l: [{a: 1, b: 2}, {a: 3, b: 4}]}", ".l | map(.a, .b)", "[[1, 3, 2, 4]]"},
        EvalCase{"{l: [{a: 1, b: 2}, {a: 3, b: 4}]}", ".l | map(.a; .b)", "[[1, 3, 2, 4]]"},
        EvalCase{"{l: [{x: [1, 2]}, {x: [3]}]}", ".l | map(.x[])", "[[1, 2, 3]]"},
        EvalCase{"{}", "\"x\" | map(.)", "error: map: expected array or mapping, got !!str"},
        EvalCase{"{}", "[1] | map", "error: map expects an expression"},
        EvalCase{"{}", "[1, 2, 3] | filter(. > 1)", "[[2, 3]]"},
        EvalCase{"{a: 1, b: 5}", "filter(. > 2)", "[[5]]"},
        EvalCase{"{}", "[1, 2, 3] | filter(. == 5, . == 2)", "[[2]]"},
        EvalCase{"{}", "1 | filter(.)", "error: filter: expected array or mapping, got !!int"},
        EvalCase{"{}", "[1, 2] | all_c(. > 0)", "[true]"}, EvalCase{"{}", "[] | all_c(. > 0)", "[true]"},
        EvalCase{"{}", "[] | any_c(. > 0)", "[false]"},
        EvalCase{"{}", "[{}, {\"x\": 1}] | all_c(.x)", "[false]"},
        EvalCase{"{}", "[{}, {\"x\": 1}] | any_c(.x)", "[true]"},
        EvalCase{"{}", "[[], []] | all_c(.[])", "[true]"}, EvalCase{"{}", "[1, 2] | all_c(.l[])", "[false]"},
        EvalCase{"{}", "[1, \"a\"] | any_c(. == 1)", "[true]"},
        EvalCase{"{}", "{} | all_c(.)", "error: all_c only supports arrays, got !!map"},
        EvalCase{"{}", "[] | any_c", "error: any_c expects a condition"},
        EvalCase{"{a: 1}", "map_values(. * 2)", "[{a: 2}]"},
        EvalCase{"{}", "[1, 2] | map_values(. * 2)", "[[2, 4]]"},
        EvalCase{"{}", "[1, 2] | map_values(select(. > 1) | 0)", "[[1, 0]]"},
        EvalCase{"{}", "[1, 2] | map_values(., 9)", "[[1, 2]]"},
        EvalCase{"{}", "\"x\" | map_values(.)",
                 "error: map_values only supports arrays and mappings, got !!str"},
        EvalCase{"{}", "[] | map_values", "error: map_values expects an expression"},
        EvalCase{"{b: 1, a: 2}", "to_entries", "[[{key: a, value: 2}, {key: b, value: 1}]]"},
        EvalCase{"{}", "[\"x\"] | to_entries", "[[{key: 0, value: x}]]"},
        EvalCase{"{}", "null | to_entries", "[]"}, EvalCase{"{}", "{} | to_entries", "[[]]"},
        EvalCase{"{}", "5 | to_entries", "error: !!int has no keys"},
        EvalCase{"{}", "[1] | to_entries(1)", "error: to_entries expects no arguments"},
        EvalCase{"{}", "[{\"key\": \"a\", \"value\": 1}, {\"key\": \"a\", \"value\": 2}] | from_entries",
                 "[{a: 2}]"},
        EvalCase{"{}", "[\"x\"] | to_entries | from_entries",
                 "error: entry 0 key must be a string in override-expr"},
        EvalCase{"{}", "[{\"value\": 1}] | from_entries", "error: entry 0 has no key"},
        EvalCase{"{}", "[{\"key\": \"a\"}] | from_entries", "error: entry 0 has no value"},
        EvalCase{"{}", "[{\"key\": \"a\", \"value\": 1}, 1] | from_entries",
                 "error: entry 1 must be a mapping"},
        EvalCase{"{}", "\"x\" | from_entries", "error: from_entries only supports arrays"},
        EvalCase{"{}", "[] | from_entries(1)", "error: from_entries expects no arguments"},
        EvalCase{"{a: 1}", "with_entries(.value += 1)", "[{a: 2}]"},
        EvalCase{"{a: 1, b: 2}", "with_entries(select(.key != \"a\"))", "[{b: 2}]"},
        EvalCase{"{a: 1}", "with_entries(., {\"key\": \"c\", \"value\": 3})", "[{a: 1, c: 3}]"},
        EvalCase{"{a: 1}", "with_entries(.key |= \"k-\" + .)", "[{k-a: 1}]"},
        EvalCase{"{a: 1, b: 2}", "with_entries(select(.key == \"b\"), 5)",
                 "error: entry 0 must be a mapping"},
        EvalCase{"{}", "[1] | with_entries(.)", "error: with_entries only supports mappings, got !!seq"},
        EvalCase{"{}", "{} | with_entries", "error: with_entries expects an expression"}));

// Statements on a proxy mapping: input mapping, expression, and the mapping it leaves (or the error).
struct StatementCase {
    // Has to be a YAML mapping, because the test takes it with AsMapping and the statements edit a
    // mapping.
    const char* input;
    // Read by NewOverrideExpr, so `|` at the top level can separate statements that run one after
    // the other, each on the mapping left by the one before. `.port -= 1 | .port *= 2` turns 80
    // into 79 and then into 158.
    const char* expr;
    // The complete mapping after the last statement, including the keys that the expression did
    // not touch, or "error: " and the complete message. A row where nothing should change repeats
    // its input here.
    const char* want;
};

// Shows the expression instead of raw bytes in test listings and failures, as the one for EvalCase
// does. GoogleTest needs a separate overload for each parameter type.
void PrintTo(const StatementCase& c, std::ostream* os) { *os << c.expr; }

// Kept apart from OverrideExprEval because a fixture has one parameter type and these rows are
// checked differently: the result is the edited mapping and not a stream of values.
class OverrideExprStatements : public ::testing::TestWithParam<StatementCase> {};

// Parses the expression, applies it to a mapping made for this row and compares either the error
// or the mapping that is left.
TEST_P(OverrideExprStatements, ChangeTheMapping) {
    const StatementCase& c = GetParam();
    auto e = NewOverrideExpr(c.expr);
    // A parse failure always fails the row, even one that expects an error, so the errors listed
    // in the table are those of Apply. ASSERT is needed because the lines below use the parsed
    // expression.
    ASSERT_TRUE(e.Ok()) << c.expr << ": " << e.Err().Message();
    // Apply works in place, so each row parses its own mapping and no change carries over into
    // another row.
    yaml::Mapping m = parseYAML(c.input).AsMapping();
    // This overload makes a budget for one mapping, so the cost of one row does not count against
    // another. The overload that takes a budget is covered by AStepBudgetStopsLongRuns.
    Error err = e->Apply(m);
    const std::string want = c.want;
    // Only the message is checked here and not what the failed run left in the mapping.
    // AFailureKeepsTheChangesMadeBeforeIt covers that part.
    if (want.rfind("error: ", 0) == 0) {
        EXPECT_EQ("error: " + err.Message(), want) << c.expr;
        return;
    }
    // Stops here on an unexpected error. The mapping may then be half edited, and comparing it
    // would only add a second, misleading failure.
    ASSERT_FALSE(err) << c.expr << ": " << err.Message();
    EXPECT_TRUE(same(yaml::Value(m), parseYAML(want)))
        << c.expr << "\n got " << yaml::Emit(yaml::Value(m)) << " want " << want;
}

// Some rows come in pairs that fix a difference. The plain path `.alpn[-5] = "x"` is an error,
// while the selection `(.l[-5]) = 0` leaves the list alone. Writing past the end fills with null:
// `(.l[5]) = 0` on two elements adds three nulls and then 0. `del(.a[0], .a[1])` on [1, 2, 3]
// leaves [3], because both indexes refer to the list as it was; deleting one after the other would
// leave [2].
INSTANTIATE_TEST_SUITE_P(
    Table, OverrideExprStatements,
    ::testing::Values(
        StatementCase{"{name: a, type: ss}", ".udp = true", "{name: a, type: ss, udp: true}"},
        StatementCase{"{name: a}", ".plugin-opts.mode = \"websocket\"",
                      "{name: a, plugin-opts: {mode: websocket}}"},
        StatementCase{"{name: a}", ".alpn[2] = \"h2\"", "{name: a, alpn: [null, null, h2]}"},
        StatementCase{"{alpn: [a, b]}", ".alpn[-1] = \"h2\"", "{alpn: [a, h2]}"},
        StatementCase{"{alpn: [a, b]}", ".alpn[-5] = \"x\"",
                      "error: update .alpn[-5]: array index -5 is out of range"},
        StatementCase{"{name: a}", ".name.x = 1", "{name: a}"},
        StatementCase{"{name: a}", ".name[0] = 1", "{name: a}"},
        StatementCase{"{name: a}", ".[0] = 1", "{name: a}"},
        StatementCase{"{name: a}", ".name |= . + \"-1\"", "{name: a-1}"},
        StatementCase{"{port: 80}", ".port += 1", "{port: 81}"},
        StatementCase{"{port: 80}", ".port += .missing",
                      "error: update .port: operator + cannot be used with !!int and !!null"},
        StatementCase{"{port: 80}", ".port -= 1 | .port *= 2", "{port: 158}"},
        StatementCase{"{a: 1}", ". = 5", "error: root expression must produce a mapping, got !!int"},
        StatementCase{"{a: 1}", ". = {\"name\": \"a\", \"type\": \"direct\"}", "{name: a, type: direct}"},
        StatementCase{"{a: 1}", ". |= . + {\"b\": 2}", "{a: 1, b: 2}"},
        StatementCase{"{a: 1}", ". += {\"b\": 2}", "{a: 1, b: 2}"},
        StatementCase{"{a: 1, b: 2}", ".x = (.a, .b)",
                      "error: expression produced 2 results; collect them with [...]"},
        StatementCase{"{a: 1}", ".x = (.a | select(. == 0))", "{a: 1}"},
        StatementCase{"{a: 1}", ".x |= .l[]", "{a: 1, x: null}"},
        StatementCase{"{a: 1, b: 2}", ".x = [.a, .b]", "{a: 1, b: 2, x: [1, 2]}"},
        // Single values of binary operators with an empty side.
        StatementCase{"{a: 1}", ".x = (select(false) + 1)", "{a: 1}"},
        StatementCase{"{a: 1}", ".x = (select(false) and (\"x\" * -1))", "{a: 1}"},
        StatementCase{"{a: 1}", ".x = (select(false) + (\"x\" * -1))",
                      "error: string multiplier must be a non-negative integer"},
        StatementCase{"{a: 1}", ".x = (.a + select(false))", "{a: 1}"},
        StatementCase{"{a: 1}", ".x = (select(false) // .a) | .y = (false or .a) | .z = (.a and false)",
                      "{a: 1, x: 1, y: true, z: false}"},
        StatementCase{"{a: {x: 1}, b: {x: 2}}", ".[].x |= . * 10", "{a: {x: 10}, b: {x: 20}}"},
        StatementCase{"{a: 1, b: 2}", ".[] = 0", "{a: 0, b: 0}"},
        StatementCase{"{l: [1, 2]}", ".l[] += 1", "{l: [2, 3]}"},
        StatementCase{"{a: 1, b: 2}", ".a = .b | .b = 3", "{a: 2, b: 3}"},
        StatementCase{"{a: 1}", ".b = .a | .a = 5 | .c = .b", "{a: 5, b: 1, c: 1}"},
        StatementCase{"{ws-opts: {headers: {Host: x, Other: z}}}",
                      "(.ws-opts.headers[] | select(. == \"x\")) = \"y\"",
                      "{ws-opts: {headers: {Host: y, Other: z}}}"},
        StatementCase{"{name: a}", "(.ws-opts.headers[] | select(. == \"x\")) = \"y\"", "{name: a}"},
        StatementCase{"{type: ss, plugin-opts: {mode: websocket}}",
                      "(.plugin-opts | select(.mode == \"websocket\") | .tls) = true",
                      "{type: ss, plugin-opts: {mode: websocket, tls: true}}"},
        StatementCase{"{type: ss}", "(select(.type == \"ss\") | .udp) = true", "{type: ss, udp: true}"},
        StatementCase{"{type: vmess}", "(select(.type == \"ss\") | .udp) = true", "{type: vmess}"},
        StatementCase{"{l: [1, 5, 2, 7]}", "(.l[] | select(. > 3)) |= . + 100", "{l: [1, 105, 2, 107]}"},
        StatementCase{"{l: [1, 2]}", "(.l[5]) = 0", "{l: [1, 2, null, null, null, 0]}"},
        StatementCase{"{l: [1, 2]}", "(.l[-5]) = 0", "{l: [1, 2]}"},
        StatementCase{"{}", "(.m.l[1]) = 0", "{m: {l: [null, 0]}}"},
        StatementCase{"{a: 1}", "(. | select(.a == 1)) = {\"b\": 2}", "{b: 2}"},
        StatementCase{"{a: 1}", "(. | select(.a == 1)) = 3",
                      "error: root expression must produce a mapping, got !!int"},
        StatementCase{"{l: [1]}", "(.l[]) -= \"x\"",
                      "error: update selected path: operator - cannot be used with !!int and !!str"},
        StatementCase{"{a: 1, b: 1}", "(.[] | select(. == 1)) = (.a + .b)", "{a: 2, b: 2}"},
        StatementCase{"{a: [1, 2, 3]}", "del(.a[0], .a[1])", "{a: [3]}"},
        StatementCase{"{a: [1, 2, 3]}", "del(.a[])", "{a: []}"},
        StatementCase{"{a: [1, 2, 3]}", "del(.a[5])", "{a: [1, 2, 3]}"},
        StatementCase{"{a: [1, 2, 3]}", "del(.a[-1])", "{a: [1, 2]}"},
        StatementCase{"{headers: x}", "del(.headers.Host)", "{headers: x}"},
        StatementCase{"{a: 1, b: 2, c: 3}", "del(.a, .c)", "{b: 2}"},
        StatementCase{"{a: 1, b: 2}", "del(.[])", "{}"},
        StatementCase{"{a: {x: 1, y: 2}, b: {x: 3}}", "del(.[].x)", "{a: {y: 2}, b: {}}"},
        StatementCase{"{a: [{x: 1, y: 2}, {x: 3}]}", "del(.a[].x, .a[0].y)", "{a: [{}, {}]}"},
        StatementCase{"{a: [1, 2]}", "del(.a.b, .a[\"0\"])", "{a: [1, 2]}"},
        StatementCase{"{a: 1, b: {c: 2}}", "del(.b.c, .b)", "{a: 1}"},
        StatementCase{"{type: ss}", "select(.type == \"vmess\")",
                      "error: filter expression produced no result; a mapping is required"},
        StatementCase{"{type: ss}", "select(.type == \"ss\")", "{type: ss}"},
        StatementCase{"{a: 1}", ". + {\"udp\": true}", "{a: 1, udp: true}"},
        StatementCase{"{a: 1}", ".a", "error: filter expression must produce a mapping, got !!int"},
        StatementCase{"{a: 1}", ".[]", "error: filter expression must produce a mapping, got !!int"},
        StatementCase{"{a: 1}", "(., .)", "error: expression produced 2 results; collect them with [...]"},
        StatementCase{"{type: ss}", "select(.type == \"ss\") | .udp = true", "{type: ss, udp: true}"},
        StatementCase{"{a: {b: 1}}", "with_entries(.value |= tostring)", "{a: 'b: 1'}"},
        StatementCase{"{name: hk, server: s.example, port: 443}", ".name = \"\\(.name)-\\(.port)\"",
                      "{name: hk-443, server: s.example, port: 443}"},
        StatementCase{"{name: a, l: [1, 2]}", ".udp = true | .l += [3] | .name |= upcase",
                      "{name: A, l: [1, 2, 3], udp: true}"},
        StatementCase{"{port: 80}", ".port = 1 | .port -= \"x\" | .never = 1",
                      "error: update .port: operator - cannot be used with !!int and !!str"},
        StatementCase{"{1: one, true: t}", ".[\"1\"] |= . + \"!\"", "{\"1\": one!, \"true\": t}"}));

// A plain TEST beside the parameterized fixture of the same name. It runs as
// OverrideExprStatements, while the rows of the table run as Table/OverrideExprStatements, so a
// test filter has to allow for both.
TEST(OverrideExprStatements, AFailureKeepsTheChangesMadeBeforeIt) {
    // The third statement fails because a text cannot be subtracted from the integer in .c. There
    // are two good statements before it and one after it, so the test shows both that earlier
    // changes stay and that later statements do not run.
    auto e = NewOverrideExpr(".a = 1 | .b = 2 | .c -= \"x\" | .d = 4");
    ASSERT_TRUE(e.Ok());
    yaml::Mapping m = parseYAML("{c: 1}").AsMapping();
    // The message names the path of the statement that failed, which is how a profile's writer can
    // tell which of several statements was at fault.
    EXPECT_EQ(e->Apply(m).Message(), "update .c: operator - cannot be used with !!int and !!str");
    // a and b are there, c still has its old value 1, and d is missing. A version of Apply that
    // restored the mapping on failure, or went on after it, would not pass.
    EXPECT_TRUE(same(yaml::Value(m), parseYAML("{c: 1, a: 1, b: 2}")));
}

// Checks separation in both directions between a mapping and a value made from it. Neither the
// update inside the parentheses nor the later statement may show through in the other.
TEST(OverrideExprStatements, ValueUpdatesLeaveTheirInputAlone) {
    // The parenthesized part takes .inner, sets x to 2 in a copy and yields that copy, which is
    // stored as .copy. The second statement then adds y to the original .inner.
    auto e = NewOverrideExpr(".copy = (.inner | .x = 2) | .inner.y = 3");
    ASSERT_TRUE(e.Ok());
    yaml::Mapping m = parseYAML("{inner: {x: 1}}").AsMapping();
    ASSERT_FALSE(e->Apply(m));
    // inner keeps x: 1, so the value update did not write through to its input. copy has no y, so
    // it does not follow the later change either. If the two shared one mutable mapping, both
    // would end up as {x: 2, y: 3}.
    EXPECT_TRUE(same(yaml::Value(m), parseYAML("{inner: {x: 1, y: 3}, copy: {x: 2}}")));
}

// There are two ways to turn a value into text, and they differ. overridePrinted gives the form
// used when a scalar is put inside a string, and overrideYAML gives YAML that keeps the value's
// kind. An infinity shows it: +Inf in the first form, and -.inf for the negative one in the
// second.
TEST(OverrideExprValues, PrintedAndYAMLForms) {
    // A whole float loses its fraction, so 2.0 prints as 2. The other floats sit on both sides of
    // the switch to exponent form: 1234567.0 becomes 1.234567e+06, while the Operators table has
    // 123456.0 stay plain; 0.000012 becomes 1.2e-05, while 0.0001 stays plain there.
    const std::vector<std::pair<yaml::Value, std::string>> printed = {
        {yaml::Value(2.0), "2"},
        {yaml::Value(1e21), "1e+21"},
        {yaml::Value(-0.5), "-0.5"},
        {yaml::Value(1234567.0), "1.234567e+06"},
        {yaml::Value(0.000012), "1.2e-05"},
        {yaml::Value(-3), "-3"},
        {yaml::Value(INFINITY), "+Inf"},
        {yaml::Value(true), "true"},
        {yaml::Value("x y"), "x y"},
    };
    for (const auto& [v, want] : printed) EXPECT_EQ(overridePrinted(v), want);
    EXPECT_EQ(overrideYAML(yaml::Value(-INFINITY)), "-.inf");
    // Shows several rules at once. Nested items are indented by two spaces, True is written as
    // true, the text '2' keeps quotes so that it does not turn into a number, and there is no line
    // break at the end, which would otherwise land in the middle of an interpolated string.
    EXPECT_EQ(overrideYAML(parseYAML("{a: [1, '2'], b: True}")), "a:\n  - 1\n  - \"2\"\nb: true");
    // The empty text needs its quotes, because an empty plain scalar reads as null in YAML.
    EXPECT_EQ(overrideYAML(yaml::Value("")), "\"\"");
    // Texts that would read back as another kind are quoted.
    for (const char* text : {"true", "null", "1.5", "0x10", "~"}) {
        // Writes the text as the only item of a list and reads the result back. If the writer left
        // out the quotes, true would come back as a boolean, 1.5 and 0x10 as numbers, and null and
        // ~ as null.
        auto back = yaml::Parse(overrideYAML(yaml::Value(yaml::Sequence{yaml::Value(text)})));
        ASSERT_TRUE(back.Ok());
        // Compares with a text value, so a kind changed on the way counts as a failure even where
        // the characters look the same.
        EXPECT_EQ(back->AsSequence().at(0), yaml::Value(text)) << text;
    }
}

// 18446744073709551615 is the largest unsigned 64-bit integer, about twice the largest signed one,
// 9223372036854775807. It must still be reported as an integer and printed digit by digit, not
// turned into a float or wrapped to -1.
TEST(OverrideExprValues, UnsignedIntegersAreIntegers) {
    EXPECT_EQ(run("{u: 18446744073709551615}", ".u | type"), "- \"!!int\"\n");
    // The result is a text made only of digits, so the emitter puts quotes around it. Without them
    // the expected string would describe a number.
    EXPECT_EQ(run("{u: 18446744073709551615}", ".u | tostring"), "- \"18446744073709551615\"\n");
    EXPECT_EQ(run("{u: 18446744073709551615}", ".u == .u"), "- true\n");
    // `|` binds more loosely than `+`, so this asks for the type of the sum. The value of the sum
    // is deliberately not compared: the Operators table shows 9007199254740993 + 0 giving
    // 9007199254740992, so addition does not keep every digit of a large integer.
    EXPECT_EQ(run("{u: 18446744073709551615}", ".u + 0 | type"), "- \"!!int\"\n");
}

// Builds long programs out of one repeated statement. Zero or fewer times gives an empty text.
// Pieces that end in `| ` leave the program open, which is why such cases close with a last
// statement like `.b = 1`.
std::string repeat(const std::string& text, int times) {
    std::string s;
    for (int i = 0; i < times; i++) s += text;
    return s;
}

// Hostile expressions stop at a bound with a clear error instead of exhausting time or memory.
TEST(OverrideExprLimits, EvaluationIsBounded) {
    // With a list counted as itself plus its items, `[1, 1]` has 3 nodes and each `[.a, .a]` turns
    // n into 2n + 1. After 13 rounds .a has 32767 nodes, which fits, but a second reference in .b
    // takes the mapping past 65536. In the text cases, ten bytes times 10,000,000 is 100,000,000
    // bytes, over the 67,108,864 allowed; sums of 10, 20 and 40 million bytes pass that bound at
    // .c.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Doubling a value by sharing: cheap to build, but a walk over it would never end.
        {".a = [1, 1] | " + repeat(".a = [.a, .a] | ", 40) + ".b = 1", "value has more than 65536 nodes"},
        {".a = [] | " + repeat(".a = [.a] | ", 300) + ".b = 1", "value nests deeper than 256 levels"},
        {".a = \"0123456789\" * 10000000", "evaluation exceeded its budget of 67108864 bytes"},
        {".a = \"x\" * 10000000 | .b = .a + .a | .c = .b + .b | .d = .c + .c | .e = .d + .d",
         "evaluation exceeded its budget of 67108864 bytes"},
        // Values within their bound can still add up to a proxy mapping past it.
        {".a = [1, 1] | " + repeat(".a = [.a, .a] | ", 13) + ".b = .a", "value has more than 65536 nodes"},
        {".l[100000000] = 1", "update .l[100000000]: value has more than 65536 nodes"},
        // Every call pays for its compile, also when a thread has the pattern at hand.
        {".l[999] = 1 | .l[] |= (\"ab\" | test(\"(a{1,30}){1,30}\"))",
         "update .l[]: evaluation exceeded its budget of 1000000 steps"},
        {".l[60000] = 1" + repeat(" | .l[] |= . + 1", 10),
         "update .l[]: evaluation exceeded its budget of 1000000 steps"},
    };
    // The list cases stay below the size bound so that steps run out first: `.l[60000]` makes
    // 60001 elements, and ten passes over them cost more than 1,000,000 steps. The pattern
    // `(a{1,30}){1,30}` expands to 30 times 30, or 900 atoms, under the limit of 1000 seen in the
    // Functions table, and is then run on 1000 elements.
    for (const auto& [text, want] : cases) {
        auto e = NewOverrideExpr(text);
        // These programs have to parse, or the test would be checking a parser limit instead of
        // evaluation. One has 300 statements in a row, more than the 128 levels of nesting
        // allowed, so a sequence of statements must not count as nesting.
        ASSERT_TRUE(e.Ok()) << e.Err().Message();
        // Each case starts from a small mapping of its own, so whatever grows past a bound was
        // built by the expression and not brought in by the input.
        yaml::Mapping m = parseYAML("{name: a}").AsMapping();
        Error err = e->Apply(m);
        // Prints only the first 60 characters, because a repeated program can be thousands of
        // characters long. ASSERT stops before the message of a missing error is read.
        ASSERT_TRUE(err) << text.substr(0, 60);
        // Looks for the expected text anywhere in the message, so context added in front does not
        // break a case. Where the "update .l[]: " part matters, the case spells it out.
        EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
    }
}

// Each `.l = .l + .l + [1]` turns a length n into 2n + 1, so ten rounds from the empty list give
// 1, 3, 7 and finally 1023. A thousand statements that each map over 1023 elements visit up to
// 1,023,000 of them, which is past 1,000,000 steps even at one step per element.
TEST(OverrideExprLimits, AStepBudgetStopsLongRuns) {
    // Each statement walks a 1000-element list; the budget of one mapping runs out long before
    // the program ends.
    auto e = NewOverrideExpr(".l = []" + repeat(" | .l = .l + .l + [1]", 10) +
                             repeat(" | .x = (.l | map(. + 1) | length)", 1000));
    ASSERT_TRUE(e.Ok()) << e.Err().Message();
    // Starts empty because the program makes the keys it reads: .l comes first, and .x is
    // overwritten by each later statement. The mapping therefore stays small, and it is the step
    // budget that ends the run and not the size check.
    yaml::Mapping m;
    Error err = e->Apply(m);
    ASSERT_TRUE(err);
    // The message stands alone, without "update .x: " in front. The right side of `=` is evaluated
    // before the path is changed, and a failure there is passed on as it is. The `|=` cases in
    // EvaluationIsBounded do have the prefix, because their right side runs while the path is
    // being updated.
    EXPECT_EQ(err.Message(), "evaluation exceeded its budget of 1000000 steps");

    // A budget shared by several runs ends them all.
    overrideBudget budget(1000, 1 << 20);
    // Builds a short list and doubles its items. The work is the same on each run, so the number
    // of runs that succeed depends only on the shared budget of 1000 steps.
    auto small = NewOverrideExpr(".l = [1, 2, 3] | .l |= map(. * 2)");
    ASSERT_TRUE(small.Ok());
    // Declared outside the loop because its final value is what gets checked. It counts the runs
    // that succeeded, as the failing one leaves the loop before the increment.
    int runs = 0;
    // The upper limit keeps the test finite if the budget were never used up. runs would then
    // reach 1000, and the last check would fail.
    for (; runs < 1000; runs++) {
        // A new mapping for each run leaves the budget as the only thing carried from one run to
        // the next, so the failure that ends the loop must come from steps added up over all of
        // them.
        yaml::Mapping one;
        if (small->Apply(one, budget)) break;
    }
    // At least six runs must fit, which allows up to 166 steps for each. The range is wide on
    // purpose: the exact cost of a node can change without breaking the test.
    EXPECT_GT(runs, 5);
    // Fails if the steps of earlier runs were not remembered, for example if Apply worked on a
    // copy of the budget it is given. One run is far too cheap to use up 1000 steps alone, so all
    // 1000 would then succeed.
    EXPECT_LT(runs, 1000);
}

}  // namespace
}  // namespace core::adapter::provider
