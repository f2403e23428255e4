#pragma once
// The user's preferences and small remembered values ("user defaults").
//
// One INI file, <configFolder>/Brimwald.conf (Paths::configFolder()), opened by explicit path
// and shared as a std::shared_ptr<QSettings>: the same object is handed to the sync engine
// (CloudDependencies::userDefaults), which writes "LastCloudKitSyncStatus" into it.
//
// Reading a key answers, in this order: the value stored in the file, the registered value
// (registerDefaults), nothing. Registered values live in memory only and are never written;
// revertToInitialValues() drops the stored values of the registered keys so that they answer
// their registered values again, and leaves every other key alone.
//
// Typed getters coerce as the old platform's defaults did, because the INI file keeps every
// scalar as text: a missing key reads 0, false, or nothing; "true"/"YES"/a non-zero number read
// as true; an integer reads as a double and a double is cut to an integer; a number reads as a
// string in its shortest decimal form.
//
// Colours and paragraph styles are stored as text in the formats below; data that does not parse
// reads as nothing (never a crash, never a half-read value).
//
//   colour            "rgba(R,G,B,A)" with four decimal integers 0..255, e.g. "rgba(237,94,27,255)"
//   paragraph style   "ps1:" followed by a compact JSON object; every member is optional and
//                     defaults to the ParagraphStyle default:
//                       "align": "natural" | "left" | "right" | "center" | "justified"
//                       "dir":   "natural" | "ltr" | "rtl"
//                       "minLH", "maxLH", "before", "after", "head", "firstHead", "tail": numbers
//                       "tabs":  [[location, "left" | "right" | "center" | "decimal"], ...]
//                     Never change the meaning of "ps1:"; add "ps2:" instead.
//
// Threads: main thread only (the sync engine writes its key on the main queue too).
// Callers: the application start-up registers the defaults once; every window reads and writes
// through UserDefaults::standard(); preference panes bind controls with the bind* functions.

#include "richtext/TextAttributes.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QComboBox;
class QLabel;
class QSlider;

namespace brimwald {

class UserDefaults : public QObject {
  Q_OBJECT
 public:
  // Opens (or will create) the INI file at filePath. Nothing is written until a value is set.
  explicit UserDefaults(const QString& filePath, QObject* parent = nullptr);
  ~UserDefaults() override;

  // <Paths::configFolder()>/Brimwald.conf, read from the environment at each call.
  static QString defaultFilePath();
  // The process's defaults, opened at defaultFilePath() on first use.
  static UserDefaults& standard();
  // Replaces the process's defaults (tests; null: open defaultFilePath() again on next use).
  // Returns the one replaced.
  static std::shared_ptr<UserDefaults> setStandard(std::shared_ptr<UserDefaults> defaults);

  // The shared settings object (the same one for the whole life of this UserDefaults).
  const std::shared_ptr<QSettings>& settings() const { return settings_; }
  QString filePath() const;

  // Adds these keys and values to the registered dictionary (in memory only). The registered
  // dictionary is also the set of initial values that revertToInitialValues() returns to.
  void registerDefaults(const QVariantMap& values);
  const QVariantMap& registeredDefaults() const { return registered_; }

  // The stored value, else the registered value, else an invalid QVariant.
  QVariant object(const QString& key) const;
  // Whether the file holds a value for key (registered values do not count).
  bool hasStoredValue(const QString& key) const;

  bool boolValue(const QString& key) const;
  qint64 integer(const QString& key) const;
  double doubleValue(const QString& key) const;
  float floatValue(const QString& key) const { return static_cast<float>(doubleValue(key)); }
  // Nothing when the key is missing or its value is not a string or a number.
  std::optional<QString> string(const QString& key) const;
  // A list value; a single string reads as a list of one; anything else as nothing.
  std::optional<QStringList> stringList(const QString& key) const;
  QByteArray data(const QString& key) const;

  // Stores a value (an invalid QVariant removes the key). Emits changed(key).
  void set(const QString& key, const QVariant& value);
  // Removes the stored value; the key answers its registered value again. Emits changed(key).
  void remove(const QString& key);
  // Removes the stored value of every registered key. Emits changed for each of them.
  void revertToInitialValues();
  // Writes pending changes to the file now (they are written soon anyway).
  void synchronize();
  // For code that wrote through settings() directly (the sync engine): emits changed(key).
  void noteExternalChange(const QString& key);

  // Colours and paragraph styles in the formats of the table above. Setting nothing removes.
  std::optional<RgbaColor> color(const QString& key) const;
  void setColor(const QString& key, const std::optional<RgbaColor>& color);
  std::optional<ParagraphStyle> paragraphStyle(const QString& key) const;
  void setParagraphStyle(const QString& key, const std::optional<ParagraphStyle>& style);

  // The encodings themselves (for tests and for other stores of the same values).
  static QString encodeColor(const RgbaColor& color);
  static std::optional<RgbaColor> decodeColor(const QVariant& value);
  static QString encodeParagraphStyle(const ParagraphStyle& style);
  static std::optional<ParagraphStyle> decodeParagraphStyle(const QVariant& value);

  // Coercions used by the typed getters, on any value.
  static bool toBool(const QVariant& value);
  static qint64 toInteger(const QVariant& value);
  static double toDouble(const QVariant& value);

  // Named value transformers for bindings: a function from the stored value to the shown one
  // (and, for two-way bindings, back). Registering a name again replaces it.
  struct ValueTransformer {
    std::function<QVariant(const QVariant&)> transform;
    std::function<QVariant(const QVariant&)> reverseTransform;  // may be empty
  };
  static void registerValueTransformer(const QString& name, ValueTransformer transformer);
  static std::optional<ValueTransformer> valueTransformer(const QString& name);
  // Built in: "NegateBoolean" (both ways).
  static inline const QString negateBooleanTransformerName = QStringLiteral("NegateBoolean");

 signals:
  // A key's value may have changed (set, remove, revert, noteExternalChange).
  void changed(const QString& key);

 private:
  std::shared_ptr<QSettings> settings_;
  QVariantMap registered_;
};

// Bindings of controls to keys: the control shows the key's value now and whenever it changes,
// and writes the key when the user changes the control. Each binding lives as long as the
// control (and ends with the defaults object). `defaults` null: UserDefaults::standard().
// A check box shows the Boolean (inverted: its negation).
void bindCheckBox(QAbstractButton* checkBox, const QString& key, bool inverted = false,
                  UserDefaults* defaults = nullptr);
// A combo box shows the integer as its current index.
void bindComboBox(QComboBox* comboBox, const QString& key, UserDefaults* defaults = nullptr);
// A slider shows the integer as its value.
void bindSlider(QSlider* slider, const QString& key, UserDefaults* defaults = nullptr);
// A label shows the value through the named transformer (none: the value as a string).
void bindLabel(QLabel* label, const QString& key, const QString& transformerName = {},
               UserDefaults* defaults = nullptr);

}  // namespace brimwald
