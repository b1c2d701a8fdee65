import QtQuick

// A scaffold with only a title, actions and a body.
CommonScaffold {
    isLoading: false
}
