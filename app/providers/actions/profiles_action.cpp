#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QUrl>

#include <filesystem>

#include "app/common/coro.h"
#include "app/common/ftp.h"
#include "app/common/paths.h"
#include "app/common/strings.h"
#include "app/core/core_rpc.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"

namespace app::providers::actions {

using common::commonPrint;
using enums::LogLevel;
namespace fs = std::filesystem;

// ---- The subscription download ----

namespace {

Downloader& downloadHook() {
    static Downloader hook;
    return hook;
}

std::string Unquoted(std::string v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

std::optional<std::string> FileNameOfDisposition(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::optional<std::string> plain, extended;
    std::size_t start = 0;
    const std::string& h = *header;
    while (start <= h.size()) {
        const std::size_t end = std::min(h.find(';', start), h.size());
        std::string part = h.substr(start, end - start);
        const std::size_t eq = part.find('=');
        if (eq != std::string::npos) {
            std::string key = Unquoted(part.substr(0, eq));
            for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = Unquoted(part.substr(eq + 1));
            if (key == "filename*") {
                // charset'language'value
                const std::size_t q = value.find('\'');
                const std::size_t q2 = q == std::string::npos ? std::string::npos : value.find('\'', q + 1);
                const std::string encoded = q2 == std::string::npos ? value : value.substr(q2 + 1);
                extended = QUrl::fromPercentEncoding(QByteArray::fromStdString(encoded)).toStdString();
            } else if (key == "filename") {
                plain = value;
            }
        }
        start = end + 1;
    }
    std::optional<std::string> name = extended ? extended : plain;
    if (!name) return std::nullopt;
    std::string clean;
    for (char ch : *name) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) continue;
        clean.push_back(ch);
    }
    if (clean.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    return clean;
}

Downloader defaultDownloader() {
    return [](const std::string& url, const std::string& userAgent) {
        // Qt has no FTP: such a subscription comes through the app's own client, without headers.
        if (QUrl(QString::fromStdString(url)).scheme() == QLatin1String("ftp")) {
            Deferred<Download> out;
            Deferred<std::string> got =
                common::ftpGet(url, {.maxBytes = kMaxSubscriptionBytes, .idleMs = kSubscriptionIdleMs});
            got.onDone([got, out]() mutable {
                if (const auto e = got.error()) return out.fail(e);
                out.complete(Download{.bytes = got.get()});
            });
            return out;
        }
        static QNetworkAccessManager* manager = [] {
            auto* m = new QNetworkAccessManager(QCoreApplication::instance());
            m->setProxy(QNetworkProxy::NoProxy);
            return m;
        }();
        Deferred<Download> out;
        QNetworkRequest request{QUrl(QString::fromStdString(url))};
        if (!userAgent.empty()) request.setRawHeader("User-Agent", QByteArray::fromStdString(userAgent));
        request.setTransferTimeout(kSubscriptionIdleMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = manager->get(request);
        auto body = std::make_shared<std::string>();
        auto tooLarge = std::make_shared<bool>(false);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, tooLarge] {
            const QByteArray chunk = reply->readAll();
            if (body->size() + static_cast<std::size_t>(chunk.size()) > kMaxSubscriptionBytes) {
                *tooLarge = true;
                reply->abort();
                return;
            }
            body->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, tooLarge, out]() mutable {
            reply->deleteLater();
            if (*tooLarge) {
                out.fail(std::make_exception_ptr(common::MessageException("The subscription is larger than 64 MiB")));
                return;
            }
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Qt reports its transfer time-out as a cancelled operation.
            if (reply->error() == QNetworkReply::OperationCanceledError) {
                const std::string seconds = std::to_string(kSubscriptionIdleMs / 1000);
                out.fail(std::make_exception_ptr(
                    common::MessageException("The subscription did not answer within " + seconds + " s")));
                return;
            }
            if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
                std::string text = reply->errorString().toStdString();
                if (status) text += " (HTTP " + std::to_string(status) + ")";
                out.fail(std::make_exception_ptr(common::MessageException(text)));
                return;
            }
            const QByteArray rest = reply->readAll();
            if (body->size() + static_cast<std::size_t>(rest.size()) > kMaxSubscriptionBytes) {
                out.fail(std::make_exception_ptr(common::MessageException("The subscription is larger than 64 MiB")));
                return;
            }
            body->append(rest.constData(), static_cast<std::size_t>(rest.size()));
            Download d;
            d.bytes = std::move(*body);
            if (reply->hasRawHeader("subscription-userinfo")) {
                d.userInfo = reply->rawHeader("subscription-userinfo").toStdString();
            }
            if (reply->hasRawHeader("content-disposition")) {
                d.contentDisposition = reply->rawHeader("content-disposition").toStdString();
            }
            out.complete(std::move(d));
        });
        return out;
    };
}

