/*
 * Asks the core to update geo resources and keeps an updating mark for each one in progress. A
 * request from the app and an event from the core may concern the same update, so both go through
 * _startUpdating and share one mark with one token. The request only begins the work; the mark is
 * normally removed by handleCoreUpdate when the core reports the end. A separate record of
 * requested resources decides whether that end is announced to the user.
 */
#include <QCoro/QCoroTask>

#include "app/common/coro.h"
#include "app/common/strings.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app_localizations.h"

namespace app::providers::actions {

using models::GeoResource;

namespace {
std::string UpdatingKey(GeoResource r) { return "geo_resource_" + std::string(enums::NameOf(r)); }
}  // namespace

// Case is ignored and both spellings of the last two types are accepted, so "GeoIP" and "geo-ip"
// both give GEOIP. Anything else throws, with the text as it was received.
GeoResource GeoResourceFromType(const std::string& type) {
    std::string t;
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char ch : type) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (t == "mmdb") return GeoResource::MMDB;
    if (t == "asn") return GeoResource::ASN;
    if (t == "geo-ip" || t == "geoip") return GeoResource::GEOIP;
    if (t == "geo-site" || t == "geosite") return GeoResource::GEOSITE;
    throw enums::ArgumentError("Invalid geo resource", "type", type);
}

struct GeoResourceAction::Steps {
    static QCoro::Task<void> update(GeoResourceAction* self, GeoResource resource) {
        const auto mounted = self->ref().mountedFlag();
        // Recorded before the core is asked, so an event that arrives during the await already
        // counts as requested.
        self->requested_.insert(resource);
        const std::int64_t token = self->_startUpdating(resource);
        try {
            const std::string name(enums::NameOf(resource));
            auto asking = self->ref().container().read(coreHandlerProvider).controller->updateGeoData(name);
            const std::string answer = co_await asking;
            // A non-empty answer is an error text. Throwing it inside the try sends it through the
            // same clean-up as a failed call.
            if (!answer.empty()) throw common::MessageException(answer);
        } catch (...) {
            if (*mounted) {
                self->requested_.erase(resource);
                // The token limits this to the mark taken above. If the marks were cleared and a
                // newer update has started meanwhile, its mark stays.
                self->_stopUpdating(resource, token);
            }
            throw;
        }
    }
};

std::monostate GeoResourceAction::build(Ref& ref) {
    ref.listen<models::CoreStatus>(coreStatusProvider,
                                   [this](const std::optional<models::CoreStatus>&, const models::CoreStatus& s) {
                                       // Any status but connected forgets the requests and marks,
                                       // so a late event about an earlier update finds no request
                                       // and shows no notice.
                                       if (s == models::CoreStatus::connected) return;
                                       requested_.clear();
                                       marks_.clear();
                                   });
    return {};
}

Deferred<void> GeoResourceAction::updateGeoResource(GeoResource resource) {
    return common::Start(Steps::update(this, resource));
}

void GeoResourceAction::updateGeoResourceUrl(GeoResource resource, const std::string& newUrl) {
    // Checked first, so an invalid URL throws before the configuration is touched.
    if (!common::isUrl(newUrl)) throw enums::ArgumentError("Not a valid URL", "newUrl", newUrl);
    ref().container().notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider)->update(
        [resource, newUrl](const models::PatchVarnelConfig& p) {
            auto entries = p.geoXUrl.entries();
            entries.emplace_back(resource, newUrl);
            return p.copyWith({.geoXUrl = models::GeoXUrl(std::move(entries))});
        });
}

void GeoResourceAction::handleCoreUpdate(const std::string& type, bool updating, bool skipped,
                                         const std::optional<std::string>& error) {
    const GeoResource resource = GeoResourceFromType(type);
    if (updating) {
        _startUpdating(resource);
        return;
    }
    // erase returns how many entries it removed, so a notice appears once and only for an update
    // requested through this class. Updates the core began by itself end quietly.
    if (requested_.erase(resource)) {
        const std::string name(enums::NameOf(resource));
        auto& texts = l10n::currentAppLocalizations();
        // An empty error string counts as no error. A real error takes precedence over the skipped
        // flag.
        if (error && !error->empty()) {
            Notice(*error);
        } else {
            Notice(skipped ? texts.geoSkipped(name) : texts.geoUpdated(name), enums::MessageLevel::info);
        }
    }
    // No token is given, so the current mark is removed whoever started it.
    _stopUpdating(resource);
}

std::int64_t GeoResourceAction::_startUpdating(GeoResource resource) {
    auto it = marks_.find(resource);
    // Starting twice is harmless: if a request holds token 5 and the core then reports updating,
    // the second call returns 5 and opens no new mark.
    if (it != marks_.end()) return it->second;
    const std::int64_t token = ref().container().notifier<UpdatingKeys>(updatingKeysProvider)->start(
        UpdatingKey(resource), models::UpdatingScope::core);
    marks_[resource] = token;
    return token;
}

void GeoResourceAction::_stopUpdating(GeoResource resource, std::optional<std::int64_t> token) {
    auto it = marks_.find(resource);
    if (it == marks_.end()) return;
    // A caller with token 5 leaves a mark with token 7 alone, while a caller without a token
    // matches any mark.
    if (token && *token != it->second) return;
    // Copied out because erase invalidates the iterator.
    const std::int64_t stored = it->second;
    marks_.erase(it);
    ref().container().notifier<UpdatingKeys>(updatingKeysProvider)->stop(UpdatingKey(resource), stored);
}

}  // namespace app::providers::actions
