/*
 * Turns the raw bytes of a rule set into a filled strategy. Text and YAML payloads are cut into
 * lines and each entry goes through Insert, closed by a single FinishInsert, while the binary form
 * is decompressed as a stream, has its header checked and hands the rest to FromMrs. The strategy
 * passed in is reset first and returned on success, so after an error it may be empty or half
 * filled and should be one that nobody is matching against.
 */
#include <zstd.h>

#include <fmt/format.h>

#include "core/engine/common/utils/strings.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/rules/provider/strategy.h"

namespace core::rules::provider {

namespace {

const Error ErrInvalidFormat = errors::Sentinel("invalid format");
const Error ErrNoPayload = errors::Sentinel("file must have a `payload` field");

// One list of texts from a YAML value: null gives none, a sequence its scalars' texts.
Error ReadTexts(const yaml::Value* v, std::vector<std::string>& out) {
    // A key that is absent and a key with no value both end here, leaving the list empty without
    // an error.
    if (!v || v->IsNull()) return {};
    if (!v->IsSequence()) return errors::New("cannot unmarshal into a list of texts");
    for (const auto& item : v->AsSequence()) {
        if (!item.IsScalar()) return errors::New("cannot unmarshal into a text");
        // A null item keeps its place as an empty text; the insert loop in rulesParse skips it
        // later.
        out.push_back(item.IsNull() ? std::string() : item.Text());
    }
    return {};
}

Result<RulePayload> ParseRulePayloadYaml(std::string_view text) {
    auto doc = yaml::Parse(text);
    if (!doc) return doc.Err();
    RulePayload p;
    if (doc->IsNull()) return p;
    if (!doc->IsMapping()) return errors::New("cannot unmarshal into a rule payload");
    if (Error err = ReadTexts(doc->Find("payload"), p.Payload)) return err;
    if (Error err = ReadTexts(doc->Find("rules"), p.Rules)) return err;
    return p;
}

// Reads the lines of a YAML payload one at a time, each in the context of the key line.
class YamlLines {
  public:
    // The entry of one line, or nothing.
    std::optional<std::string> Line(std::string_view line) {
        std::string_view trimmed = utils::TrimSpace(line);
        if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
        buf_.append(line);
        // Until the header is found, each line is tried as the key by adding an empty item below
        // it. "payload:" becomes a list holding one empty text and is accepted, whereas "payload:"
        // parsed alone would give an empty list and look like any other key.
        if (hdrLen_ == 0) {
            size_t len = buf_.size();
            buf_.append("  - ''");
            auto p = ParseRulePayloadYaml(buf_);
            buf_.resize(len);
            if (p && (!p->Payload.empty() || !p->Rules.empty())) {
                if (buf_.back() != '\n') buf_ += '\n';
                hdrLen_ = buf_.size();
            } else {
                // Forgetting the rejected line lets the next one be tried on its own, so other
                // content may come before the key.
                buf_.clear();
            }
            return std::nullopt;
        }
        // The buffer now holds the header and this one line, for example "payload:\n  -
        // 'x.org'\n", which gives "x.org". Cutting back to hdrLen_ afterwards keeps the cost per
        // line independent of the file's length, but an entry must fit on one line.
        auto p = ParseRulePayloadYaml(buf_);
        buf_.resize(hdrLen_);
        if (!p) return std::nullopt;
        if (!p->Payload.empty()) return p->Payload.front();
        if (!p->Rules.empty()) return p->Rules.front();
        return std::nullopt;
    }
    bool HasHeader() const { return hdrLen_ != 0; }

  private:
    std::string buf_;
    size_t hdrLen_ = 0;
};

// A zstd stream over an in-memory payload, with a bounded window and a bounded output.
class ZstdReader final : public io::Reader {
  public:
    // Only a view of the input is kept, so the bytes must outlive the reader.
    explicit ZstdReader(std::string_view in) : ctx_(ZSTD_createDCtx()), in_{in.data(), in.size(), 0} {
        // A window beyond 32 MiB is refused rather than allocated for hostile input.
        ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, 25);
    }
    ~ZstdReader() override { ZSTD_freeDCtx(ctx_); }
    // The context is freed in the destructor, so a copy would free it twice.
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    Result<size_t> Read(std::span<uint8_t> buf) override {
        if (buf.empty()) return size_t{0};
        if (total_ >= kMaxMrsContent) {
            return errors::New(fmt::format("decompressed rule set is larger than {} bytes", kMaxMrsContent));
        }
        // Offering no more room than the cap has left keeps total_ from ever passing
        // kMaxMrsContent.
        ZSTD_outBuffer out{buf.data(), std::min<size_t>(buf.size(), kMaxMrsContent - total_), 0};
        // Zstd may take input without giving output yet, so the loop runs until there is at least
        // one byte, the end or an error; a successful read of a non-empty buffer never returns
        // zero.
        while (out.pos == 0) {
            // Used-up input alone is not the end, since zstd can still hold output that did not
            // fit the last buffer. With input left after a finished frame, the loop goes on into
            // the next frame.
            if (in_.pos == in_.size && frameDone_) return errors::ErrEOF;
            size_t before = in_.pos;
            size_t ret = ZSTD_decompressStream(ctx_, &out, &in_);
            if (ZSTD_isError(ret)) return errors::New(fmt::format("zstd: {}", ZSTD_getErrorName(ret)));
            frameDone_ = ret == 0;
            // No progress with the input used up: the stream was cut inside a frame.
            if (out.pos == 0 && in_.pos == before && in_.pos == in_.size && !frameDone_) {
                return errors::ErrUnexpectedEOF;
            }
        }
        total_ += out.pos;
        return out.pos;
    }

