#pragma once
// Small text helpers shared by the windows: the note information counts, the first line of a
// plain text, the shown form of a date, the application's display name and a sort by several orderings.
// Pure functions; any thread.

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <functional>
#include <vector>

namespace brimwald {

struct TextStatistics {
  int words = 0;
  int characters = 0;
  int paragraphs = 0;
  friend bool operator==(const TextStatistics&, const TextStatistics&) = default;
};

// Words, characters and paragraphs of a plain text, as the note information shows them.
// Characters are user-perceived characters with every line break ("\n", "\r", "\r\n") set
// aside; when nothing else is left the result is (0, 0, 0). Words and paragraphs are counted
// over the whole text; every paragraph counts, empty ones included ("a\n\nb" has three).
TextStatistics textStatistics(const QString& text);

// How a date with its time reads wherever one is shown (the note's info, the last sync): the
// locale's full date, with its weekday and the month's name ("Thursday, December 10, 2026",
// "Donnerstag, 10. Dezember 2026"), then the locale's short time, joined by dateAtTime
// ("Thursday, December 10, 2026 at 9:05 AM"). The display format (for date fields; the joining
// words quoted) and the text of a local date and time.
QString fullDateFormat(const QLocale& locale);
QString dateTimeDisplayFormat(const QLocale& locale);
QString displayedDateTime(const QDateTime& when, const QLocale& locale);
// A day (a date, or a word such as "Today") and a time of it, as "%1 at %2" reads in the
// user's language.
QString dateAtTime(const QString& day, const QString& time);

// Skips leading spaces, tabs and line breaks, then returns the characters up to (not
// including) the next line break; "" when nothing else is there. Trailing spaces stay.
QString firstLineOfString(const QString& text);

// The application's display name (falling back to its name), "" when neither is set.
QString applicationName();

// An ordering test: negative when a comes before b, 0 when they are the same, positive after.
template <typename T>
using SortDescriptor = std::function<int(const T& a, const T& b)>;

// Sorts in place: the first descriptor that tells two elements apart decides their order.
// Elements that no descriptor tells apart (or no descriptors) keep no particular order.
template <typename T>
void sortByDescriptors(std::vector<T>& items, const std::vector<SortDescriptor<T>>& descriptors) {
  std::sort(items.begin(), items.end(), [&descriptors](const T& a, const T& b) {
    for (const auto& descriptor : descriptors) {
      const int result = descriptor(a, b);
      if (result != 0) return result < 0;
    }
    return false;
  });
}

}  // namespace brimwald
