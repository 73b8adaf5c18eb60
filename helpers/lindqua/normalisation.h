// Dates into the system's "DD-MM-YY" form and person names into given names
// first, family name last.
#pragma once

#include <QString>

#include <optional>

namespace lindqua {

// The current year of the user's calendar; the dates' upper limit is five
// years after it. Passed in so tests fix it.
int currentCalendarYear();

// A free date text in the form "DD-MM-YY", or nothing.
std::optional<QString> normalizedDate(const QString &text, int currentYear = currentCalendarYear());

// One day/month/year triple of digit texts, checked against the calendar
// and the years 1990..currentYear+5; two-digit years are 1950..2049.
std::optional<QString> formattedDate(const QString &day, const QString &month, const QString &year,
                                     int currentYear = currentCalendarYear());

// A labelled form name or a "FAMILY, Title GIVEN" layout as "Given Family",
// or nothing when the text has none of these layouts.
std::optional<QString> normalizedName(const QString &text);

// The words of a labelled name part up to the first stop word.
QString cleanLabeledNamePart(const QString &text);
// Letters, apostrophes and hyphens only, each word capitalised.
QString titleCasedName(const QString &text);

}  // namespace lindqua
