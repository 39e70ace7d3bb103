#pragma once

// Builds realistic libraries for benchmarks and tests: titles, authors,
// ISBNs in several notations, descriptions, covers, ratings, values,
// ownership states, copy extension records (shelves, locations, tags,
// formats, valuations), server copies and local-state rows, in the
// proportions a long-used catalogue has. Deterministic for a given seed.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace veltrane {
class Connection;
}

namespace veltrane::test {

struct LibraryProfile {
    int copies = 1000;
    std::uint32_t seed = 20240607;
    // Shares of all copies, in percent.
    int wishlistPercent = 8;
    int loanedPercent = 3;   // of the library copies
    int departedPercent = 3; // sold, gifted, donated or lost library copies
    int removedPercent = 1;
    int extensionPercent = 75; // copies with an extension record
    int shadowPercent = 60;    // copies the server has sent
};

// Values that occur in the generated library, for building queries that
// match a realistic share of it.
struct GeneratedLibrary {
    int copies = 0;
    QString commonAuthorPart; // a substring of a frequent author's name
    QString commonWord;       // a word that occurs in many titles
    QString genre;            // a category many copies carry
    QString shelfName;        // a named shelf as users type it
    QString physicalLocation;
    QString tag;
    QString hyphenatedIsbn;   // a stored ISBN-13 written with hyphens
};

// Writes the library into the (already migrated) database on `c` in one
// transaction, with prepared statements. Does not go through the
// repository: the rows look synced (dirty false, no outbox), as most rows of
// a real library do.
GeneratedLibrary generateLibrary(Connection &c, const LibraryProfile &profile = {});

// The description generateLibrary gives for the profile, without writing
// (for a library generated before with the same profile).
GeneratedLibrary describeLibrary(const LibraryProfile &profile = {});

} // namespace veltrane::test
