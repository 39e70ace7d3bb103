#pragma once

#include <QString>
#include <optional>

namespace veltrane {

// A series name and number found in a book title. A match may give a number
// without a name; a title without a series gives SeriesParse::none().
struct SeriesParse {
    std::optional<QString> series;
    std::optional<double> number;

    // The one shared result for a title without a series: both fields empty.
    static const SeriesParse &none();
};

// Finds "(Series, Book 2)" / "[Series #2]" anywhere in the title, or else a
// trailing " - Series Vol. 2" (also with an en or em dash or a colon).
SeriesParse parseSeriesFromTitle(const QString &title);

} // namespace veltrane
