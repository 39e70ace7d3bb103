#include "data/models/isbn.h"

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

struct IsbnCase {
    const char16_t *input;
    const char16_t *expected; // nullptr: no valid ISBN
};

} // namespace

TEST(CanonicalIsbn13, NormalisesValidIsbnsAndRejectsTheRest)
{
    const IsbnCase cases[] = {
        // ISBN-10 to ISBN-13, with any blanks and hyphens between the groups.
        {u"0-306-40615-2", u"9780306406157"},
        {u"0306406152", u"9780306406157"},
        {u"  0 306 40615 2 ", u"9780306406157"},
        {u"\t0-306\u00A040615\u3000-2\uFEFF", u"9780306406157"},
        {u"0\u2028306\u200A406152", u"9780306406157"},
        {u"080442957x", u"9780804429573"},
        {u"080442957X", u"9780804429573"},
        {u"0-8044-2957-X", u"9780804429573"},
        // ISBN-13 kept as it is once compacted.
        {u"978-0-306-40615-7", u"9780306406157"},
        {u"9780306406157", u"9780306406157"},
        {u"979-10-90636-07-1", u"9791090636071"},
        // Check digit 0 (the "(10 - sum % 10) % 10" wrap).
        {u"978-0-00-000000-2", u"9780000000002"},
        {u"0000000000", u"9780000000002"},
        // Bad checksums and prefixes.
        {u"0306406153", nullptr},
        {u"9780306406158", nullptr},
        {u"9771234567003", nullptr},
        // X only counts as the last ISBN-10 character, never in an ISBN-13.
        {u"X306406152", nullptr},
        {u"97803064061X7", nullptr},
        {u"978030640615X", nullptr},
        // Anything else that is left over makes the text invalid.
        {u"ISBN 0306406152", nullptr},
        {u"0306406152.", nullptr},
        {u"0_306406152", nullptr},
        {u"12345", nullptr},
        {u"", nullptr},
        {u" - ", nullptr},
        {u"03064061520", nullptr},
        {u"97803064061570", nullptr},
        // U+0085 is trimmed elsewhere but is not an ISBN separator.
        {u"0306406152\u0085", nullptr},
        // Non-ASCII digits (Arabic-Indic, full-width) are not digits here.
        {u"\u0660\u0663\u0660\u0666\u0664\u0660\u0666\u0661\u0665\u0662", nullptr},
        {u"\uFF10306406152", nullptr},
        // A character outside the BMP.
        {u"030640615\U0001D7D0", nullptr},
    };
    for (const IsbnCase &c : cases) {
        const QString input = QString::fromUtf16(c.input);
        const std::optional<QString> result = canonicalIsbn13(input);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << input.toStdString();
            EXPECT_EQ(*result, QString::fromUtf16(c.expected)) << input.toStdString();
        } else {
            EXPECT_FALSE(result.has_value()) << input.toStdString() << " gave " << result->toStdString();
        }
    }
}

TEST(CanonicalIsbn13, NullGivesNull)
{
    EXPECT_FALSE(canonicalIsbn13(std::nullopt).has_value());
}

TEST(CanonicalIsbn13, IsIdempotentOnItsOwnResults)
{
    for (const char16_t *input : {u"0-306-40615-2", u"080442957x", u"979-10-90636-07-1"}) {
        const std::optional<QString> once = canonicalIsbn13(QString::fromUtf16(input));
        ASSERT_TRUE(once.has_value());
        EXPECT_EQ(canonicalIsbn13(once), once);
    }
}