void setDownloader(Downloader download) { downloadHook() = std::move(download); }

// ---- The profile's document ----

struct ProfilesAction::Steps {
    // Writes `bytes` to a fresh temporary file, lets the core validate it, then moves it over the
    // profile's document; a refused document leaves the old one.
    static QCoro::Task<Profile> saveFile(Profile profile, core::CoreController* core, std::string bytes) {
        const fs::path temp = common::appPath().tempFilePath();
        common::safeWriteAsString(temp, bytes);
        std::string message;
        try {
            auto validating = core->validateConfig(temp.string());
            message = co_await validating;
        } catch (...) {
            common::safeDelete(temp);
            throw;
        }
        if (!message.empty()) {
            common::safeDelete(temp);
            throw common::MessageException(message);
        }
        const fs::path target = common::appPath().getProfilePath(profile.id);
        fs::create_directories(target.parent_path());
        std::error_code ec;
        fs::rename(temp, target, ec);
        if (ec) {
            common::safeDelete(temp);
            common::writeFileAtomically(target, bytes);
        }
        co_return profile.copyWith({.lastUpdateDate = models::DateTime::now()});
    }

    static QCoro::Task<Profile> update(Profile profile, core::CoreController* core, std::string userAgent) {
        if (!downloadHook()) downloadHook() = defaultDownloader();
        const Download d = co_await downloadHook()(profile.url, userAgent);
        const std::string label = common::takeFirstValid(
            profile.label, {FileNameOfDisposition(d.contentDisposition).value_or(""), std::to_string(profile.id)});
        Profile next = profile.copyWith({.label = label,
                                         .subscriptionInfo = models::SubscriptionInfo::formHString(d.userInfo)});
        auto saving = ProfilesAction::saveFile(next, *core, d.bytes);
        co_return co_await saving;
    }

    static QCoro::Task<void> addFromUrl(ProfilesAction* self, std::string url) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        c.notifier<CurrentPageLabel>(currentPageLabelProvider)->toProfiles();
        if (profile::isShareLinkText(url)) {
            auto importing = c.notifier<NodeProfileAction>(nodeProfileActionProvider)->importWithFeedback(url);
            co_await importing;
            co_return;
        }
        core::CoreController* core = &self->_core();
        std::function<Deferred<Profile>()> task = [url, core] {
            return ProfilesAction::update(Profile::normal(std::nullopt, url), *core, G().ua());
        };
        const std::optional<std::string> tag = "profiles", title = "Add profile";
        auto adding = G().loadingRun<Profile>(task, tag, false, title);
        auto added = co_await adding;
        if (added && *mounted) self->putProfile(*added);
    }

    static QCoro::Task<void> updateProfile(ProfilesAction* self, Profile profile, bool showLoading) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        auto keys = c.notifier<UpdatingKeys>(updatingKeysProvider);
        std::optional<std::int64_t> token;
        if (showLoading) token = keys->start(profile.updatingKey(), models::UpdatingScope::local);
        std::exception_ptr failure;
        try {
            auto profiles = c.notifier<Profiles>(profilesProvider);
            profiles->put(profile);
            auto updating = ProfilesAction::update(profile, self->_core(), G().ua());
            const Profile updated = co_await updating;
            if (!*mounted) co_return;
            // A profile deleted during the download stays deleted (its file goes with it).
            if (!models::ProfilesExt::getProfile(c.read(profilesProvider), updated.id)) {
                common::safeDelete(common::appPath().getProfilePath(updated.id));
                commonPrint.log("profile " + std::to_string(updated.id) + " was deleted during its update",
                                LogLevel::info);
            } else {
                profiles->put(updated);
            }
            if (c.read(currentProfileIdProvider) == updated.id) {
                c.notifier<SetupAction>(setupActionProvider)->applyProfileDebounce(false, true);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*mounted) co_return;
        if (token) keys->stop(profile.updatingKey(), *token);
        if (failure) std::rethrow_exception(failure);
    }

    static QCoro::Task<void> autoUpdate(ProfilesAction* self) {
        const auto mounted = self->ref().mountedFlag();
        const auto profiles = self->ref().container().read(profilesProvider);
        for (const auto& p : profiles) {
            if (!isDue(p, models::DateTime::now())) continue;
            try {
                auto updating = self->updateProfile(p, false);
                co_await updating;
            } catch (...) {
                commonPrint.log("auto update " + p.realLabel() + " failed: " +
                                    common::compactError(std::current_exception()),
                                LogLevel::warning);
            }
            if (!*mounted) co_return;
        }
    }

    static QCoro::Task<void> deleteProfile(ProfilesAction* self, std::int64_t id) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        auto deleting = c.notifier<Profiles>(profilesProvider)->del(id);
        co_await deleting;
        if (!*mounted) co_return;
        co_await self->_clearEffect(id);
        if (!*mounted) co_return;
        if (c.read(currentProfileIdProvider) != id) co_return;
        const auto rest = c.read(profilesProvider);
        auto current = c.notifier<CurrentProfileId>(currentProfileIdProvider);
        if (!rest.empty()) {
            current->setState(rest[0].id);
        } else {
            current->setState(std::nullopt);
            auto stopping = c.notifier<SetupAction>(setupActionProvider)->setRunning(false);
            co_await stopping;
        }
    }

    static QCoro::Task<void> clearEffect(ProfilesAction* self, std::int64_t id) {
        try {
            // Inside the home directory only; a link is removed, never followed.
            const fs::path file = common::appPath().getProfilePath(id);
            std::error_code ec;
            if (fs::is_symlink(file, ec) || fs::exists(file, ec)) fs::remove(file, ec);
        } catch (...) {
        }
        try {
            const std::string answer = co_await self->_core().clearEffect(id);
            if (!answer.empty()) commonPrint.log(answer, LogLevel::warning);
        } catch (...) {
            const auto e = std::current_exception();
            commonPrint.log("clearEffect(" + std::to_string(id) + ") failed: " + common::compactError(e),
                            core::coreFailureLogLevel(e));
        }
    }
};

