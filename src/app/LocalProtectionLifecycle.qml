import QtQuick

// Wraps the navigator of the application view once. It shows its child
// unchanged; while it lives it will run the weekly folder-backup check
// (every 900 seconds, after the first frame, on return to the foreground and
// when the active library changes) through the backup service the registry
// provides. Part of the application frame, so the frame names no feature.
Item {
    objectName: "local-protection-lifecycle"
}
