// Events to the app: three bounded priority queues that never make a producer wait, and one
// batcher thread that sends at 32 events or 16 ms after a batch's first event.

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/driver/internal.h"
#include "core/engine/common/gofmt/json.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/log/log_json.h"

namespace core::driver {

namespace {

// The values index eventQueues::q and fix the order of the sizes that queueSizes returns, so they
// must stay 0, 1 and 2.
enum queueIndex { kHigh = 0, kNormal = 1, kLow = 2 };

struct eventQueues {
    std::mutex mu;  // guards the queues and stop; held only for a push or a pop
    std::condition_variable ready;
    std::deque<Message> q[3];
    bool stop = false;
    // While the batcher waits for its batch's delay, the messages that still fit the batch wait in
    // the queues without waking it (a wake-up a message, two futex calls and a switch of threads,
    // for a batch it would only send at the delay): it takes them when the delay ends, or when a
    // high one or one that fills the batch wakes it.
    bool delaying = false;
    size_t room = 0;  // what the batch can still take while delaying
    std::thread batcher;
    bool started = false;
};
eventQueues& queues() {
    // Allocated once and not destroyed: producers may still queue events while the process exits,
    // and destroying a std::thread that is still joinable would end the program.
    static auto* s = new eventQueues();
    return *s;
}

// Decides what a full queue does as well as the order of sending: high events are refused when
// there is no room, the others push out their oldest. Any type not named here is normal.
queueIndex queueFor(std::string_view type) {
    if (type == "loaded" || type == "geoUpdate") return kHigh;
    if (type == "log" || type == "request") return kLow;
    return kNormal;
}

class messageBatchSender {
  public:
    explicit messageBatchSender(std::function<void(std::string_view)> deliver)
        : deliver_(std::move(deliver)) {}

    void send(const std::vector<Message>& batch) {
        // Clearing keeps the capacity, so successive batches reuse one buffer.
        out_.clear();
        // A refusal can come halfway through and leave partial JSON in out_. That does no harm,
        // because the fallback replaces the whole string.
        if (!appendMessageBatchJSON(out_, batch)) {
            auto text = marshalMessageBatch(batch);
            if (!text) {
                logError("Message batch marshal error: %v", text.Err());
                return;
            }
            out_ = std::move(*text);
        }
        // The view points into out_, which the next send overwrites, so deliver must finish with
        // the bytes or copy them before it returns.
        deliver_(out_);
        // One huge batch must not pin its buffer.
        if (out_.capacity() > kKeptReadBuffer) out_ = std::string();
    }

