#pragma once

// The process's state container: start-up builds it from the app-state seeds and the stored
// settings, and the hooks of start-up and exit reach the actions through it.

#include <memory>

#include "app/models/app.h"
#include "app/models/config.h"
#include "app/providers/container.h"

namespace app::providers::actions {

// The app-state seeds first, then the settings seeds.
std::shared_ptr<Container> makeAppContainer(const models::AppState& appState, const models::Config& config);
void setAppContainer(std::shared_ptr<Container> container);
// Null until start-up has built it.
Container* appContainer();

}  // namespace app::providers::actions
