#pragma once

// The override expression language of proxy providers: small programs such as
// `.udp = true | .name |= "hk-" + . | del(.plugin)` that edit each proxy mapping a provider loads.
// An expression is parsed once, when the provider's options are decoded, and its tree is then run
// on every mapping of every load.
//
// Expressions come from downloaded and user-written profiles, so parsing and evaluation are
// bounded: the text's length, the nesting of the tree, the steps and bytes one evaluation may
// spend, and the size of the values it builds. Going past a bound is an error like any other.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::adapter::provider {

// Longest expression text accepted.
inline constexpr std::size_t kOverrideMaxTextBytes = 64 * 1024;
// Deepest nesting of the parser and of the tree it builds (brackets, calls, operator chains,
// interpolations), and the most segments one path may have.
inline constexpr int kOverrideMaxNesting = 128;
inline constexpr std::size_t kOverrideMaxPathSegments = 128;
// Largest value an evaluation may build, and largest proxy mapping it may leave: nesting of
// collections, and nodes with shared parts counted each time they appear (what a later walk over
// the value visits).
inline constexpr int kOverrideMaxValueDepth = 256;
inline constexpr std::uint64_t kOverrideMaxValueNodes = std::uint64_t{1} << 16;

// What evaluations may spend: steps (one per node evaluated, element visited or comparison made)
// and bytes of texts and collections built. One budget serves one run of the statements on one
// mapping, or is shared by every mapping of a provider's payload so that a hostile expression costs
// a bounded amount per load and not per proxy.
class overrideBudget {
  public:
    static constexpr std::int64_t kMappingSteps = 1'000'000;
    static constexpr std::int64_t kMappingBytes = std::int64_t{64} << 20;
    static constexpr std::int64_t kPayloadSteps = 50'000'000;
    static constexpr std::int64_t kPayloadBytes = std::int64_t{512} << 20;

    overrideBudget(std::int64_t steps, std::int64_t bytes)
        : steps_(steps), bytes_(bytes), stepsLeft_(steps), bytesLeft_(bytes) {}
    static overrideBudget ForMapping() { return overrideBudget(kMappingSteps, kMappingBytes); }
    static overrideBudget ForPayload() { return overrideBudget(kPayloadSteps, kPayloadBytes); }

    // Spends steps and bytes; an error once either runs out (and every time after that).
    Error Take(std::int64_t steps, std::int64_t bytes = 0) {
        stepsLeft_ -= steps;
        bytesLeft_ -= bytes;
        if (stepsLeft_ >= 0 && bytesLeft_ >= 0) [[likely]]
            return Error();
        return Exhausted();
    }
    // The same for code that cannot return an error at once: false when the budget has run out,
    // and the next Take reports it.
    bool Spend(std::int64_t steps) {
        stepsLeft_ -= steps;
        return stepsLeft_ >= 0;
    }

  private:
    Error Exhausted() const;
    std::int64_t steps_, bytes_;
    std::int64_t stepsLeft_, bytesLeft_;
};

class overrideStatement;

class OverrideExpr {
  public:
    OverrideExpr() = default;

    // Parses text (NewOverrideExpr) into this expression; on failure the expression is unchanged.
    Error UnmarshalText(const std::string& text);
    std::string MarshalText() const { return source_; }
    const std::string& String() const { return source_; }

    // Runs the statements in order on the mapping, in place, and returns the first error; the
    // changes made before it stay.
    Error Apply(yaml::Mapping& mapping) const;
    Error Apply(yaml::Mapping& mapping, overrideBudget& budget) const;

    const std::string& source() const { return source_; }
    const std::vector<std::unique_ptr<const overrideStatement>>& statements() const;

  private:
    friend Result<OverrideExpr> NewOverrideExpr(std::string_view text);
    std::string source_;
    // Immutable once parsed; copies of the expression share it.
    std::shared_ptr<const std::vector<std::unique_ptr<const overrideStatement>>> statements_;
};

// Lexes and parses an expression. Errors carry the 1-based byte column ("column 7: ...") except
// those of the lexer and "expression is empty".
Result<OverrideExpr> NewOverrideExpr(std::string_view text);

}  // namespace core::adapter::provider