  private:
    std::function<void(std::string_view)> deliver_;
    std::string out_;
};

void runMessageBatcher(std::function<void(std::string_view)> deliver) {
    auto& s = queues();
    messageBatchSender sender(std::move(deliver));
    std::vector<Message> batch;
    batch.reserve(kBatchSize);
    // Set exactly while the batch holds something: the first event starts it and flush clears it.
    // It counts from that first event, so later ones don't put off the sending.
    std::optional<std::chrono::steady_clock::time_point> timer;
    // Normal events taken since the low queue last had its turn. With both queues busy the pattern
    // is eight normal, one low, so a flood of normal events can't starve the low ones. High events
    // don't count.
    int normalTaken = 0;
    auto flush = [&] {
        timer.reset();
        if (batch.empty()) return;
        sender.send(batch);
        batch.clear();
    };
    for (;;) {
        std::optional<Message> next;
        {
            // The lock covers only the choice of the next event. Encoding and delivery run after
            // this block, so a slow connection doesn't hold up producers.
            std::unique_lock lock(s.mu);
            for (;;) {
                // Stop is looked at before the queues, so the thread leaves without sending what
                // is queued or already in its batch.
                if (s.stop) return;
                if (!s.q[kHigh].empty()) {
                    next = std::move(s.q[kHigh].front());
                    s.q[kHigh].pop_front();
                } else if (normalTaken >= 8) {
                    normalTaken = 0;
                    if (!s.q[kLow].empty()) {
                        next = std::move(s.q[kLow].front());
                        s.q[kLow].pop_front();
                    } else {
                        // The low queue had nothing to use its turn on. With the count back at 0,
                        // the search starts again from the high queue.
                        continue;
                    }
                } else if (!s.q[kNormal].empty()) {
                    next = std::move(s.q[kNormal].front());
                    s.q[kNormal].pop_front();
                    normalTaken++;
                } else if (!s.q[kLow].empty()) {
                    next = std::move(s.q[kLow].front());
                    s.q[kLow].pop_front();
                    normalTaken = 0;
                }
                if (next) break;
                if (timer) {
                    s.delaying = true;
                    // A full batch was flushed before coming here and an empty one has no timer,
                    // so room is between 1 and 31.
                    s.room = kBatchSize - batch.size();
                    // The wait gives up the lock in the same step as it sleeps, and delaying
                    // changes only under that lock. A producer therefore either sees the flag or
                    // has its event found by the search above.
                    std::cv_status waited = s.ready.wait_until(lock, *timer);
                    s.delaying = false;
                    // A wake-up before the deadline, spurious or not, just goes round again: it
                    // takes what is queued or waits for the rest of the delay.
                    if (waited == std::cv_status::timeout &&
                        std::chrono::steady_clock::now() >= *timer) {
                        // Messages that came meanwhile go into this batch first.
                        bool queued = !s.q[kHigh].empty() || !s.q[kNormal].empty() || !s.q[kLow].empty();
                        // The timer stays expired, so the loop takes these events one by one. Once
                        // the queues are empty the next wait returns at once and the batch goes
                        // out; if it reaches 32 first, it is flushed then.
                        if (queued) continue;
                        break;
                    }
                } else {
                    // With no batch begun there is no deadline, and delaying is false, so every
                    // push wakes this wait.
                    s.ready.wait(lock);
                }
            }
        }
        if (!next) {
            flush();  // the timer fired
            continue;
        }
        if (batch.empty()) timer = std::chrono::steady_clock::now() + kBatchDelay;
        batch.push_back(std::move(*next));
        if (batch.size() >= kBatchSize) flush();
    }
}

// ---- the fast encoder ----

const char kHex[] = "0123456789abcdef";

void appendQuoted(std::string& buf, std::string_view text) {
    buf.push_back('"');
    appendJSONText(buf, text);
    buf.push_back('"');
}

// Ports go out as strings, 443 as "443", while uid and dscp are bare numbers.
void appendPort(std::string& buf, uint16_t port) {
    buf.push_back('"');
    gofmt::AppendJSONInt(buf, port);
    buf.push_back('"');
}

// An address that isn't set becomes an empty string, not null.
void appendIPAddressJSON(std::string& buf, const netip::Addr& a) {
    if (!a.IsValid()) {
        buf.append("\"\"");
        return;
    }
    appendQuoted(buf, a.String());
}

// A missing list and an empty one stay distinct: null for the first, [] for the second.
void appendJSONStrings(std::string& buf, const std::vector<std::string>* list) {
    if (!list) {
        buf.append("null");
        return;
    }
    buf.push_back('[');
    for (size_t i = 0; i < list->size(); i++) {
        if (i > 0) buf.push_back(',');
        appendQuoted(buf, (*list)[i]);
    }
    buf.push_back(']');
}

// A batch that falls back to marshalMessageBatch writes its requests through statistic::to_json
// instead, so a key added or renamed here must change there too.
void appendMetadataJSON(std::string& buf, const constant::MetadataPtr& md) {
    if (!md) {
        buf.append("null");
        return;
    }
    // All the fields are written from this one local copy.
    const constant::MetadataFields m = md->Snapshot();
    buf.append("{\"network\":");
    appendQuoted(buf, constant::String(m.NetWork));
    buf.append(",\"type\":");
    appendQuoted(buf, constant::String(m.Type));
    buf.append(",\"sourceIP\":");
    appendIPAddressJSON(buf, m.SrcIP);
    buf.append(",\"destinationIP\":");
    appendIPAddressJSON(buf, m.DstIP);
    buf.append(",\"sourceGeoIP\":");
    appendJSONStrings(buf, m.SrcGeoIP.get());
    buf.append(",\"destinationGeoIP\":");
    appendJSONStrings(buf, m.DstGeoIP.get());
    buf.append(",\"sourceIPASN\":");
    appendQuoted(buf, m.SrcIPASN);
    buf.append(",\"destinationIPASN\":");
    appendQuoted(buf, m.DstIPASN);
    buf.append(",\"sourcePort\":");
    appendPort(buf, m.SrcPort);
    buf.append(",\"destinationPort\":");
    appendPort(buf, m.DstPort);
    buf.append(",\"inboundIP\":");
    appendIPAddressJSON(buf, m.InIP);
    buf.append(",\"inboundPort\":");
    appendPort(buf, m.InPort);
    buf.append(",\"inboundName\":");
    appendQuoted(buf, m.InName);
    buf.append(",\"inboundUser\":");
    appendQuoted(buf, m.InUser);
    buf.append(",\"rematchName\":");
    appendQuoted(buf, m.RematchName);
    buf.append(",\"host\":");
    appendQuoted(buf, m.Host);
    buf.append(",\"dnsMode\":");
    appendQuoted(buf, constant::String(m.DNSMode));
    buf.append(",\"uid\":");
    gofmt::AppendJSONInt(buf, m.Uid);
    buf.append(",\"process\":");
    appendQuoted(buf, m.Process);
    buf.append(",\"processPath\":");
    appendQuoted(buf, m.ProcessPath);
    buf.append(",\"specialProxy\":");
    appendQuoted(buf, m.SpecialProxy);
    buf.append(",\"specialRules\":");
    appendQuoted(buf, m.SpecialRules);
    buf.append(",\"remoteDestination\":");
    appendQuoted(buf, m.RemoteDst);
    buf.append(",\"dscp\":");
    gofmt::AppendJSONInt(buf, m.DSCP);
    buf.append(",\"sniffHost\":");
    appendQuoted(buf, m.SniffHost);
    buf.push_back('}');
}

// On false, buf is left with an unfinished object, so the caller has to discard the text.
bool appendRequestJSON(std::string& buf, const statistic::TrackerInfo& info) {
    buf.append("{\"id\":");
    appendQuoted(buf, info.UUID.String());
    buf.append(",\"metadata\":");
    appendMetadataJSON(buf, info.Metadata);
    buf.append(",\"upload\":");
    // The two counters are read separately and without ordering, so the pair may not belong to
    // exactly the same moment.
    gofmt::AppendJSONInt(buf, info.UploadTotal.load(std::memory_order_relaxed));
    buf.append(",\"download\":");
    gofmt::AppendJSONInt(buf, info.DownloadTotal.load(std::memory_order_relaxed));
    buf.append(",\"start\":");
    // The tracker's own JSON writes the start in local time; so does this.
    std::string start = gofmt::FormatRFC3339Nano(info.Start, gofmt::Zone::Local());
    // Accepts only a four-digit year: "2024-…" has its dash at index 4, while "10000-…" has a 0
    // there and sends the batch to the general encoder.
    if (start.size() < 5 || start[4] != '-') return false;
    appendQuoted(buf, start);
    buf.append(",\"chains\":");
    // Taking the address of the member means this list is never null, so a request without a chain
    // gives []. The provider chains below can be null.
    appendJSONStrings(buf, &static_cast<const std::vector<std::string>&>(info.Chain));
    buf.append(",\"providerChains\":");
    appendJSONStrings(buf, info.ProviderChain
                               ? &static_cast<const std::vector<std::string>&>(*info.ProviderChain)
                               : nullptr);
    buf.append(",\"rule\":");
    appendQuoted(buf, info.Rule);
    buf.append(",\"rulePayload\":");
    appendQuoted(buf, info.RulePayload);
    buf.push_back('}');
    return true;
}

}  // namespace

void appendJSONText(std::string& buf, std::string_view s) {
    size_t start = 0, i = 0;
    auto flushRun = [&](size_t end) {
        if (end > start) buf.append(s.data() + start, end - start);
    };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The characters <, > and & are legal in JSON but escaped as Go's encoder does by default,
        // which keeps the text harmless inside HTML.
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            i++;
            continue;
        }
        if (c < 0x80) {
            flushRun(i);
            switch (c) {
                case '"':
                    buf.append("\\\"");
                    break;
                case '\\':
                    buf.append("\\\\");
                    break;
                case 0x08:
                    buf.append("\\b");
                    break;
                case 0x09:
                    buf.append("\\t");
                    break;
                case 0x0a:
                    buf.append("\\n");
                    break;
                case 0x0c:
                    buf.append("\\f");
                    break;
                case 0x0d:
                    buf.append("\\r");
                    break;
                default:
                    buf.append("\\u00");
                    buf.push_back(kHex[c >> 4]);
                    buf.push_back(kHex[c & 0xf]);
            }
            start = ++i;
            continue;
        }
        // A multi-byte sequence: valid ones are copied, except the two line separators.
        size_t n = 0;
        uint32_t cp = 0;
        // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those from 0xf5 only
        // values above 0x10ffff. They and stray continuation bytes leave n at 0 and count as
        // invalid.
        if (c >= 0xc2 && c <= 0xdf) {
            n = 2, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 3, cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 4, cp = c & 0x07;
        }
        // This length check must come first: it keeps the loop below from reading past the end
        // when the text is cut inside a character.
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; k++) {
            auto d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xc0) == 0x80;
            // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
            cp = cp << 6 | (d & 0x3f);
        }
        // Refuses overlong forms (e0 80 80), surrogates (ed a0 80 gives 0xd800) and values past
        // the last code point (f4 90 80 80 gives 0x110000). Two-byte forms need no check, as a
        // lead from 0xc2 already means at least 0x80.
        if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                   (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
            ok = false;
        }
        if (!ok) {
            flushRun(i);
            buf.append("\\ufffd");
            // Only one byte is skipped, so a valid character right after a bad byte survives. A
            // sequence cut to e2 80 gives two replacement characters.
            start = ++i;
            continue;
        }
        // Both are valid in JSON strings, but older JavaScript treats them as line ends inside a
        // literal.
        if (cp == 0x2028 || cp == 0x2029) {
            flushRun(i);
            buf.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
            i += n;
            start = i;
            continue;
        }
        i += n;
    }
    flushRun(s.size());
}

