/*
 * Defines the error that Subscribe returns after the stream has closed.
 */
#include "core/engine/common/observable/observable.h"

namespace core::observable {

const Error ErrObservableClosed = errors::Sentinel("observable is closed");

}  // namespace core::observable
