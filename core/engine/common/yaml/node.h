#pragma once

// The node behind a Value. Private to the package.

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/common/yaml/yaml.h"

namespace core::yaml::detail {

struct Node {
    Kind kind = Kind::kNull;
    bool quoted = false;
    Mark mark;
    std::string text;
    std::string tag;
    union {
        bool b;
        std::int64_t i;
        std::uint64_t u;
        double f;
    } num{};
    Sequence seq;
    Mapping map;
    // Nodes of the subtree with every alias expanded (saturating), and the nesting depth of
    // collections in it; the parser bounds both.
    std::uint64_t expanded = 1;
    int depth = 0;
};

// Scalar resolution of an untagged plain scalar, as a Go-style decoder resolves it into a generic
// value. Fills kind, text and the payload.
void ResolvePlain(Node& node, std::string text);

// The canonical text of a real, as a Go-style encoder writes it ("1.5", "1e+06", ".inf").
std::string FloatText(double f);

// The readers Parse tries in turn, alone, for the tests: the scanner of the common shape of
// configuration documents (nullopt where it gives up), libyaml (an error where it refuses).
std::optional<Value> ParseCommonShape(std::string_view text, const ParseOptions& options);
Result<Value> ParseWithLibyaml(std::string_view text, const ParseOptions& options);

// Parse through yaml-cpp alone, without the libyaml fast path; what Parse falls back on, and what
// the tests hold the fast path to.
Result<Value> ParseWithYamlCpp(std::string_view text, const ParseOptions& options);

// Parse without reading a long document in pieces, what the tests hold the pieces to; the pieces
// alone (nullopt where the document is not of their shape or a piece is not read).
Result<Value> ParseWhole(std::string_view text, const ParseOptions& options);
std::optional<Value> ParseInPieces(std::string_view text, const ParseOptions& options);

}  // namespace core::yaml::detail