// The text is checked before anything is written, so on false buf is unchanged, unlike with the
// event and batch encoders.
bool appendJSONTime(std::string& buf, std::chrono::system_clock::time_point t) {
    auto text = gofmt::FormatRFC3339Nano(t);
    if (text.size() < 4 || !std::isdigit(static_cast<unsigned char>(text[0])) || text[4] != '-') return false;
    buf.push_back('"');
    buf.append(text);
    buf.push_back('"');
    return true;
}

// The keys, their order and the rules for leaving some out are repeated in marshalMessageBatch. A
// new kind of data, or a change to one, belongs in both.
bool appendEventJSON(std::string& buf, const EventData& data) {
    struct visitor {
        std::string& buf;
        bool operator()(const std::monostate&) const {
            buf.append("null");
            return true;
        }
        bool operator()(const std::string& s) const {
            appendQuoted(buf, s);
            return true;
        }
        bool operator()(const log::Event& e) const {
            buf.append("{\"LogLevel\":");
            appendQuoted(buf, log::String(e.LogLevel));
            buf.append(",\"Payload\":");
            appendQuoted(buf, e.Payload);
            buf.push_back('}');
            return true;
        }
        bool operator()(const Delay& d) const {
            buf.append("{\"url\":");
            appendQuoted(buf, d.Url);
            buf.append(",\"name\":");
            appendQuoted(buf, d.Name);
            buf.append(",\"value\":");
            gofmt::AppendJSONInt(buf, d.Value);
            buf.push_back('}');
            return true;
        }
        bool operator()(const GeoUpdateStatus& g) const {
            buf.append("{\"type\":");
            appendQuoted(buf, g.Type);
            buf.append(g.Updating ? ",\"updating\":true" : ",\"updating\":false");
            // Skipped and error appear only when set, while updating is always written.
            if (g.Skipped) buf.append(",\"skipped\":true");
            if (!g.Error.empty()) {
                buf.append(",\"error\":");
                appendQuoted(buf, g.Error);
            }
            buf.push_back('}');
            return true;
        }
        bool operator()(const statistic::TrackerInfoPtr& t) const {
            // A null tracker is an ordinary null and counts as success; it doesn't cause a
            // fallback.
            if (!t) {
                buf.append("null");
                return true;
            }
            return appendRequestJSON(buf, *t);
        }
        // One event of this kind makes the whole batch go through the general encoder.
        bool operator()(const json&) const { return false; }
    };
    return std::visit(visitor{buf}, data);
}

