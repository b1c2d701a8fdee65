#pragma once

// The node profile: proxy nodes pasted or scanned as share links, merged under unique names and
// rendered from the app's template into a profile document.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"

namespace app::profile {

using common::Json;
// One proxy mapping: "name", "type", "server", "port" and the protocol's own keys.
using Node = Json;

// True when some line holds a share link of a scheme the app imports.
bool isShareLinkText(std::string_view text);

// The mappings under "proxies" of a profile document; any other document gives none. Throws
// FormatError for YAML that does not parse or passes the reader's bounds.
std::vector<Node> nodesOfProfile(std::string_view yamlText);

// The name itself when free, else the name, a blank and the first number from 2 up that is free.
std::string uniqueNodeName(const std::string& name, const std::set<std::string>& taken);

struct MergeResult {
    std::int64_t added = 0;
    std::vector<Node> nodes;
    std::int64_t skipped = 0;
};
// The existing nodes followed by every incoming node whose endpoint (the mapping without "name")
// is new, each under a unique name.
MergeResult mergeNodes(const std::vector<Node>& existing, const std::vector<Node>& incoming,
                       const std::set<std::string>& takenNames);

namespace ProxyNodeExt {
std::string nodeName(const Node& node);
std::string nodeType(const Node& node);
// server:port, an IPv6 server in square brackets.
std::string nodeAddress(const Node& node);
}  // namespace ProxyNodeExt

class NodeProfileTemplate {
  public:
    // Throws FormatError when the document is not a mapping.
    explicit NodeProfileTemplate(Json document);
    // The template's YAML text, read with the bounded reader.
    static NodeProfileTemplate fromYaml(std::string_view text);

    // The core's built-in names and the name of every group of the template.
    std::set<std::string> reservedNames() const;
    // The profile document of these nodes as YAML text. Throws FormatError for a template group
    // whose "use" or "proxies" is not a list.
    std::string render(const std::vector<Node>& nodes) const;

    const Json& document() const { return document_; }

  private:
    Json document_;
};

}  // namespace app::profile
