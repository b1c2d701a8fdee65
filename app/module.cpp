// The application module. Its code lives in its packages (app/enum, app/common, app/models and
// those that follow); this unit only gives the shared library a source of its own.