bool appendMessageBatchJSON(std::string& buf, const std::vector<Message>& batch) {
    buf.append("{\"method\":\"message\",\"arguments\":[");
    for (size_t i = 0; i < batch.size(); i++) {
        if (i > 0) buf.push_back(',');
        buf.append("{\"type\":");
        appendQuoted(buf, batch[i].type);
        buf.append(",\"data\":");
        if (!appendEventJSON(buf, batch[i].data)) return false;
        buf.push_back('}');
    }
    buf.append("]}");
    return true;
}

Result<std::string> marshalMessageBatch(const std::vector<Message>& batch) {
    // Made an array explicitly, since a default json is null and an empty batch would then be
    // written as null instead of [].
    json args = json::array();
    for (const auto& m : batch) {
        json data;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    data = nullptr;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    data = v;
                } else if constexpr (std::is_same_v<T, log::Event>) {
                    // json is nlohmann's ordered type, so keys keep the order given here, the same
                    // as in the fast encoder.
                    data = json{{"LogLevel", log::String(v.LogLevel)}, {"Payload", v.Payload}};
                } else if constexpr (std::is_same_v<T, Delay>) {
                    data = json{{"url", v.Url}, {"name", v.Name}, {"value", v.Value}};
                } else if constexpr (std::is_same_v<T, GeoUpdateStatus>) {
                    data = json{{"type", v.Type}, {"updating", v.Updating}};
                    if (v.Skipped) data["skipped"] = true;
                    if (!v.Error.empty()) data["error"] = v.Error;
                } else if constexpr (std::is_same_v<T, statistic::TrackerInfoPtr>) {
                    if (v) {
                        statistic::to_json(data, v);
                    } else {
                        data = nullptr;
                    }
                } else {
                    data = v;
                }
            },
            m.data);
        args.push_back(json{{"type", m.type}, {"data", std::move(data)}});
    }
    return gofmt::MarshalJSON(json{{"method", "message"}, {"arguments", std::move(args)}});
}

