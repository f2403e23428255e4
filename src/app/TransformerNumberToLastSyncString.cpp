/*
 * Turns the stored time of the last sync, in seconds since 1970, into the text shown to the user.
 * The value is first reduced to a number, then zero and unusable values are sorted out, and what
 * remains is compared by calendar day with the clock's today. No result means that there is
 * nothing to show, which differs from "Never".
 */
#include "app/TransformerNumberToLastSyncString.h"

#include "foundation/Clock.h"
#include "kit/Localization.h"
#include "kit/TextHelpers.h"
#include "kit/UserDefaults.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <cmath>

namespace brimwald {

namespace {

QString text(const char* key, const char* english, const char* comment) {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QString::fromUtf8(comment));
}

// Accepts numbers and numeric text, so " 12.5 " gives 12.5, while "abc", a boolean or a null gives
// nothing. Text such as "nan" can still parse as a number; the caller's isfinite test stops it.
std::optional<double> numberIn(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return value.toDouble();
    case QMetaType::QString: {
      // What the defaults file gives back for a stored number.
      bool ok = false;
      const double number = value.toString().trimmed().toDouble(&ok);
      if (ok) return number;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// A null clock falls back to the system clock, so clock_ can be used without a test.
TransformerNumberToLastSyncString::TransformerNumberToLastSyncString(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock::shared()) {}

std::optional<QString> TransformerNumberToLastSyncString::transformedValue(const QVariant& value) const {
  const std::optional<double> seconds = numberIn(value);
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  if (*seconds == 0) return text("sync.message.never", "Never", "Indicates a sync has not happened yet.");
  // Beyond what a date can hold: nothing sensible to show.
  if (std::fabs(*seconds) > 1e13) return std::nullopt;
  // The limit above keeps the milliseconds within 1e16, well inside 64 bits. Rounding keeps
  // fractions of a second: 1.5 becomes 1500.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(*seconds * 1000.0))).toLocalTime();
  const QDate today = clock_->now().toLocalTime().date();
  const QLocale locale;
  QString day;
  // Local calendar days count, not elapsed hours: a sync at 23:50 reads "Yesterday" at 00:10,
  // twenty minutes later.
  if (when.date() == today) {
    day = text("sync.message.today", "Today", "The day of the last sync when it was today.");
  } else if (when.date() == today.addDays(-1)) {
    day = text("sync.message.yesterday", "Yesterday", "The day of the last sync when it was yesterday.");
  } else {
    // Any other day reads as every date and time of the windows does.
    return displayedDateTime(when, locale);
  }
  return dateAtTime(day, locale.toString(when.time(), QLocale::ShortFormat));
}

void TransformerNumberToLastSyncString::registerShared() {
  auto transformer = std::make_shared<TransformerNumberToLastSyncString>();
  UserDefaults::ValueTransformer named;
  // The lambda shares ownership, so the transformer lives as long as the registration holds it. No
  // text becomes an invalid variant, not an empty string.
  named.transform = [transformer](const QVariant& value) -> QVariant {
    const auto text = transformer->transformedValue(value);
    return text ? QVariant(*text) : QVariant();
  };
  UserDefaults::registerValueTransformer(name(), named);
}

}  // namespace brimwald
