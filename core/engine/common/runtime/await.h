#pragma once

// What a file that defines or awaits tasks needs: the complete task type (runtime.h only declares
// it, so that headers naming tasks stay light).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/runtime.h"
