#pragma once

// The app's YAML: the one encoder of the documents it generates (block style, indentation 2, every
// text double-quoted), and a bounded reader for the documents it reads back itself (node profiles,
// the node template).

#include <QFuture>

#include <cstddef>
#include <string>
#include <string_view>

#include "app/common/json.h"

namespace app::profile {

using common::Json;

class Yaml {
  public:
    // The YAML text of a value made of mappings, lists, texts, numbers, booleans and null; ends
    // with one line feed. Throws FormatError for nesting deeper than kMaxJsonDepth.
    std::string encode(const Json& value) const;
};

// The top-level encoder; stateless.
const Yaml& yaml();

// `Yaml::encode` on a background worker.
std::string _encodeYaml(const Json& value);
QFuture<std::string> encodeYamlTask(Json value);

struct YamlLimits {
    // Longer documents are refused before parsing.
    std::size_t maxBytes = std::size_t{64} << 20;
    // Deepest nesting of sequences and mappings, aliases expanded.
    int maxDepth = 128;
};

// Parses the first document of `text` into its JSON form: plain scalars resolve to null, booleans
// and numbers as YAML 1.2's core schema has them, quoted scalars stay texts, aliases are copied.
// The same bounds as the core's reader apply: size, depth, and how much aliases may multiply the
// document. Empty text gives null. Throws FormatError ("yaml: line 3: ...").
Json parseYaml(std::string_view text, const YamlLimits& limits = {});

}  // namespace app::profile
