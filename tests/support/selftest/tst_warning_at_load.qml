import QtQuick
import QtTest

// A warning while the file loads, before any test function runs.
Item {
    property int broken: noSuchName

    TestCase {
        name: "WarningAtLoad"
        function test_passes() { verify(true) }
    }
}
