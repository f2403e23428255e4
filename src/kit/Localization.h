#pragma once
// Localised texts: L(table, key, english, comment).
//
// Every text the user reads goes through L with its table ("Application", "Encryption",
// "NoteView", ... ; empty for the default table "Localizable"), its key and its English text.
// Translations come from Qt translators installed on the application (context = table,
// source text = key, disambiguation = comment); without one the English text is shown, and the
// key itself only when no English text is given.
//
//   button->setText(L("Application", "generic.button.ok", "OK", "OK button"));
//   L({}, "Save", "Save");   // default table, the English text as its own key
//
// Threads: any thread (QCoreApplication::translate is thread safe); the translators are
// installed on the main thread at start-up before any window exists.

#include <QLocale>
#include <QString>

namespace brimwald {

// The localised text, or english when no translation exists (key when english is empty).
QString L(const QString& table, const QString& key, const QString& english, const QString& comment = {});

// A text that counts: Qt's numerus form. A translation gives its own plural forms for n (its
// source text is key, with "%n" where the number goes); without one, englishOne is used for
// n == 1 and englishOther for every other n, "%n" replaced by n in the locale's digits.
//
//   L("Viewer", "delete-notes-sheet.question", "Delete the selected note?",
//     "Delete the %n selected notes?", count);
QString L(const QString& table, const QString& key, const QString& englishOne, const QString& englishOther,
          qint64 n, const QString& comment = {});

// Loads "brimwald_<locale>.qm" from the application's translations (":/translations") and from
// folder when given, and installs it. Returns whether a translation was installed.
bool installTranslations(const QLocale& locale, const QString& folder = {});

}  // namespace brimwald
