/*
 * Gives all sniffers their shared errors, port filter, factory and host name check. A sniffer that
 * runs short of bytes returns NeedAtLeast, and its caller reads the length back with NeededLength
 * and tries again with more data. NewSniffer turns a configured kind into an object, filling in a
 * default port when no ranges are given.
 */
#include "core/engine/component/sniffer/sniffer.h"

#include "core/engine/common/gofmt/gofmt.h"

namespace core::sniffer {

const Error ErrUnsupportedSniffer = errors::Sentinel("unsupported sniffer");
const Error ErrAllSniffersFailed = errors::Sentinel("all sniffer failed");
const Error ErrNotEnoughInformation = errors::Sentinel("not enough information for making a decision");
const Error ErrNotHTTP = errors::Sentinel("not an HTTP");
const Error ErrHostIsIP = errors::Sentinel("host is ip");
const Error ErrNotQUIC = errors::Sentinel("not QUIC");
const Error ErrNotQUICInitial = errors::Sentinel("not QUIC initial packet");
const Error ErrQUICDecryptionFailed = errors::Sentinel("QUIC decryption failed");
const Error ErrNotTLSHeader = errors::Sentinel("not TLS header");
const Error ErrNotClientHello = errors::Sentinel("not client hello");
const Error ErrShortBuffer = errors::Sentinel("short buffer");

std::string errNeedAtLeastData::Message() const {
    return gofmt::Sprintf("%v, need at least length: %d", err.Message(), length);
}

Error NeedAtLeast(size_t n) { return errors::Make<errNeedAtLeastData>(n, ErrNotEnoughInformation); }

// Zero means the error carries no length, which the stream dispatcher takes as a final refusal.
size_t NeededLength(const Error& err) {
    const auto* e = errors::As<errNeedAtLeastData>(err);
    return e ? e->length : 0;
}

Result<std::string> BaseSniffer::SniffData(std::span<const uint8_t>) const { return errors::New("TODO"); }

bool BaseSniffer::SupportPort(uint16_t port) const {
    if (ports_.empty()) return true;
    for (const auto& r : ports_) {
        if (r.Contains(port)) return true;
    }
    return false;
}

Result<constant::sniffer::SnifferPtr> NewSniffer(constant::sniffer::Type kind, bool, PortRanges ports) {
    using constant::sniffer::Type;
    switch (kind) {
        case Type::TLS:
            // Configured ranges replace the default port and are not added to it: with 8443 alone,
            // 443 is no longer sniffed.
            if (ports.empty()) ports = {{443, 443}};
            return constant::sniffer::SnifferPtr(std::make_shared<TLSSniffer>(std::move(ports)));
        case Type::HTTP:
            if (ports.empty()) ports = {{80, 80}};
            return constant::sniffer::SnifferPtr(std::make_shared<HTTPSniffer>(std::move(ports)));
        case Type::QUIC:
            if (ports.empty()) ports = {{443, 443}};
            return constant::sniffer::SnifferPtr(std::make_shared<QUICSniffer>(std::move(ports)));
    }
    return ErrUnsupportedSniffer;
}

bool IsValidHostName(std::string_view name) {
    // A length of 254 passes only with a trailing dot, which leaves 253 once removed.
    if (name.empty() || name.size() > 254) return false;
    if (name.back() == '.') {
        name.remove_suffix(1);
        if (name.empty()) return false;
    } else if (name.size() > 253) {
        return false;
    }
    bool nonNumeric = false;
    size_t label = 0;
    // Starting as a dot makes a leading dot or hyphen fail like one that follows a dot.
    char last = '.';
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            nonNumeric = true;
            ++label;
        } else if (c >= '0' && c <= '9') {
            ++label;
        } else if (c == '-') {
            if (last == '.') return false;
            nonNumeric = true;
            ++label;
        } else if (c == '.') {
            if (last == '.' || last == '-') return false;
            if (label > 63) return false;
            label = 0;
        } else {
            return false;
        }
        last = c;
    }
    // The loop measures a label when it meets a dot, so the last label is checked here.
    return last != '-' && last != '.' && label <= 63 && nonNumeric;
}

}  // namespace core::sniffer
