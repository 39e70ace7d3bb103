/*
 * Exercises how the shelf's view state turns filters, search, sort and statuses into a saved view,
 * a list of chips and a query. Most checks start from one state with everything set, so a field
 * that a path forgets shows up as a difference in the compared text or list. The state is changed
 * through its setters and read back at once, with no server or screen involved.
 */
#include "features/shelf/shelf_view_state.h"

#include "util/json.h"

#include <QVariantMap>

#include <gtest/gtest.h>

#include <functional>

using namespace veltrane;

namespace {

// Joins each chip as "key|label", for example "tag|Tag: gift", so that one list comparison covers
// keys, texts and order together.
QStringList chipLabels(const ShelfViewState &state)
{
    QStringList out;
    for (const QVariant &chip : state.chips())
        out << chip.toMap().value(QStringLiteral("key")).toString() + QLatin1Char('|') +
                   chip.toMap().value(QStringLiteral("label")).toString();
    return out;
}

// A state with every filter of the dialog set, plus a search, a sort and two
// statuses; `unrated` adds the flag an "unrated" insights view starts with.
ShelfViewState everything(bool unrated = false)
{
    ShelfQuery::Fields f;
    f.author = QStringLiteral("Le Guin");
    f.genre = QStringLiteral("Fantasy");
    f.shelfName = QStringLiteral("Attic");
    f.physicalLocation = QStringLiteral("Box 3");
    f.tag = QStringLiteral("gift");
    f.unvalued = f.noCover = f.loaned = true;
    ShelfViewState state;
    // The dialog's setter leaves the unrated flag alone, so the flag has to come in through an
    // insights filter. Emptying the filter name afterwards doesn't take the applied flag back.
    if (unrated) {
        state.setInsightsFilter(QStringLiteral("unrated"));
        state.applyInsightsFilters();
        state.setInsightsFilter({});
    }
    state.setDialogFilters(f);
    state.setSearchText(QStringLiteral("dune"));
    state.setSort(ShelfViewState::ratingDesc);
    state.toggleStatus(ReadingStatus::read);
    state.toggleStatus(ReadingStatus::unread);
    return state;
}

} // namespace

TEST(ShelfViewState, SavedViewKeepsItsKeysAndOrder)
{
    const ShelfViewState state = everything();
    EXPECT_EQ(dumpJson(state.savedView()),
              R"({"sort":"ratingDesc","statuses":["read","unread"],"shelfName":"Attic","physicalLocation":"Box 3",)"
              R"("tag":"gift","author":"Le Guin","genre":"Fantasy","unvalued":true,"noCover":true,"loaned":true})");
    // A default state still writes each key, with empty or false values, rather than leaving unset
    // ones out.
    EXPECT_EQ(dumpJson(ShelfViewState().savedView()),
              R"({"sort":"dateAdded","statuses":[],"shelfName":"","physicalLocation":"","tag":"","author":"",)"
              R"("genre":"","unvalued":false,"noCover":false,"loaned":false})");

    // Read back, the view gives the same query; search and offset are not in it.
    ShelfViewState again;
    // Both values are there to be overwritten. On an untouched state the checks below would pass
    // even if applying a view left the old search and offset in place.
    again.setSearchText(QStringLiteral("typed early"));
    again.setOffset(300);
    again.applySavedView(state.savedView());
    ShelfViewState expected = state;
    expected.setSearchText({});
    EXPECT_TRUE(again.query() == expected.query());
    EXPECT_EQ(again.offset(), 0);
}

TEST(ShelfViewState, ChipsInDisplayOrderAndEachRemovesItsOwnValue)
{
    ShelfViewState state = everything(true);

    const QStringList all{
        "search|Search: dune",       "author|Author: Le Guin",  "genre|Genre: Fantasy",
        "shelfName|Shelf: Attic",    "physicalLocation|Location: Box 3", "tag|Tag: gift",
        "status:read|Read",          "status:unread|Unread",    "unvalued|No current value",
        "noCover|No cover",          "loaned|Loaned copies",    "unrated|Unrated copies",
    };
    // Has to hold before the loop, which takes both the keys to remove and the expected remainders
    // from this list.
    ASSERT_EQ(chipLabels(state), all);
    EXPECT_TRUE(state.hasAdvancedFilters());

    // Deleting one chip takes exactly that chip away, and changes the query
    // and the grid's key.
    for (int i = 0; i < all.size(); ++i) {
        ShelfViewState copy = state;
        // Cuts at the first bar, so "status:read|Read" gives "status:read". The status is part of
        // the key, which lets one status go while the other stays.
        const QString key = all[i].section(QLatin1Char('|'), 0, 0);
        ASSERT_TRUE(copy.removeChip(key)) << key.toStdString();
        QStringList rest = all;
        rest.removeAt(i);
        EXPECT_EQ(chipLabels(copy), rest) << key.toStdString();
        EXPECT_FALSE(copy.query() == state.query()) << key.toStdString();
        EXPECT_NE(copy.gridKey(QStringLiteral("local-v1")), state.gridKey(QStringLiteral("local-v1")))
            << key.toStdString();
    }
    ShelfViewState copy = state;
    // A status without a chip and a key that never has one, such as the sort, are both refused and
    // leave the chips as they were.
    EXPECT_FALSE(copy.removeChip(QStringLiteral("status:lost")));
    EXPECT_FALSE(copy.removeChip(QStringLiteral("sort")));
    EXPECT_EQ(chipLabels(copy), all);

    state.clear();
    EXPECT_TRUE(state.chips().isEmpty());
    EXPECT_FALSE(state.narrowed());
}

TEST(ShelfViewState, OnlyTheEightDialogFiltersComeFromTheDialog)
{
    ShelfViewState state;
    state.setInsightsFilter(QStringLiteral("unrated"));
    state.applyInsightsFilters();
    state.toggleStatus(ReadingStatus::reading);

    ShelfQuery::Fields dialog;
    dialog.tag = QStringLiteral("gift");
    // Search, unrated and statuses differ here from what the state holds, so copying the whole
    // struct would fail the checks below.
    dialog.search = QStringLiteral("not from the dialog");
    dialog.unrated = false;
    dialog.statuses = {};
    state.setDialogFilters(dialog);
    EXPECT_EQ(state.fields().tag, QStringLiteral("gift"));
    EXPECT_TRUE(state.fields().unrated);
    EXPECT_TRUE(state.searchText().isEmpty());
    EXPECT_EQ(state.statuses(), QList<ReadingStatus>{ReadingStatus::reading});
    EXPECT_TRUE(state.query().includeLoaned()) << "an insights view shows loaned copies too";
}
