// Expressions that mean the same in jq give the same results as Debian's jq on the same input.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/provider/override_expr.h"
#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/yaml/yaml.h"
#include "tests/support/peer.h"

namespace core::adapter::provider {
namespace {

using nlohmann::json;

// One comparison. The same expr text goes to jq and to the parser here, so it has to be valid in
// both languages. The flag picks the route in ours(): a program goes through NewOverrideExpr and
// Apply, a value expression through parseOverrideValueExpr and evalOverrideStream.
struct JqCase {
    const char* input;  // JSON
    const char* expr;
    bool program = false;  // statements on the mapping rather than one value expression
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JqCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const JqCase& c, std::ostream* os) { *os << c.expr; }

// Values compared as JSON: numbers by value (jq prints 2.0 as 2), objects without key order.
json asJson(const yaml::Value& v) { return json::parse(yaml::ToJson(v).dump()); }

// A failure sets *error and gives an empty vector. An empty vector with *error untouched means
// that the expression yielded no values, as select does when its condition is false, so the caller
// has to look at the error before it compares sizes.
std::vector<json> ours(const JqCase& c, std::string* error) {
    // ordered_json keeps the keys in the order of the text, where json would sort them. That order
    // can show in positional results such as the array from to_entries.
    auto input = yaml::FromJson(nlohmann::ordered_json::parse(c.input));
    if (!input) {
        *error = input.Err().Message();
        return {};
    }
    overrideBudget budget = overrideBudget::ForMapping();
    if (c.program) {
        auto e = NewOverrideExpr(c.expr);
        if (!e) {
            *error = e.Err().Message();
            return {};
        }
        yaml::Mapping m = input->AsMapping();
        if (Error err = e->Apply(m, budget)) {
            *error = err.Message();
            return {};
        }
        // A program has exactly one result: the mapping as it stands after its statements have
        // run.
        return {asJson(yaml::Value(m))};
    }
    auto e = parseOverrideValueExpr(c.expr);
    if (!e) {
        *error = e.Err().Message();
        return {};
    }
    overrideStream out;
    if (Error err = evalOverrideStream(**e, *input, out, budget)) {
        *error = err.Message();
        return {};
    }
    std::vector<json> values;
    for (const yaml::Value& v : out) values.push_back(asJson(v));
    return values;
}

class OverrideExprJq : public ::testing::TestWithParam<JqCase> {
  protected:
    // Each INSTANTIATE_TEST_SUITE_P below makes a suite of its own, so this pair runs once for
    // Values and once for Programs. The path is looked up once per suite instead of once per case.
    static void SetUpTestSuite() { jq_ = new std::string(tests::support::FindProgram("jq")); }
    static void TearDownTestSuite() { delete jq_; }
    static std::string* jq_;
};
std::string* OverrideExprJq::jq_ = nullptr;

TEST_P(OverrideExprJq, AgreesWithJq) {
    if (jq_->empty()) GTEST_SKIP() << "jq is not installed (scripts/setup-deps installs it)";
    const JqCase& c = GetParam();
    tests::support::TempDir dir;
    const std::string inputPath = (dir.Path() / "input.json").string();
    const std::string outputPath = (dir.Path() / "output.txt").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before jq opens it.
    std::ofstream(inputPath) << c.input;
    // The -c option prints each result on one line, which the getline loop below relies on. In the
    // default layout an object spans several lines and parsing its first line alone would throw.
    ASSERT_EQ(tests::support::Run({*jq_, "-c", c.expr, inputPath}, outputPath), 0) << c.expr;
    std::ifstream output(outputPath);
    std::vector<json> theirs;
    for (std::string line; std::getline(output, line);) theirs.push_back(json::parse(line));

    std::string error;
    const std::vector<json> mine = ours(c, &error);
    // Checked before the sizes: a failed evaluation also returns no values and would otherwise
    // pass for an expression whose result is empty.
    ASSERT_TRUE(error.empty()) << c.expr << ": " << error;
    // This has to be an ASSERT, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(mine.size(), theirs.size()) << c.expr;
    for (std::size_t i = 0; i < mine.size(); i++) {
        EXPECT_EQ(mine[i], theirs[i])
            << c.expr << " result " << i << ": ours " << mine[i].dump() << ", jq " << theirs[i].dump();
    }
}

// The cases depend on these values: udp is false so that the alternative operator has something to
// replace, l is unsorted, alpn has two elements so that index 5 lies past the end, and there is no
// key named missing.
constexpr const char* kProxy =
    R"({"name": "hk-1", "type": "ss", "server": "s.example", "port": 8388, "udp": false, "plugin": "obfs",
        "alpn": ["h2", "http/1.1"], "opts": {"host": "a.example", "mode": "tls"}, "n": 3, "l": [3, 1, 2]})";

