/*
 * Turns a getConnections answer into connection records along two routes that have to agree. The
 * text route makes one forward pass over a single cursor, from the answer to each entry to its
 * metadata, and throws NotPlain at the first thing it leaves to the other route; the records
 * gathered so far go with it, so no partial list gets out. The route over a parsed value hands
 * each entry to TrackerInfo::fromJson. The text readers share two string buffers, made once per
 * answer and overwritten as they go.
 */
#include "app/core/connections_reader.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace app::core {

using common::Json;
using common::JsonCursor;
using models::Metadata;
using models::TrackerInfo;
using NotPlain = JsonCursor::NotPlain;

namespace {

// Each field's reader follows the record's codec: null is an absent value, an absent value keeps
// the default, a required one is the general reader's failure to word.
void Text(JsonCursor& in, std::string& out, bool required = false) {
    if (in.consumeNull()) {
        if (required) throw NotPlain();
        return;
    }
    // No conversion is tried: the 5 in {"host":5} sends the whole answer to the general reader.
    if (in.peek() != '"') throw NotPlain();
    in.readString(out);
}

// Judges the first character alone, so 1.9 and 01 pass here and are left for the rest of the read
// to refuse.
bool IsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

void Int(JsonCursor& in, std::int64_t& out) {
    if (in.consumeNull()) return;
    if (!IsNumber(in.peek())) throw NotPlain();
    out = in.readInt();
}

// Assigns only once a number is read: -0 gives a present 0, while null leaves the optional as it
// was.
void OptionalInt(JsonCursor& in, std::optional<std::int64_t>& out) {
    if (in.consumeNull()) return;
    if (!IsNumber(in.peek())) throw NotPlain();
    out = in.readInt();
}

void Texts(JsonCursor& in, models::StrList& out, std::string& scratch, bool required = false) {
    if (in.consumeNull()) {
        if (required) throw NotPlain();
        return;
    }
    in.expect('[');
    // Gathered apart from `out`, which is replaced only when the whole list has been read; []
    // still replaces it, with an empty list.
    std::vector<std::string> items;
    bool first = true;
    while (in.nextElement(first)) {
        if (in.peek() != '"') throw NotPlain();
        in.readString(scratch);
        items.push_back(scratch);
    }
    out = models::StrList(std::move(items));
}

// One bit per field, to leave a repeated key (whose last value counts) to the general reader.
void Seen(unsigned& seen, unsigned bit) {
    // With `seen` at 0b0101, bit 0b0100 throws, while bit 0b0010 makes it 0b0111.
    if (seen & bit) throw NotPlain();
    seen |= bit;
}

// No field is required here, so {} gives a default Metadata. The bits are local to this object and
// unrelated to the tracker's constants; a new field needs a bit of its own, or two different keys
// would count as a repeat.
Metadata ReadMetadata(JsonCursor& in, std::string& key, std::string& scratch) {
    in.expect('{');
    Metadata m;
    unsigned seen = 0;
    bool first = true;
    while (in.nextKey(key, first)) {
        const std::string_view k = key;
        if (k == "uid") {
            Seen(seen, 1u << 0);
            Int(in, m.uid);
        } else if (k == "network") {
            Seen(seen, 1u << 1);
            Text(in, m.network);
        } else if (k == "sourceIP") {
            Seen(seen, 1u << 2);
            Text(in, m.sourceIP);
        } else if (k == "sourcePort") {
            Seen(seen, 1u << 3);
            Text(in, m.sourcePort);
        } else if (k == "destinationIP") {
            Seen(seen, 1u << 4);
            Text(in, m.destinationIP);
        } else if (k == "destinationPort") {
            Seen(seen, 1u << 5);
            Text(in, m.destinationPort);
        } else if (k == "host") {
            Seen(seen, 1u << 6);
            Text(in, m.host);
        } else if (k == "dnsMode") {
            Seen(seen, 1u << 7);
            if (!in.consumeNull()) {
                if (in.peek() != '"') throw NotPlain();
                in.readString(scratch);
                auto mode = enums::FromWire<enums::DnsMode>(scratch);
                if (!mode) throw NotPlain();
                m.dnsMode = *mode;
            }
        } else if (k == "process") {
            Seen(seen, 1u << 8);
            Text(in, m.process);
        } else if (k == "processPath") {
            Seen(seen, 1u << 9);
            Text(in, m.processPath);
        } else if (k == "remoteDestination") {
            Seen(seen, 1u << 10);
            Text(in, m.remoteDestination);
        } else if (k == "sourceGeoIP") {
            Seen(seen, 1u << 11);
            Texts(in, m.sourceGeoIP, scratch);
        } else if (k == "destinationGeoIP") {
            Seen(seen, 1u << 12);
            Texts(in, m.destinationGeoIP, scratch);
        } else if (k == "destinationIPASN") {
            Seen(seen, 1u << 13);
            Text(in, m.destinationIPASN);
        } else if (k == "sourceIPASN") {
            Seen(seen, 1u << 14);
            Text(in, m.sourceIPASN);
        } else if (k == "specialRules") {
            Seen(seen, 1u << 15);
            Text(in, m.specialRules);
        } else if (k == "specialProxy") {
            Seen(seen, 1u << 16);
            Text(in, m.specialProxy);
        } else {
            // Unknown keys get no bit, so a repeated one does not turn the answer away.
            in.skipValue();
        }
    }
    return m;
}

constexpr unsigned kId = 1u << 0, kUpload = 1u << 1, kDownload = 1u << 2, kStart = 1u << 3, kMetadata = 1u << 4,
                   kChains = 1u << 5, kRule = 1u << 6, kRulePayload = 1u << 7, kDownloadSpeed = 1u << 8,
                   kUploadSpeed = 1u << 9;
// Bits 0 and 3 to 7, which is 249. The byte counts and speeds are left out because an entry may
// lack them.
constexpr unsigned kRequired = kId | kStart | kMetadata | kChains | kRule | kRulePayload;

TrackerInfo ReadTracker(JsonCursor& in, std::string& key, std::string& scratch) {
    in.expect('{');
    TrackerInfo t;
    unsigned seen = 0;
    bool first = true;
    while (in.nextKey(key, first)) {
        const std::string_view k = key;
        if (k == "id") {
            Seen(seen, kId);
            // The bit says that the key was there, not that it had a value; without `true` a null
            // id would pass the check for required fields.
            Text(in, t.id, true);
        } else if (k == "metadata") {
            Seen(seen, kMetadata);
            if (in.peek() != '{') throw NotPlain();
            // This overwrites `key`, which `k` views, so `k` must not be read again in this round.
            t.metadata = ReadMetadata(in, key, scratch);
        } else if (k == "upload") {
            Seen(seen, kUpload);
            Int(in, t.upload);
        } else if (k == "download") {
            Seen(seen, kDownload);
            Int(in, t.download);
        } else if (k == "start") {
            Seen(seen, kStart);
            if (in.peek() != '"') throw NotPlain();
            in.readString(scratch);
            auto start = models::DateTime::parse(scratch);
            if (!start) throw NotPlain();
            t.start = *start;
        } else if (k == "chains") {
            Seen(seen, kChains);
            Texts(in, t.chains, scratch, true);
        } else if (k == "rule") {
            Seen(seen, kRule);
            Text(in, t.rule, true);
        } else if (k == "rulePayload") {
            Seen(seen, kRulePayload);
            Text(in, t.rulePayload, true);
        } else if (k == "downloadSpeed") {
            Seen(seen, kDownloadSpeed);
            OptionalInt(in, t.downloadSpeed);
        } else if (k == "uploadSpeed") {
            Seen(seen, kUploadSpeed);
            OptionalInt(in, t.uploadSpeed);
        } else {
            in.skipValue();
        }
    }
    // The mask drops the optional bits: with upload present `seen` is 251, and 251 & 249 is 249,
    // which passes. Without rulePayload it is at most 889, and 889 & 249 is 121, which throws.
    if ((seen & kRequired) != kRequired) throw NotPlain();
    return t;
}

}  // namespace

