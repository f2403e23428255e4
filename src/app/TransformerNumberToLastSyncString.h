#pragma once
// The text of the last sync time ("LastCloudKitSyncStatus", seconds since 1970-01-01 00:00 UTC)
// as the Sync preferences pane shows it:
//
//   value                                  text
//   0                                      "Never"                (sync.message.never)
//   today (by the clock, local time)       "Today at 3:45 PM"
//   yesterday                              "Yesterday at 3:45 PM"
//   any other moment                       "Monday, December 7, 2026 at 3:45 PM"
//   absent, not a number                   nothing
//
// Full date and short time in the current locale, as the note's info writes its dates
// (kit/TextHelpers.h displayedDateTime); Qt has no relative date words, so "Today" and
// "Yesterday" are our own texts, decided against the injected clock. The user defaults
// keep every scalar as text in their file, so a string that is a whole decimal number counts
// as that number; any other string is not a number.
//
// The application registers it with UserDefaults under "TransformerNumberToLastSyncString" for
// bound labels. Main thread (locale and translations).

#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace brimwald {

class Clock;

class TransformerNumberToLastSyncString {
 public:
  // clock null: the system clock.
  explicit TransformerNumberToLastSyncString(std::shared_ptr<const Clock> clock = nullptr);

  static QString name() { return QStringLiteral("TransformerNumberToLastSyncString"); }
  static bool allowsReverseTransformation() { return false; }

  std::optional<QString> transformedValue(const QVariant& value) const;

  // Registers a transformer on the system clock under name() (bound labels show "" for none).
  static void registerShared();

 private:
  std::shared_ptr<const Clock> clock_;
};

}  // namespace brimwald
