#include "core/engine/component/sniffer/dispatcher.h"
