/*
 * Turns the text of a plain scalar into a typed node: kind, payload for booleans and numbers, and
 * the text itself, which is stored on every path. The tests run from cheap to costly: first
 * character, table of special words, integer parsers, real parser. A text that none of them takes
 * stays a string.
 */
#include <cmath>
#include <limits>

#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/yaml/node.h"

namespace core::yaml::detail {
namespace {

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool YamlStyleFloat(std::string_view s) {
    // Each part is consumed from the left, and only a match that ends at the last character
    // counts: "1.2.3" stops at its second dot and is refused.
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        return i > start;
    };
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    if (i < s.size() && s[i] == '.') {
        i++;
        if (!digits()) return false;
    } else {
        if (!digits()) return false;
        if (i < s.size() && s[i] == '.') {
            i++;
            // The result is ignored because "1." is a valid real once digits came before the dot.
            digits();
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
        if (!digits()) return false;
    }
    return i == s.size();
}

void SetFloat(Node& node, double f) {
    node.kind = Kind::kFloat;
    node.num.f = f;
}

}  // namespace

void ResolvePlain(Node& node, std::string text) {
    // Set first, so a number parser that fails needs no handling of its own.
    node.kind = Kind::kString;
    // A view into text, so text may be moved into the node only after the last use of in.
    const std::string_view in = text;
    // Most texts (names, addresses, rules) start with a letter that no special word or number does.
    if (!in.empty() && std::string_view("~nNtTfF.+-0123456789").find(in[0]) == std::string_view::npos) {
        node.text = std::move(text);
        return;
    }
    struct Word {
        std::string_view text;
        int what;  // 0 null, 1 true, 2 false, 3 nan, 4 +inf, 5 -inf
    };
    // Matching is exact: "tRue" has no row and stays a string. The empty row is why empty text
    // passes the test above.
    static constexpr Word kWords[] = {
        {"", 0},      {"~", 0},     {"null", 0},  {"Null", 0},  {"NULL", 0},  {"true", 1},
        {"True", 1},  {"TRUE", 1},  {"false", 2}, {"False", 2}, {"FALSE", 2}, {".nan", 3},
        {".NaN", 3},  {".NAN", 3},  {".inf", 4},  {".Inf", 4},  {".INF", 4},  {"+.inf", 4},
        {"+.Inf", 4}, {"+.INF", 4}, {"-.inf", 5}, {"-.Inf", 5}, {"-.INF", 5},
    };
    for (const Word& w : kWords) {
        if (w.text != in) continue;
        switch (w.what) {
            case 0:
                node.kind = Kind::kNull;
                break;
            case 1:
            case 2:
                node.kind = Kind::kBool;
                node.num.b = w.what == 1;
                break;
            case 3:
                SetFloat(node, std::numeric_limits<double>::quiet_NaN());
                break;
            case 4:
                SetFloat(node, std::numeric_limits<double>::infinity());
                break;
            case 5:
                SetFloat(node, -std::numeric_limits<double>::infinity());
                break;
        }
        node.text = std::move(text);
        return;
    }
    const char hint = in.empty() ? 0 : in[0];
    if (hint == '.') {
        if (auto f = gofmt::ParseFloat(in, 64); f.Ok()) SetFloat(node, *f);
    } else if (hint == '+' || hint == '-' || (hint >= '0' && hint <= '9')) {
        // "1_000" is parsed as "1000", while the node keeps the underscore in its text.
        std::string plain;
        plain.reserve(in.size());
        for (char c : in) {
            if (c != '_') plain.push_back(c);
        }
        // Only these characters make up an integer literal: addresses and versions skip the
        // integer parsers, whose failures each build an error.
        bool resolved = false;
        if (plain.find_first_not_of("0123456789abcdefABCDEFxXoO+-") == std::string::npos) {
            // Base 0 lets the prefix choose the base, so "0777" gives 511. Signed goes first; only
            // numbers beyond int64 need the unsigned parser.
            if (auto i = gofmt::ParseInt(plain, 0, 64); i.Ok()) {
                node.kind = Kind::kInt;
                node.num.i = *i;
                resolved = true;
            } else if (auto u = gofmt::ParseUint(plain, 0, 64); u.Ok()) {
                node.kind = Kind::kUint;
                node.num.u = *u;
                resolved = true;
            }
        }
        // "080" is no octal integer but has the shape of a real and becomes 80. "12:30" fails the
        // shape test; "1e400" passes it, fails to parse and stays a string.
        if (!resolved && YamlStyleFloat(plain)) {
            if (auto f = gofmt::ParseFloat(plain, 64); f.Ok()) SetFloat(node, *f);
        }
    }
    node.text = std::move(text);
}

}  // namespace core::yaml::detail
