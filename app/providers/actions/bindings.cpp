// The bindings of the providers that actions.h declares (see kinds.h).

#include "app/providers/actions/actions.h"

namespace app::providers {

// The instantiations are placed in this one source file, and a newly declared notifier or family
// value type needs its own line here.
template ZV_BIND_FUNCTION(actions::CoreHandle);
template ZV_BIND_FUNCTION(std::optional<models::Profile>);
template ZV_BIND_NOTIFIER(actions::SetupAction);
template ZV_BIND_NOTIFIER(actions::CoreAction);
template ZV_BIND_NOTIFIER(actions::CommonAction);
template ZV_BIND_NOTIFIER(actions::UpdatingAction);
template ZV_BIND_NOTIFIER(actions::ProxiesAction);
template ZV_BIND_NOTIFIER(actions::ProfilesAction);
template ZV_BIND_NOTIFIER(actions::SystemAction);
template ZV_BIND_NOTIFIER(actions::StoreAction);
template ZV_BIND_NOTIFIER(actions::NodeProfileAction);
template ZV_BIND_NOTIFIER(actions::GeoResourceAction);

namespace actions {

// The handle stores only the controller's address, so copies of a handle all reach the same
// controller.
CoreHandle coreHandler(Ref&) { return CoreHandle{&core::coreController()}; }

// Both reads are watches, so the result follows a change of the selected id as well as a change of
// the profile found under that id.
std::optional<Profile> currentProfile(Ref& ref) {
    return ref.watch(profileProvider(ref.watch(currentProfileIdProvider)));
}

std::optional<Profile> nodeProfile(Ref& ref) {
    return ref.watch(profileProvider(ref.watch(nodeProfileIdProvider)));
}

}  // namespace actions

}  // namespace app::providers
