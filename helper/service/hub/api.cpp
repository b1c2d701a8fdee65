/*
 * Turns an HTTP request into either a decoded command or a finished error reply, and builds the
 * replies to the commands' results. RouteRequest picks the endpoint from the path, then checks the
 * method, then for start and stop the content type and the body, so the first failure decides the
 * answer. The decoders return nullopt for input they don't accept, and the router turns that into
 * a status. No command is run here: the caller acts on the value it gets back.
 */
#include "helper/service/hub/api.h"

#include <cctype>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/service/hub/log_ring.h"
#include "helper/service/hub/utf8.h"

namespace helper::hub {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string Dump(const ordered_json& value) {
    // The -1 indent gives a single line and the false keeps non-ASCII text as UTF-8; the replace
    // handler puts U+FFFD in place of invalid UTF-8, where the default one would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply JsonReply(unsigned status, const ordered_json& value) {
    return Reply{status, std::string(kJsonType), Dump(value), false, false};
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that IsHexDigit has accepted, since anything else falls through to the
// upper-case branch; 'b' gives 98 - 97 + 10 = 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Form decoding: '+' is a blank, %XX a byte; a '%' without two hex digits stays as it is.
std::string FormDecode(std::string_view text) {
    // The output is not scanned again, so "a%2Bb+c" gives "a+b c": the decoded plus stays a plus.
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
            bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // A character can span several escapes, as %C3%A9 does, so UTF-8 is dealt with once all bytes
    // are joined.
    return LossyUtf8(bytes);
}

bool IsTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!IsTokenChar(c)) return false;
    }
    return true;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so the cast keeps bytes above
        // 0x7F in range.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A parameter value: a token or a quoted string.
bool IsParameterValue(std::string_view v) {
    if (IsToken(v)) return true;
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\') {
            // The escaped character must come before the closing quote: "a\" fails, because the
            // backslash at index 2 would take the quote at index 3.
            if (++i + 1 >= v.size()) return false;
        } else if (v[i] == '"') {
            return false;
        }
    }
    return true;
}

// Reads the body as exactly the named string fields, as an object (any order, each once) or as an
// array in field order.
std::optional<std::vector<std::string>> DecodeFields(std::string_view body,
                                                     const std::vector<std::string>& names) {
    bool duplicate = false;
    std::set<std::string> seen;
    // The parsed object holds one value per key, so {"sessionId":"a","sessionId":"b"} would pass
    // the size check below as one field. Keys are therefore recorded during parsing, at depth 1,
    // which is the outermost object.
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception; an empty body or text after the value ends the same way.
    nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), callback, false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    std::vector<std::string> out;
    if (value.is_object()) {
        // Equal sizes, with every name found below, leave no room for an unknown field.
        if (value.size() != names.size()) return std::nullopt;
        for (const auto& name : names) {
            auto it = value.find(name);
            if (it == value.end() || !it->is_string()) return std::nullopt;
            out.push_back(it->get<std::string>());
        }
    } else if (value.is_array()) {
        if (value.size() != names.size()) return std::nullopt;
        for (const auto& item : value) {
            if (!item.is_string()) return std::nullopt;
            out.push_back(item.get<std::string>());
        }
    } else {
        return std::nullopt;
    }
    return out;
}

}  // namespace

Reply error_reply(std::string_view code, std::string_view message, std::optional<int32_t> osError,
                  unsigned status) {
    ordered_json body = {{"code", code}, {"message", message}};
    // Without an OS error the details key is absent, not null; with 5 it is {"osError":5}.
    if (osError) body["details"] = {{"osError", *osError}};
    return JsonReply(status, body);
}

Reply start_reply(std::string_view sessionId, uint32_t pid) {
    return JsonReply(200, {{"sessionId", sessionId}, {"pid", pid}});
}

Reply stop_reply(std::string_view sessionId, bool stopped, std::optional<std::string_view> reason,
                 unsigned status) {
    ordered_json body = {{"sessionId", sessionId}, {"stopped", stopped}};
    if (reason) body["reason"] = *reason;
    return JsonReply(status, body);
}

void set_protocol_header(Reply& reply) { reply.protocolHeader = true; }

// A ping is answered in plain text, 200 when found and 409 otherwise, and both outcomes carry the
// protocol header.
Reply ping_reply(bool found, std::string text) {
    Reply reply{found ? 200u : 409u, std::string(kTextType), std::move(text), false, false};
    set_protocol_header(reply);
    return reply;
}

Reply logs_reply() {
    std::string body;
    auto lines = Ring().Snapshot();
    for (size_t i = 0; i < lines.size(); ++i) {
        // The break goes before each line but the first, so no newline trails and an empty ring
        // gives an empty body.
        if (i) body += '\n';
        body += lines[i];
    }
    return Reply{200, std::string(kTextType), std::move(body), false, true};
}

