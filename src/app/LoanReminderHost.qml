import QtQuick

// Wraps the holding page and the application view. It will hand the open
// library's due loans to the loan-reminder service; this platform has no
// reminder backend, so it passes none and shows its child unchanged. Part of
// the application frame, so the frame names no feature.
Item {
    // The open library, set only while its scope and database file are loaded.
    property string libraryId: ""
}