// Single value expressions, some of which give several results or none. For example, .alpn[-1]
// gives "http/1.1", .udp // "d" gives "d" because false counts as absent, and the select on
// "vmess" gives an empty list on both sides.
INSTANTIATE_TEST_SUITE_P(
    Values, OverrideExprJq,
    ::testing::Values(
        JqCase{kProxy, ".name"}, JqCase{kProxy, ".opts.mode"}, JqCase{kProxy, ".missing"},
        JqCase{kProxy, ".opts.missing.deeper"}, JqCase{kProxy, ".alpn[]"}, JqCase{kProxy, ".alpn[1]"},
        JqCase{kProxy, ".alpn[-1]"}, JqCase{kProxy, ".alpn[5]"}, JqCase{kProxy, ".opts[]"},
        JqCase{kProxy, ".[\"server\"]"}, JqCase{kProxy, ".opts | .host"}, JqCase{kProxy, ".name, .port"},
        JqCase{kProxy, ".port + 1"}, JqCase{kProxy, ".port - 88"}, JqCase{kProxy, ".port * 2"},
        JqCase{kProxy, ".port / 2"}, JqCase{kProxy, "7 / 2"}, JqCase{kProxy, ".port % 1000"},
        JqCase{kProxy, "-7 % 2"}, JqCase{kProxy, "1.5 + 2"}, JqCase{kProxy, ".missing + 1"},
        JqCase{kProxy, "null + .name"}, JqCase{kProxy, ".name + \"-x\""}, JqCase{kProxy, ".alpn + [\"h3\"]"},
        JqCase{kProxy, ".alpn - [\"h2\"]"}, JqCase{kProxy, ".opts + {\"mode\": \"ws\"}"},
        JqCase{kProxy, "{\"a\": {\"b\": 1}} * {\"a\": {\"c\": 2}}"},
        JqCase{kProxy, ".opts * {\"x\": {\"y\": 1}}"}, JqCase{kProxy, "\"a,b,,c\" / \",\""},
        JqCase{kProxy, ".port == 8388"}, JqCase{kProxy, ".port != 1"}, JqCase{kProxy, ".name == \"hk-1\""},
        JqCase{kProxy, "null == null"}, JqCase{kProxy, ".port < 9000"}, JqCase{kProxy, ".port >= 8388.0"},
        JqCase{kProxy, "\"abc\" < \"abd\""}, JqCase{kProxy, ".missing // \"d\""},
        JqCase{kProxy, ".udp // \"d\""}, JqCase{kProxy, ".port // \"d\""}, JqCase{kProxy, ".udp and true"},
        JqCase{kProxy, ".udp or true"}, JqCase{kProxy, "(.port > 1) and (.n < 5)"},
        JqCase{kProxy, "[.l[] | . * 2]"}, JqCase{kProxy, "[.alpn[], .name]"},
        JqCase{kProxy, "{\"x\": .n, \"y\": .name}"}, JqCase{kProxy, "{}"}, JqCase{kProxy, "[]"},
        JqCase{kProxy, "\"\\(.name):\\(.port)\""}, JqCase{kProxy, "\"n=\\(.n)\""},
        JqCase{kProxy, ".l | map(. + 1)"}, JqCase{kProxy, ".l | map(select(. > 1))"},
        JqCase{kProxy, ".l | length"}, JqCase{kProxy, ".name | length"}, JqCase{kProxy, ".opts | length"},
        JqCase{kProxy, "null | length"}, JqCase{kProxy, "keys"}, JqCase{kProxy, ".l | keys"},
        JqCase{kProxy, "has(\"udp\")"}, JqCase{kProxy, "has(\"nope\")"}, JqCase{kProxy, ".l | has(2)"},
        JqCase{kProxy, ".l | has(3)"}, JqCase{kProxy, ".opts | to_entries"},
        JqCase{kProxy, ".opts | to_entries | from_entries"},
        JqCase{kProxy, ".opts | with_entries(.value |= . + \"!\")"},
        JqCase{kProxy, ".opts | map_values(. + \"?\")"},
        JqCase{kProxy, "[{\"key\": \"a\", \"value\": 1}, {\"key\": \"a\", \"value\": 2}] | from_entries"},
        JqCase{kProxy, "select(.type == \"ss\") | .name"},
        JqCase{kProxy, "select(.type == \"vmess\") | .name"}, JqCase{kProxy, ".name | test(\"^hk\")"},
        JqCase{kProxy, ".name | test(\"^jp\")"}, JqCase{kProxy, ".server | sub(\"\\\\.example$\"; \".net\")"},
        JqCase{kProxy, ".name | split(\"-\")"}, JqCase{kProxy, ".alpn | join(\", \")"},
        JqCase{kProxy, ".l | sort"}, JqCase{kProxy, ".l | reverse"}, JqCase{kProxy, "[1, 1, 2, 3] | unique"},
        JqCase{kProxy, "[\"b\", \"a\", \"b\"] | sort"}, JqCase{kProxy, "[1, [2, [3]]] | flatten"},
        JqCase{kProxy, "[1, [2, [3]]] | flatten(1)"}, JqCase{kProxy, "\"12\" | tonumber"},
        JqCase{kProxy, "\"1.5\" | tonumber"}, JqCase{kProxy, ".port | tostring"},
        JqCase{kProxy, ".name | tostring"}, JqCase{kProxy, ".alpn | contains([\"h2\"])"},
        JqCase{kProxy, ".name | contains(\"k-\")"}, JqCase{kProxy, ".opts | contains({\"mode\": \"tls\"})"},
        JqCase{kProxy, "[true, false] | all"}, JqCase{kProxy, "[true, false] | any"},
        JqCase{kProxy, "[] | all"}, JqCase{kProxy, ".udp | not"}, JqCase{kProxy, ".name = \"x\" | .name"},
        JqCase{kProxy, ".opts.host |= . + \"/p\" | .opts"}, JqCase{kProxy, ".n += 1 | .n"},
        JqCase{kProxy, ".l[] |= . * 10 | .l"}, JqCase{kProxy, "(1, 2) | . * 3"},
        JqCase{kProxy, "[.l[] | select(. != 1)] | length"}));

