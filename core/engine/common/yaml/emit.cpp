/*
 * Turns a Value tree into YAML text by walking it depth first and streaming the nodes into one
 * yaml-cpp emitter. Strings are probed with the parser's own plain-scalar resolution to decide on
 * quotes, so text that looks like a number stays a string when read back. Tags and anchors are not
 * written, so an aliased node comes out in full wherever it is used.
 */
#include <yaml-cpp/emitter.h>

#include "core/engine/common/yaml/node.h"

namespace core::yaml {
namespace {

// True when a plain scalar with this text would not read back as the same text.
bool NeedsQuotes(const std::string& text) {
    detail::Node probe;
    detail::ResolvePlain(probe, text);
    // "<<" resolves as a string, but unquoted it would be read back as a merge key.
    return probe.kind != Kind::kString || text == "<<";
}

void EmitValue(YAML::Emitter& out, const Value& v, const EmitOptions& options, bool isKey = false) {
    switch (v.GetKind()) {
        case Kind::kNull:
            out << YAML::Null;
            return;
        case Kind::kBool:
            out << (options.canonicalScalars ? (v.AsBool() ? "true" : "false") : v.Text());
            return;
        case Kind::kInt:
            out << (options.canonicalScalars ? std::to_string(v.AsInt()) : v.Text());
            return;
        case Kind::kUint:
            out << (options.canonicalScalars ? std::to_string(v.AsUint()) : v.Text());
            return;
        case Kind::kFloat:
            out << (options.canonicalScalars ? detail::FloatText(v.AsFloat()) : v.Text());
            return;
        case Kind::kString:
            // doubleQuoteStrings leaves keys alone, yet a key that would change kind is still
            // quoted. The manipulator applies to the next write only.
            if ((options.doubleQuoteStrings && !isKey) || NeedsQuotes(v.AsString()))
                out << YAML::DoubleQuoted;
            out << v.AsString();
            return;
        case Kind::kSequence:
            out << YAML::BeginSeq;
            for (const Value& item : v.AsSequence()) EmitValue(out, item, options);
            out << YAML::EndSeq;
            return;
        case Kind::kMapping:
            out << YAML::BeginMap;
            for (const Mapping::Entry& e : v.AsMapping()) {
                out << YAML::Key;
                EmitValue(out, e.key, options, true);
                out << YAML::Value;
                EmitValue(out, e.value, options);
            }
            out << YAML::EndMap;
            return;
    }
}

}  // namespace

std::string Emit(const Value& value, const EmitOptions& options) {
    YAML::Emitter out;
    // Raised to 2 before the cast, which would turn a negative indent into a huge size.
    out.SetIndent(static_cast<std::size_t>(options.indent < 2 ? 2 : options.indent));
    out.SetNullFormat(YAML::LowerNull);
    EmitValue(out, value, options);
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
}

}  // namespace core::yaml