std::vector<TrackerInfo> ConnectionsFromJson(const Json* answer) {
    std::vector<TrackerInfo> out;
    if (!answer || !answer->is_object()) return out;
    auto it = answer->find("connections");
    if (it == answer->end() || !it->is_array()) return out;
    for (const Json& entry : *it) {
        // An entry that fromJson refuses throws out of the loop, so it costs the whole list, not
        // just its own record.
        if (entry.is_object()) out.push_back(TrackerInfo::fromJson(entry));
    }
    return out;
}

std::vector<TrackerInfo> ReadConnections(JsonCursor& in) {
    std::vector<TrackerInfo> out;
    if (in.peek() != '{') {
        // Stepped over rather than ignored, so that the cursor ends behind the value, where the
        // caller goes on.
        in.skipValue();
        return out;
    }
    in.expect('{');
    std::string key, scratch;
    bool seen = false, first = true;
    while (in.nextKey(key, first)) {
        if (key != "connections") {
            in.skipValue();
            continue;
        }
        // Tested before the kind of the value, so a second "connections" is refused even when it
        // is null.
        if (seen) throw NotPlain();
        seen = true;
        if (in.peek() != '[') {
            in.skipValue();
            continue;
        }
        in.expect('[');
        bool firstEntry = true;
        while (in.nextElement(firstEntry)) {
            if (in.peek() == '{') {
                out.push_back(ReadTracker(in, key, scratch));
            } else {
                in.skipValue();
            }
        }
    }
    return out;
}

std::optional<std::vector<TrackerInfo>> ReadConnectionsText(std::string_view text) {
    try {
        JsonCursor in(text);
        auto out = ReadConnections(in);
        // Text after the value, such as a stray x, is found only here, since ReadConnections stops
        // behind the value.
        in.expectEnd();
        return out;
    } catch (const NotPlain&) {
        return std::nullopt;
    }
}

// NotPlain passes through to the caller, and what follows the answer is not checked. The
// `std::any` holds a shared_ptr to a non-const vector, and `std::any_cast` has to name exactly
// that type.
std::any ReadConnectionsAnswer(JsonCursor& in) {
    return std::make_shared<std::vector<TrackerInfo>>(ReadConnections(in));
}

}  // namespace app::core
