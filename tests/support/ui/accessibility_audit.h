#pragma once

#include <QStringList>

#include <gtest/gtest.h>

class QQuickWindow;

namespace veltrane::test {

// What a screen reader misses of what the window shows, one line per gap
// (empty when there is none). It walks the accessible tree from the window,
// as a screen reader does, and then every item a sighted user sees:
// - a visible text that is neither in the tree itself nor carried by the
//   name or description of an item above it that is (a card or button
//   that speaks for its texts) or of one beside it in the same container
//   (a label next to the field it names);
// - a button, check box, field, drop-down, dialog or heading without a name;
// - a control that is disabled but reports itself enabled;
// - two buttons with one name and one description, which a list of
//   controls cannot tell apart.
// Texts inside fields and drop-downs are their values and not checked.
QStringList accessibilityGaps(QQuickWindow *window);

// For EXPECT_TRUE: success without gaps, else a failure that lists them.
::testing::AssertionResult noAccessibilityGaps(QQuickWindow *window);

} // namespace veltrane::test
