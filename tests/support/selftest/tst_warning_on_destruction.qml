import QtQuick
import QtTest

// A warning while a temporary object is destroyed after its test.
TestCase {
    name: "WarningOnDestruction"

    Component {
        id: noisy
        QtObject { Component.onDestruction: noSuchFunction() }
    }

    function init() { failOnWarning(/.?/) }

    function test_creates() { verify(createTemporaryObject(noisy, null)) }
}