  private:
    ZSTD_DCtx* ctx_;
    ZSTD_inBuffer in_;
    bool frameDone_ = false;
    uint64_t total_ = 0;
};

constexpr uint8_t kMrsMagic[4] = {'M', 'R', 'S', 1};

}  // namespace

Result<RuleStrategyPtr> rulesParse(std::string_view buf, RuleStrategyPtr strategy, RuleFormat format) {
    // Runs before the format is looked at, so even a refused format leaves the strategy reset.
    strategy->Reset();
    if (format == RuleFormat::MrsRule) return rulesMrsParse(buf, std::move(strategy));
    if (format != RuleFormat::YamlRule && format != RuleFormat::TextRule) return ErrInvalidFormat;

    YamlLines yamlLines;
    for (size_t start = 0; start < buf.size();) {
        size_t lf = buf.find('\n', start);
        // The line keeps its newline, which the YAML buffer needs between header and entry. For
        // "ab\ncd" the first line is "ab\n" (3 bytes) and the second, with no newline left, runs
        // to the end as "cd".
        std::string_view line = buf.substr(start, lf == std::string_view::npos ? lf : lf - start + 1);
        start = lf == std::string_view::npos ? buf.size() : lf + 1;
        // An unterminated last line cannot be a header with entries below it, so without a header
        // by now there is nothing to load.
        if (lf == std::string_view::npos && format == RuleFormat::YamlRule && !yamlLines.HasHeader()) {
            return ErrNoPayload;
        }
        std::optional<std::string> entry;
        if (format == RuleFormat::TextRule) {
            std::string_view t = utils::TrimSpace(line);
            if (t.empty() || t.starts_with('#') || t.starts_with("//")) continue;
            entry = std::string(t);
        } else {
            entry = yamlLines.Line(line);
        }
        if (entry && !entry->empty()) strategy->Insert(*entry);
    }
    strategy->FinishInsert();
    return strategy;
}

RuleStrategyPtr rulesParseInline(const std::vector<std::string>& rules, RuleStrategyPtr strategy) {
    strategy->Reset();
    for (const auto& r : rules) {
        if (!r.empty()) strategy->Insert(r);
    }
    strategy->FinishInsert();
    return strategy;
}

// Reads, in order, 4 magic bytes, 1 behaviour byte, an 8-byte count, an 8-byte length and that
// many skipped bytes, then the body. All of it comes from the decompressed stream, and integers
// are big-endian.
Result<RuleStrategyPtr> rulesMrsParse(std::string_view buf, RuleStrategyPtr strategy) {
    // Strategies that do not derive from mrsRuleStrategy have no binary form and are refused
    // before anything is decompressed.
    auto* mrs = dynamic_cast<mrsRuleStrategy*>(strategy.get());
    if (!mrs) return ErrInvalidFormat;
    ZstdReader r(buf);
    uint8_t magic[4];
    if (Error err = io::ReadFull(r, magic)) return err;
    if (!std::equal(std::begin(magic), std::end(magic), std::begin(kMrsMagic))) {
        return errors::New("invalid MrsMagic bytes");
    }
    auto behavior = io::ReadBigEndian<uint8_t>(r);
    if (!behavior) return behavior.Err();
    // The file must have been written for the configured behaviour, as the body is read by that
    // behaviour's strategy.
    if (*behavior != constant::provider::Byte(strategy->Behavior())) return errors::New("invalid behavior");
    auto count = io::ReadBigEndian<int64_t>(r);
    if (!count) return count.Err();
    if (*count < 0) return errors::New("rule count is invalid");
    auto extra = io::ReadBigEndian<int64_t>(r);
    if (!extra) return extra.Err();
    if (*extra < 0) return errors::New("length is invalid");
    // The length comes from the file, so the bytes are dropped through a fixed buffer instead of
    // being allocated: 5000 bytes go as 4096 and then 904. An overlong length ends in a read
    // error.
    for (uint64_t left = static_cast<uint64_t>(*extra); left > 0;) {
        uint8_t skip[4096];
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof(skip)));
        if (Error err = io::ReadFull(r, {skip, n})) return err;
        left -= n;
    }
    if (Error err = mrs->FromMrs(r, *count)) return err;
    return strategy;
}

}  // namespace core::rules::provider