core::CoreController& ProfilesAction::_core() { return *ref().container().read(coreHandlerProvider).controller; }

Deferred<Profile> ProfilesAction::saveFile(Profile profile, core::CoreController& core, std::string bytes) {
    return common::Start(Steps::saveFile(std::move(profile), &core, std::move(bytes)));
}

void ProfilesAction::setProfileAndAutoApply(const Profile& profile) {
    Container& c = ref().container();
    c.notifier<Profiles>(profilesProvider)->put(profile);
    if (c.read(currentProfileIdProvider) == profile.id) {
        c.notifier<SetupAction>(setupActionProvider)->applyProfileDebounce();
    }
}

Deferred<Profile> ProfilesAction::update(Profile profile, core::CoreController& core, std::string userAgent) {
    return common::Start(Steps::update(std::move(profile), &core, std::move(userAgent)));
}

Deferred<std::optional<Profile>> ProfilesAction::checkAndUpdateAndCopy(Profile profile, core::CoreController& core,
                                                                       std::string userAgent) {
    std::error_code ec;
    const fs::path file = common::appPath().getProfilePath(profile.id);
    if (profile.url.empty() || fs::exists(fs::symlink_status(file, ec)))
        return Deferred<std::optional<Profile>>::ready(std::nullopt);
    Deferred<std::optional<Profile>> out;
    auto updating = update(std::move(profile), core, std::move(userAgent));
    updating.onSettled([out, updating](std::exception_ptr e) mutable {
        if (e) {
            out.fail(e);
        } else {
            out.complete(std::optional<Profile>(updating.get()));
        }
    });
    return out;
}

bool ProfilesAction::isDue(const Profile& p, const models::DateTime& now) {
    if (!p.autoUpdate || p.url.empty()) return false;
    if (!p.lastUpdateDate) return true;
    return p.lastUpdateDate->micros + p.autoUpdateDuration.count() < now.micros;
}

Deferred<void> ProfilesAction::addProfileFormURL(const std::string& url) {
    return common::Start(Steps::addFromUrl(this, url));
}

void ProfilesAction::putProfile(const Profile& profile) {
    Container& c = ref().container();
    c.notifier<Profiles>(profilesProvider)->put(profile);
    if (!c.read(currentProfileIdProvider)) {
        c.notifier<CurrentProfileId>(currentProfileIdProvider)->setState(profile.id);
    }
}

Deferred<void> ProfilesAction::updateProfile(const Profile& profile, bool showLoading) {
    return common::Start(Steps::updateProfile(this, profile, showLoading));
}

Deferred<void> ProfilesAction::autoUpdateProfiles() { return common::Start(Steps::autoUpdate(this)); }

Deferred<std::string> ProfilesAction::validateConfigWithData(const std::string& text) {
    return _core().validateConfigWithData(text);
}

Deferred<void> ProfilesAction::deleteProfile(std::int64_t profileId) {
    return common::Start(Steps::deleteProfile(this, profileId));
}

Deferred<void> ProfilesAction::_clearEffect(std::int64_t profileId) {
    return common::Start(Steps::clearEffect(this, profileId));
}

void ProfilesAction::updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) {
    Container& c = ref().container();
    const auto profile = CurrentProfile(c);
    if (!profile) return;
    const std::string* now = profile->selectedMap.find(groupName);
    if (now && *now == proxyName) return;
    auto entries = profile->selectedMap.entries();
    entries.emplace_back(groupName, proxyName);
    c.notifier<Profiles>(profilesProvider)->put(profile->copyWith({.selectedMap = models::StrMap(std::move(entries))}));
}

}  // namespace app::providers::actions