// Each case needs the trailing true, or it would be read as a value expression. The key ws-opts is
// quoted because jq reads the bare form as a subtraction. As a worked case, .port += 1 followed by
// .port *= 2 turns 8388 into 8389 and then 16778, which shows that statements see the effect of
// earlier ones.
INSTANTIATE_TEST_SUITE_P(
    Programs, OverrideExprJq,
    ::testing::Values(JqCase{kProxy, ".udp = true | .name |= . + \"-x\" | del(.plugin)", true},
                      JqCase{kProxy, ".\"ws-opts\".headers.Host = \"cdn.example\"", true},
                      JqCase{kProxy, ".extra[2] = \"x\"", true},
                      JqCase{kProxy, "del(.alpn[0], .alpn[1])", true}, JqCase{kProxy, "del(.l[])", true},
                      JqCase{kProxy, "del(.opts.mode, .server)", true},
                      JqCase{kProxy, ".port += 1 | .port *= 2 | .n -= 1", true},
                      JqCase{kProxy, ". + {\"udp\": true, \"tfo\": true}", true},
                      JqCase{kProxy, ". * {\"opts\": {\"x\": 1}}", true},
                      JqCase{kProxy, ".name = \"\\(.server):\\(.port)\"", true},
                      JqCase{kProxy, ".l |= map(. + 1) | .alpn |= sort", true},
                      JqCase{kProxy, "(.l[] | select(. > 1)) |= . * 10", true},
                      JqCase{kProxy, "(.alpn[] | select(. == \"http/1.1\")) = \"h3\"", true},
                      JqCase{kProxy, ".opts |= with_entries(.value |= \"<\" + . + \">\")", true},
                      JqCase{kProxy, "to_entries | map(select(.key != \"plugin\")) | from_entries", true},
                      JqCase{kProxy, ".tags = [.type, .name] | .count = (.tags | length)", true}));

}  // namespace
}  // namespace core::adapter::provider
