import QtQuick

// Wraps the navigator of the application view once. It shows its child
// unchanged; the weekly folder-backup check it will run while it lives
// (every 900 seconds, after the first frame, on return to the foreground and
// when the active library changes) belongs to the backup subsystem.
Item {
    objectName: "local-protection-lifecycle"
}
