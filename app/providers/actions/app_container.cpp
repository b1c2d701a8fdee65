#include "app/providers/actions/app_container.h"

#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/state/system.h"

namespace app::providers::actions {

namespace {
std::shared_ptr<Container>& held() {
    static auto* c = new std::shared_ptr<Container>();
    return *c;
}
}  // namespace

std::shared_ptr<Container> makeAppContainer(const models::AppState& appState, const models::Config& config) {
    std::vector<Override> overrides = buildAppStateOverrides(appState);
    for (auto& o : buildConfigOverrides(config)) overrides.push_back(std::move(o));
    auto container = std::make_shared<Container>(std::move(overrides));
    // A profile's parsed document comes from the core the container's controller reaches.
    setGetConfig([c = container.get()](std::int64_t profileId) {
        return c->read(coreHandlerProvider).controller->getConfig(profileId);
    });
    // The store action saves the settings and, listening to them, keeps them alive.
    container->notifier<StoreAction>(storeActionProvider);
    return container;
}

void setAppContainer(std::shared_ptr<Container> container) { held() = std::move(container); }

Container* appContainer() { return held().get(); }

}  // namespace app::providers::actions
