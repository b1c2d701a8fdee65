#include "app/manager/whitelist_binding.h"

#include "app/common/net/firewall_client.h"
#include "app/providers/actions/actions.h"
#include "app/providers/config.h"
#include "app/providers/state/system.h"
#include "app/providers/whitelist_client.h"

namespace app::manager {

namespace a = providers::actions;
namespace p = providers;
using models::ZelkFirewallProps;

WhitelistBindingDeps appWhitelistDeps(p::Container& container) {
    p::Container* c = &container;
    WhitelistBindingDeps deps;
    deps.client = [c] {
        // The route the requests take follows the proxy at each request.
        p::setWhitelistProxyState([c] { return c->read(p::isStartProvider); },
                                  [c] { return c->read(p::suspendProvider); });
        return p::makeZelkFirewallClient(common::net::zelkServiceOrigins());
    };
    deps.apply = [c] {
        return c->notifier<a::SetupAction>(a::setupActionProvider)
            ->applyProfile(a::ApplyOptions{.silence = true});
    };
    return deps;
}

WhitelistBinding::WhitelistBinding(p::Container& container, WhitelistBindingDeps deps)
    : container_(container), deps_(std::move(deps)) {
    init_ = container_.listen<bool>(
        p::initProvider,
        [this](const std::optional<bool>&, const bool& ready) {
            if (ready && !zelk_) create();
        },
        true);
}

WhitelistBinding::~WhitelistBinding() {
    if (!zelk_) return;
    if (p::appWhitelistSchedulers().zelk == zelk_.get()) p::setAppWhitelistSchedulers({});
    coordinator_->dispose();
    zelk_->dispose();
    mosk_->dispose();
}

void WhitelistBinding::onResumed() {
    if (!zelk_) return;
    zelk_->pollIfDue();
    mosk_->pollIfDue();
}

void WhitelistBinding::create() {
    p::Container* c = &container_;
    auto settings = [c] { return c->read(p::zelkFirewallSettingProvider); };
    auto client = deps_.client();
    zelk_ = std::make_unique<p::WhitelistScheduler>(p::zelkWhitelistService(), settings, client,
                                                    container_.clock());
    mosk_ = std::make_unique<p::WhitelistScheduler>(p::moskWhitelistService(), settings, client,
                                                    container_.clock());
    coordinator_ = std::make_unique<p::WhitelistCoordinator>(*zelk_, *mosk_, deps_.apply,
                                                             [c] { return c->read(p::initProvider); });
    p::WhitelistScheduler* zelk = zelk_.get();
    p::WhitelistScheduler* mosk = mosk_.get();
    settings_ = container_.listen<ZelkFirewallProps>(
        p::zelkFirewallSettingProvider,
        [zelk, mosk](const std::optional<ZelkFirewallProps>& before, const ZelkFirewallProps& now) {
            zelk->settingsChanged(before, now);
            mosk->settingsChanged(before, now);
        });
    p::WhitelistCoordinator* coordinator = coordinator_.get();
    enable_ = container_.listen(
        p::zelkFirewallSettingProvider.select([](const ZelkFirewallProps& s) { return s.enable; }),
        std::function<void(const std::optional<bool>&, const bool&)>(
            [coordinator](const std::optional<bool>& before, const bool&) {
                if (before) coordinator->onEnableChanged();
            }));
    zelk_->start();
    mosk_->start();
    p::setAppWhitelistSchedulers({zelk, mosk});
}

}  // namespace app::manager