// Reports the failure as a 409 text reply, unlike the start and stop failures below, which are 500
// JSON errors.
Reply PingTaskFailed(std::string_view what) {
    return ping_reply(false, "Helper ping task failed: " + std::string(what));
}

Reply StartTaskFailed(std::string_view what) {
    return error_reply("internalError", "Core start task failed: " + std::string(what), std::nullopt, 500);
}

Reply StopTaskFailed(std::string_view what) {
    return error_reply("internalError", "Core stop task failed: " + std::string(what), std::nullopt, 500);
}

// Gives nullopt both when there is no query and when it holds no key, so "/ping" and "/ping?&" are
// equally invalid.
std::optional<PingQuery> DecodePingQuery(std::string_view target) {
    size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    std::optional<PingQuery> out;
    for (size_t start = 0;;) {
        size_t amp = query.find('&', start);
        std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            // Without '=' eq is npos and the whole piece is the key, so a bare coreSha256 is
            // accepted with an empty value. Only the first '=' splits: "coreSha256=a=b" gives
            // "a=b".
            std::string key = FormDecode(piece.substr(0, eq));
            std::string value =
                eq == std::string_view::npos ? std::string() : FormDecode(piece.substr(eq + 1));
            // coreSha256 is the only key, and it comes once.
            if (key != "coreSha256" || out) return std::nullopt;
            out = PingQuery{std::move(value)};
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Accepts application/json in any letter case, as in "Application/JSON; charset=utf-8"; a
// malformed parameter rejects the value even when the type matches.
bool IsJsonContentType(std::string_view value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned, they fail the second.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    std::string_view rest = value;
    size_t semi = rest.find(';');
    std::string_view essence = TrimBlanks(rest.substr(0, semi));
    size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!IsToken(type) || !IsToken(subtype)) return false;
    while (semi != std::string_view::npos) {
        rest = rest.substr(semi + 1);
        semi = rest.find(';');
        std::string_view param = TrimBlanks(rest.substr(0, semi));
        // semi has already moved on, so an empty parameter is just skipped and "application/json;"
        // passes.
        if (param.empty()) continue;
        size_t eq = param.find('=');
        if (eq == std::string_view::npos || !IsToken(param.substr(0, eq)) ||
            !IsParameterValue(param.substr(eq + 1))) {
            return false;
        }
    }
    return EqualsIgnoreCase(type, "application") && EqualsIgnoreCase(subtype, "json");
}

std::optional<StartParams> DecodeStartParams(std::string_view body) {
    // The order of the names fixes the indexes used below, and is also the order an array body
    // must follow.
    auto fields = DecodeFields(body, {"address", "sessionId"});
    if (!fields) return std::nullopt;
    return StartParams{std::move((*fields)[0]), std::move((*fields)[1])};
}

std::optional<StopParams> DecodeStopParams(std::string_view body) {
    auto fields = DecodeFields(body, {"sessionId"});
    if (!fields) return std::nullopt;
    return StopParams{std::move((*fields)[0])};
}

Routed RouteRequest(const Request& request) {
    std::string_view target = request.target;
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view segment;
    if (!path.empty() && path.front() == '/') {
        segment = path.substr(1);
        // Only the first segment counts, so "/stop/now?x=1" routes as stop; a target without a
        // leading slash leaves it empty and ends at the 404.
        segment = segment.substr(0, segment.find('/'));
    }
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    auto wrongMethod = [] {
        return error_reply("invalidRequest", "Helper endpoint does not accept this method", std::nullopt,
                           405);
    };
    auto badBody = [] {
        return error_reply("invalidRequest", "invalid JSON request body", std::nullopt, 400);
    };
    // A missing content type is accepted; one that is present must be JSON.
    auto jsonBody = [&]() -> bool { return !request.contentType || IsJsonContentType(*request.contentType); };
    auto unhandled = [] {
        return error_reply("internalError", "unhandled Helper request rejection", std::nullopt, 500);
    };

    if (segment == "ping") {
        if (!get) return wrongMethod();
        auto query = DecodePingQuery(request.target);
        if (!query) {
            Reply reply = error_reply("invalidRequest", "invalid ping query", std::nullopt, 400);
            set_protocol_header(reply);
            return reply;
        }
        return *query;
    }
    if (segment == "start") {
        if (!post) return wrongMethod();
        if (!jsonBody()) return unhandled();
        auto params = DecodeStartParams(request.body);
        if (!params) return badBody();
        return *params;
    }
    if (segment == "stop") {
        if (!post) return wrongMethod();
        if (!jsonBody()) return unhandled();
        auto params = DecodeStopParams(request.body);
        if (!params) return badBody();
        return *params;
    }
    if (segment == "logs") {
        if (!get) return wrongMethod();
        return LogsRequest{};
    }
    return error_reply("notFound", "Helper endpoint not found", std::nullopt, 404);
}

}  // namespace helper::hub
