#pragma once

// The pieces of the override expression language: tokens, the syntax tree, values, evaluation and
// the statements. Private to the package (and its tests).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/provider/override_expr.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/yaml/yaml.h"

namespace re2 {
class RE2;
}

namespace core::adapter::provider {

using yaml::Value;

// ---- tokens --------------------------------------------------------------------------------------

enum class overrideTokenKind : std::uint8_t {
    kEnd,
    kDot,
    kIdentifier,
    kString,
    kNumber,
    kLeftParen,
    kRightParen,
    kLeftBracket,
    kRightBracket,
    kLeftBrace,
    kRightBrace,
    kComma,
    kSemicolon,
    kColon,
    kPipe,
    kAssign,
    kUpdateAssign,
    kAddAssign,
    kSubtractAssign,
    kMultiplyAssign,
    kPlus,
    kMinus,
    kStar,
    kSlash,
    kPercent,
    kAlternative,
    kEqual,
    kNotEqual,
    kLess,
    kLessEqual,
    kGreater,
    kGreaterEqual,
};

inline bool isOverrideAssignOperator(overrideTokenKind k) {
    return k >= overrideTokenKind::kAssign && k <= overrideTokenKind::kMultiplyAssign;
}

struct overrideToken {
    overrideTokenKind kind = overrideTokenKind::kEnd;
    std::string text;
    std::size_t pos = 0;  // 0-based byte offset of the token's first character
};

Result<std::vector<overrideToken>> lexOverrideExpr(std::string_view text);

// ---- paths ---------------------------------------------------------------------------------------

enum class overridePathSegmentKind : std::uint8_t { kField = 0, kIndex = 1, kIterate = 2 };

struct overridePathSegment {
    overridePathSegmentKind kind = overridePathSegmentKind::kField;
    std::string key;
    std::int64_t index = 0;
};

struct overridePath {
    std::vector<overridePathSegment> segments;
    // ".a.b[0][]"; the empty path is ".".
    std::string String() const;
};

// ---- values --------------------------------------------------------------------------------------

// One value, or std::nullopt for the no-result marker overrideNoMatch.
using overrideSingle = std::optional<Value>;
using overrideStream = std::vector<Value>;

enum class overrideKind : std::uint8_t { kNull, kBool, kInt, kFloat, kString, kSeq, kMap, kOpaque };

// A mapping counts as a mapping only when every key is a text; other mappings are opaque.
overrideKind overrideKindOf(const Value& v);
inline bool isOverrideMap(const Value& v) { return overrideKindOf(v) == overrideKind::kMap; }
// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map"; "!!opaque" for other values.
std::string_view overrideType(const Value& v);
// The same, with "!!nomatch" for the no-result marker.
std::string_view overrideType(const overrideSingle& v);
inline Value cloneOverrideValue(const Value& v) { return v; }  // values are immutable and shared
bool overrideTruthy(const Value& v);

struct overrideNumberReading {
    double value = 0;
    bool isInt = false;
    bool ok = false;
};
overrideNumberReading overrideNumber(const Value& v);
inline bool isOverrideNumber(const Value& v) { return v.IsInt() || v.IsUint() || v.IsFloat(); }
inline bool isOverrideScalar(const Value& v) {
    auto k = overrideKindOf(v);
    return k != overrideKind::kSeq && k != overrideKind::kMap && k != overrideKind::kOpaque;
}

// Steps a walk over every node of v costs.
inline std::int64_t overrideNodeSteps(const Value& v) {
    return static_cast<std::int64_t>(v.Nodes() < kOverrideMaxValueNodes ? v.Nodes() : kOverrideMaxValueNodes);
}

// Steps a YAML form of v costs: the writer spends far more per node than evaluation does.
inline std::int64_t overrideYAMLSteps(const Value& v) { return 32 * overrideNodeSteps(v); }

// Printed form: texts as they are, "true"/"false", numbers in Go's shortest form. Not for null.
std::string overridePrinted(const Value& v);
// YAML form: one block-style document without its final line break.
std::string overrideYAML(const Value& v);

// Ordered mapping keys, ascending byte-wise.
std::vector<const yaml::Mapping::Entry*> sortedOverrideEntries(const yaml::Mapping& m);

bool overrideEqual(const Value& a, const Value& b, overrideBudget& budget);
bool overrideYQEqual(const overrideSingle& a, const overrideSingle& b);
bool overrideContains(const Value& container, const Value& wanted, overrideBudget& budget);
Result<int> compareOverrideValues(const Value& a, const Value& b);
// a may be null (absent).
Result<Value> mergeOverrideMaps(const Value* a, const Value& b, overrideBudget& budget);
Result<Value> evaluateOverrideBinary(std::string_view op, const Value& l, const Value& r,
                                     overrideBudget& budget);
Result<Value> evaluateOverrideNumbers(std::string_view op, const Value& l, const Value& r);

// Collections and texts built by evaluation go through these, which charge the budget and refuse
// values past the size bounds.
Result<Value> newOverrideArray(yaml::Sequence seq, overrideBudget& budget);
Result<Value> newOverrideMap(yaml::Mapping map, overrideBudget& budget);
Result<Value> newOverrideString(std::string s, overrideBudget& budget);

// The pieces of s between the occurrences of sep, empty pieces included; an empty sep splits s into
// its UTF-8 characters (an invalid byte is a piece of its own).
// Length of the UTF-8 sequence at s[i]; 1 for a byte that starts no valid one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);
Result<yaml::Sequence> splitOverrideString(const std::string& s, const std::string& sep,
                                           overrideBudget& budget);

// ---- expressions ---------------------------------------------------------------------------------

class overrideStreamValueExpr;
class overrideBatchStreamValueExpr;

class overrideValueExpr {
  public:
    virtual ~overrideValueExpr() = default;
    // One value, or the no-result marker.
    virtual Error eval(const Value& input, overrideSingle& out, overrideBudget& budget) const = 0;
    virtual const overrideStreamValueExpr* asStream() const { return nullptr; }
    // Height of the tree below and with this node, bounded by the parser.
    int height = 1;
    // Set by the parser: the node never reads its input (its value is the same for every input),
    // and it never yields more than one value.
    bool constant = false;
    bool singleValued = true;
};
using overrideExprPtr = std::unique_ptr<const overrideValueExpr>;

class overrideStreamValueExpr : public overrideValueExpr {
  public:
    // Appends the node's stream to out.
    virtual Error evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const = 0;
    virtual const overrideBatchStreamValueExpr* asBatch() const { return nullptr; }
    Error eval(const Value& input, overrideSingle& out, overrideBudget& budget) const final;
    // The one value or none of a node that is singleValued, without forming a stream.
    virtual Error evalOne(const Value& input, overrideSingle& out, overrideBudget& budget) const;
    const overrideStreamValueExpr* asStream() const final { return this; }
};

class overrideBatchStreamValueExpr : public overrideStreamValueExpr {
  public:
    virtual Error evalAllInputs(const overrideStream& inputs, overrideStream& out,
                                overrideBudget& budget) const = 0;
    const overrideBatchStreamValueExpr* asBatch() const final { return this; }
};

Error evalOverrideStream(const overrideValueExpr& e, const Value& input, overrideStream& out,
                         overrideBudget& budget);
Error evalOverrideSingle(const overrideValueExpr& e, const Value& input, overrideSingle& out,
                         overrideBudget& budget);
Error evalOverrideStreamInputs(const overrideValueExpr& e, const overrideStream& inputs, overrideStream& out,
                               overrideBudget& budget);
Error lookupOverridePathStream(const Value& v, const overridePathSegment* seg, const overridePathSegment* end,
                               overrideStream& out, overrideBudget& budget);

class overridePipelineExpr final : public overrideStreamValueExpr {
  public:
    std::vector<overrideExprPtr> stages;
    Error evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const override;
    Error evalOne(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

class overrideUnionExpr final : public overrideBatchStreamValueExpr {
  public:
    std::vector<overrideExprPtr> values;
    Error evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const override;
    Error evalAllInputs(const overrideStream& inputs, overrideStream& out,
                        overrideBudget& budget) const override;
};

class overrideLiteralExpr final : public overrideValueExpr {
  public:
    Value value;
    Error eval(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

struct overrideStringPart {
    std::string literal;
    overrideExprPtr expression;  // null for a literal part
};

class overrideStringExpr final : public overrideValueExpr {
  public:
    std::vector<overrideStringPart> parts;
    Error eval(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

class overridePathExpr final : public overrideStreamValueExpr {
  public:
    overridePath path;
    Error evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const override;
    Error evalOne(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

class overrideArrayExpr final : public overrideValueExpr {
  public:
    std::vector<overrideExprPtr> values;
    Error eval(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

struct overrideMapEntry {
    std::string key;
    overrideExprPtr value;
};

class overrideMapExpr final : public overrideValueExpr {
  public:
    std::vector<overrideMapEntry> entries;
    Error eval(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

class overrideValueUpdateExpr final : public overrideValueExpr {
  public:
    overridePath path;
    overrideTokenKind op = overrideTokenKind::kAssign;
    overrideExprPtr value;
    Error eval(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

class overrideBinaryExpr final : public overrideStreamValueExpr {
  public:
    std::string op;
    overrideExprPtr left, right;
    Error evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const override;
    Error evalOne(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

// The 22 plain functions, in name order.
enum class overrideFunction : std::uint8_t {
    kAll,
    kAny,
    kContains,
    kDowncase,
    kFlatten,
    kHas,
    kJoin,
    kKeys,
    kLength,
    kNot,
    kReverse,
    kSelect,
    kSort,
    kSplit,
    kSub,
    kTest,
    kTonumber,
    kTostring,
    kTrim,
    kType,
    kUnique,
    kUpcase,
};
std::optional<overrideFunction> lookupOverrideFunction(std::string_view name);

class overrideFunctionExpr final : public overrideValueExpr {
  public:
    std::string name;
    std::vector<overrideExprPtr> args;
    overrideFunction fn = overrideFunction::kAll;
    Error eval(const Value& input, overrideSingle& out, overrideBudget& budget) const override;
};

enum class overrideStreamFunction : std::uint8_t {
    kAllC,
    kAnyC,
    kFilter,
    kFromEntries,
    kMap,
    kMapValues,
    kToEntries,
    kWithEntries,
};
std::optional<overrideStreamFunction> lookupOverrideStreamFunction(std::string_view name);

class overrideStreamFunctionExpr final : public overrideStreamValueExpr {
  public:
    std::string name;
    std::vector<overrideExprPtr> args;
    overrideStreamFunction fn = overrideStreamFunction::kMap;
    Error evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const override;
};

// Plain function of one value with its evaluated arguments (used by overrideFunctionExpr).
Error callOverrideFunction(const overrideFunctionExpr& f, const Value& input,
                           const std::vector<overrideSingle>& args, overrideSingle& out,
                           overrideBudget& budget);

// Patterns of test and sub: compiled with bounds on length, repetition and memory (errors read
// "invalid regular expression: ..."), and charged to the budget on every call.
Result<std::shared_ptr<const re2::RE2>> compileOverrideRegexp(const std::string& pattern,
                                                              overrideBudget& budget);
Result<bool> overrideRegexpTest(const re2::RE2& re, const std::string& text, overrideBudget& budget);
// text with every match replaced by the template, whose $1, ${1}, $name, ${name} and $$ refer to the
// match.
Result<Value> overrideRegexpSub(const std::string& text, const re2::RE2& re, const std::string& tmpl,
                                overrideBudget& budget);

Error evalOverrideExpressionList(const std::vector<overrideExprPtr>& args, const Value& input,
                                 overrideStream& out, overrideBudget& budget);
Result<overrideStream> overrideCollectionValues(const Value& v);
// nullopt for null.
Result<std::optional<yaml::Sequence>> toOverrideEntries(const Value& v);
Result<Value> fromOverrideEntries(const Value& v, overrideBudget& budget);

// ---- paths and statements ------------------------------------------------------------------------

// What an assignment or a value update does at each location it selects: "=" stores the value,
// "|=" evaluates it against the location, "+=", "-=" and "*=" apply their operator.
class overrideUpdatePlan {
  public:
    // Evaluates the single value of "=", "+=", "-=" and "*=" against root, once; when it gives no
    // result, Skip() is true and nothing is to change.
    Error Prepare(const Value& root, const overrideValueExpr& value, overrideTokenKind op,
                  overrideBudget& budget);
    bool Skip() const { return skip_; }
    // The new value at a location from its current one.
    Result<Value> operator()(const Value& current, overrideBudget& budget) const;

  private:
    const overrideValueExpr* value_ = nullptr;
    overrideTokenKind op_ = overrideTokenKind::kAssign;
    overrideSingle right_;
    bool skip_ = false;
};

Result<Value> updateOverridePath(const Value& v, const overridePathSegment* seg,
                                 const overridePathSegment* end, const overrideUpdatePlan& plan,
                                 overrideBudget& budget);
Result<Value> deleteOverridePaths(const Value& v, const std::vector<const overridePath*>& paths,
                                  std::size_t depth, overrideBudget& budget);
void replaceOverrideMapping(yaml::Mapping& mapping, const Value& newMapping);

struct overrideTargetSelection {
    Value value;
    std::vector<overridePathSegment> path;  // field and index segments only
};

struct overrideTargetStage {
    std::optional<overridePath> path;
    overrideExprPtr condition;
};

class overrideAssignmentTarget {
  public:
    std::vector<overrideTargetStage> stages;
    Result<std::vector<overrideTargetSelection>> resolve(const Value& root, overrideBudget& budget) const;
};

Error expandOverrideTargetPath(const Value& v, std::vector<overridePathSegment>& pathSoFar,
                               const overridePathSegment* seg, const overridePathSegment* end,
                               std::vector<overrideTargetSelection>& out, overrideBudget& budget);

class overrideStatement {
  public:
    virtual ~overrideStatement() = default;
    virtual Error apply(yaml::Mapping& mapping, overrideBudget& budget) const = 0;
};

class overrideAssignStatement final : public overrideStatement {
  public:
    overridePath path;
    std::optional<overrideAssignmentTarget> target;
    overrideTokenKind op = overrideTokenKind::kAssign;
    overrideExprPtr value;
    Error apply(yaml::Mapping& mapping, overrideBudget& budget) const override;
};

class overrideDeleteStatement final : public overrideStatement {
  public:
    std::vector<overridePath> paths;
    Error apply(yaml::Mapping& mapping, overrideBudget& budget) const override;
};

class overrideFilterStatement final : public overrideStatement {
  public:
    overrideExprPtr expression;
    Error apply(yaml::Mapping& mapping, overrideBudget& budget) const override;
};

// ---- parser --------------------------------------------------------------------------------------

class overrideExprParser {
  public:
    // depth: nesting already spent by an enclosing text (an interpolation's string).
    explicit overrideExprParser(std::vector<overrideToken> tokens, int depth = 0)
        : tokens_(std::move(tokens)), depth_(depth) {}

    Result<std::vector<std::unique_ptr<const overrideStatement>>> parse();
    // One union expression (pipes allowed) that must take every token.
    Result<overrideExprPtr> parseWhole();

  private:
    friend class overrideDepthGuard;
    const overrideToken& cur() const { return tokens_[pos_]; }
    const overrideToken& take();
    bool at(overrideTokenKind k) const { return cur().kind == k; }
    bool atIdentifier(std::string_view text) const {
        return cur().kind == overrideTokenKind::kIdentifier && cur().text == text;
    }
    Error errorAt(const overrideToken& t, std::string_view message) const;
    Error expect(overrideTokenKind k, std::string_view message);

    Result<std::unique_ptr<const overrideStatement>> parseStatement();
    bool startsAssignment();
    Result<overrideAssignmentTarget> parseAssignmentTarget();
    Result<overridePath> parsePath();
    Result<overrideExprPtr> parseUnion(bool pipes);
    Result<overrideExprPtr> parseValue(bool pipes);
    Result<overrideExprPtr> parseStage(bool pipes);
    // Binary levels, loosest first: or, and, alternative, comparison, additive, multiplicative.
    static constexpr int kBinaryLevels = 6;
    std::string_view binaryOperator(int level) const;
    Result<overrideExprPtr> parseBinary(int level);
    Result<overrideExprPtr> parseUnary();
    Result<overrideExprPtr> parsePrimary();
    Result<overrideExprPtr> parseNumber(const overrideToken& t, const std::string& text);
    Result<overrideExprPtr> parseString(const overrideToken& t);
    Result<overrideExprPtr> binary(std::string op, overrideExprPtr left, overrideExprPtr right,
                                   const overrideToken& at);
    Error checkHeight(const overrideValueExpr& e, const overrideToken& at) const;

    std::vector<overrideToken> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Lexes text and parses one union expression that takes all of it (interpolations).
Result<overrideExprPtr> parseOverrideValueExpr(std::string_view text, int depth = 0);
// Decodes the escapes of a string's raw text; columnBase is the 1-based column of its first byte.
Result<std::string> decodeOverrideString(std::string_view raw, std::size_t columnBase);

}  // namespace core::adapter::provider
