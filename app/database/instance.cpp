/*
 * Creates the one process-wide Database on first use, with its file path looked up only when the
 * path function is called.
 */
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "app/common/paths.h"
#include "app/database/database.h"

namespace app::database {

Database::PathFn Database::_openConnection() {
    return [] { return common::appPath().databasePath(); };
}

Post Database::applicationPost() {
    return [](std::function<void()> fn) {
        QCoreApplication* app = QCoreApplication::instance();
        // With no application there is no event loop to queue on, so fn runs at once on the
        // calling thread.
        if (!app) {
            fn();
            return;
        }
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    };
}

Database& Database::_database() {
    // Destroyed at exit, after what was sent has run.
    static Database instance(_openConnection(), applicationPost());
    return instance;
}

}  // namespace app::database