void sendMessage(std::string type, EventData data) {
    auto& s = queues();
    // Must come before the next statement, which moves type away.
    auto which = queueFor(type);
    Message m{std::move(type), std::move(data)};
    bool wake;
    {
        std::lock_guard lock(s.mu);
        auto& q = s.q[which];
        if (q.size() >= kEventQueueCapacity) {
            // A full high queue keeps the events it has and drops the new one without a report.
            if (which == kHigh) return;
            // Keep the newest: the oldest waiting event makes room.
            q.pop_front();
        }
        q.push_back(std::move(m));
        // Counts the event just pushed, since it needs a place in the batch too.
        size_t waiting = s.q[kHigh].size() + s.q[kNormal].size() + s.q[kLow].size();
        // With 30 events in the batch, room is 2: the first normal event waits quietly and the
        // second wakes the batcher to send a full batch.
        wake = !s.delaying || which == kHigh || waiting >= s.room;
    }
    if (wake) s.ready.notify_one();
}

void startMessageBatcher(std::function<void(std::string_view)> deliver) {
    auto& s = queues();
    std::lock_guard lock(s.mu);
    // While a batcher is running, a second call does nothing and its deliver is ignored.
    if (s.started) return;
    s.started = true;
    s.stop = false;
    if (!deliver) deliver = [](std::string_view payload) { send(payload); };
    // Started with the lock held, so the new thread can't look at the queues until this function
    // returns.
    s.batcher = std::thread(runMessageBatcher, std::move(deliver));
}

// Events the batcher has already moved into its batch are not counted.
std::array<size_t, 3> queueSizes() {
    auto& s = queues();
    std::lock_guard lock(s.mu);
    return {s.q[0].size(), s.q[1].size(), s.q[2].size()};
}

void stopMessageBatcherForTest() {
    auto& s = queues();
    std::thread t;
    {
        std::lock_guard lock(s.mu);
        s.stop = true;
        // Moved out so that the join can happen without the lock: the batcher needs the mutex to
        // wake and see stop, and joining under it would deadlock.
        t = std::move(s.batcher);
    }
    s.ready.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard lock(s.mu);
    // Cleared only after the join, when no batcher can be taking events. Resetting started and
    // stop then lets startMessageBatcher run again.
    for (auto& q : s.q) q.clear();
    s.started = false;
    s.stop = false;
}

}  // namespace core::driver
