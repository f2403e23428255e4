/*
 * Keeps typed preferences on top of one QSettings object and a map of registered fallbacks, and
 * ties widgets to single keys. Typed reads go through object(), which picks the stored or the
 * registered value, and then through a static coercion or decoder, since the file may hand a
 * number back as text. Writes change the settings first and emit changed afterwards; bound
 * controls listen to that signal and read the key again. Code that writes to the shared settings
 * object directly must call noteExternalChange() for the controls to follow. The process-wide
 * instance and the transformer table are function-local statics used without a lock of their own.
 */
#include "kit/UserDefaults.h"

#include "foundation/Paths.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSlider>

#include <cmath>
#include <limits>

namespace brimwald {

namespace {

// Holds the process-wide instance. It stays null until standard() or setStandard() fills it, and
// being a function-local static it is constructed on first use, whatever the order of other static
// objects.
std::shared_ptr<UserDefaults>& standardSlot() {
  static std::shared_ptr<UserDefaults> slot;
  return slot;
}

// The initialiser runs once, so the built-in entry is present before the first lookup or
// registration. Negation is its own inverse, which is why one lambda serves both directions.
QHash<QString, UserDefaults::ValueTransformer>& transformers() {
  static QHash<QString, UserDefaults::ValueTransformer> table = [] {
    QHash<QString, UserDefaults::ValueTransformer> t;
    auto negate = [](const QVariant& v) { return QVariant(!UserDefaults::toBool(v)); };
    t.insert(UserDefaults::negateBooleanTransformerName, {negate, negate});
    return t;
  }();
  return table;
}

// The words are matched as a whole, ignoring case and outer white space. The number getters test
// them first because leadingNumber() would read "true" as 0.
bool isTrueText(const QString& text) {
  const QString t = text.trimmed().toLower();
  return t == u"true" || t == u"yes";
}
bool isFalseText(const QString& text) {
  const QString t = text.trimmed().toLower();
  return t == u"false" || t == u"no";
}

// The leading number of a text, as the old platform's string-to-number conversions read it:
// white space skipped, then a decimal number; nothing numeric gives 0.
double leadingNumber(const QString& text) {
  // The pattern is anchored at the start only, so trailing text is ignored: " 12.5pt" gives 12.5,
  // and "pt 12" gives 0.
  static const QRegularExpression number(
      QStringLiteral("^\\s*([+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?)"));
  const auto match = number.match(text);
  if (!match.hasMatch()) return 0;
  bool ok = false;
  const double value = match.captured(1).toDouble(&ok);
  // A number too large for a double, such as "1e999", reads as 0 and not as infinity.
  return ok && std::isfinite(value) ? value : 0;
}

// Casting a double outside the qint64 range is undefined behaviour, so the ends are cut off first.
// The limit 9.2e18 lies a little below 2^63 (about 9.223e18); values between the two also become
// the maximum. 12.7 gives 12 and -12.7 gives -12.
qint64 clampToInteger(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<qint64>::max();
  if (value <= -9.2e18) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(value);  // cut towards zero
}

// These names are part of the stored paragraph style format. Renaming one makes styles already
// saved with it undecodable.
const char* alignmentName(TextAlignment a) {
  switch (a) {
    case TextAlignment::Natural: return "natural";
    case TextAlignment::Left: return "left";
    case TextAlignment::Right: return "right";
    case TextAlignment::Center: return "center";
    case TextAlignment::Justified: return "justified";
  }
  return "natural";
}
const char* directionName(WritingDirection d) {
  switch (d) {
    case WritingDirection::Natural: return "natural";
    case WritingDirection::LeftToRight: return "ltr";
    case WritingDirection::RightToLeft: return "rtl";
  }
  return "natural";
}
const char* tabName(TabAlignment t) {
  switch (t) {
    case TabAlignment::Left: return "left";
    case TabAlignment::Right: return "right";
    case TabAlignment::Center: return "center";
    case TabAlignment::Decimal: return "decimal";
  }
  return "left";
}

// Finds the enumerator by running the encoder's own naming function over the candidates, so
// reading and writing share one set of names. The comparison is exact, including case.
template <typename E, std::size_t N>
std::optional<E> enumFromName(const QString& name, const E (&values)[N], const char* (*namer)(E)) {
  for (E v : values) {
    if (name == QLatin1String(namer(v))) return v;
  }
  return std::nullopt;
}

// The tables list the values the decoder accepts. A new enumerator needs a row here as well as a
// case in its naming function; with the case alone it would be written but rejected on reading.
constexpr TextAlignment kAlignments[] = {TextAlignment::Natural, TextAlignment::Left, TextAlignment::Right,
                                         TextAlignment::Center, TextAlignment::Justified};
constexpr WritingDirection kDirections[] = {WritingDirection::Natural, WritingDirection::LeftToRight,
                                            WritingDirection::RightToLeft};
constexpr TabAlignment kTabs[] = {TabAlignment::Left, TabAlignment::Right, TabAlignment::Center,
                                  TabAlignment::Decimal};

const QLatin1String kParagraphStylePrefix("ps1:");

}  // namespace

UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent), settings_(std::make_shared<QSettings>(filePath, QSettings::IniFormat)) {}

// Others may still hold the shared settings object, so its own destruction can come much later;
// pending changes are written here without waiting for that.
UserDefaults::~UserDefaults() {
  settings_->sync();
}

QString UserDefaults::defaultFilePath() {
  return Paths::configFolder() + QStringLiteral("/Brimwald.conf");
}

// The reference stays valid only while the instance is kept alive: after setStandard() the
// replaced object lives on just as long as someone holds the returned pointer.
UserDefaults& UserDefaults::standard() {
  auto& slot = standardSlot();
  if (!slot) {
    QDir().mkpath(Paths::configFolder());
    slot = std::make_shared<UserDefaults>(defaultFilePath());
  }
  return *slot;
}

std::shared_ptr<UserDefaults> UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  // Moving out leaves the slot null, so passing null makes the next standard() call open the
  // default file again.
  auto previous = std::move(standardSlot());
  standardSlot() = std::move(defaults);
  return previous;
}

QString UserDefaults::filePath() const {
  return settings_->fileName();
}

// Merges into what is already registered, a later value replacing an earlier one for the same key.
// No signal is emitted, so controls bound before this call keep showing what they read then.
void UserDefaults::registerDefaults(const QVariantMap& values) {
  for (auto it = values.begin(); it != values.end(); ++it) registered_.insert(it.key(), it.value());
}

QVariant UserDefaults::object(const QString& key) const {
  if (settings_->contains(key)) {
    const QVariant stored = settings_->value(key);
    // A key can be present and still hold an invalid value; it then falls through to the
    // registered one, as if it were absent.
    if (stored.isValid()) return stored;
  }
  return registered_.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const {
  return settings_->contains(key);
}

bool UserDefaults::toBool(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::UnknownType: return false;
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return value.toLongLong() != 0;
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble() != 0;
    case QMetaType::QString: {
      // As the old platform: skip white space, signs and zeros, then Y, y, T, t or 1..9 mean true.
      const QString text = value.toString();
      for (QChar c : text) {
        if (c.isSpace() || c == u'+' || c == u'-' || c == u'0') continue;
        return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
      }
      return false;
    }
    default: return false;
  }
}

qint64 UserDefaults::toInteger(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: return clampToInteger(value.toDouble());
    case QMetaType::QString: {
      const QString text = value.toString();
      if (isTrueText(text)) return 1;
      if (isFalseText(text)) return 0;
      bool ok = false;
      // Whole numbers are parsed directly, because a double holds integers exactly only up to
      // 2^53: 9007199254740993 would lose its last digit. Text such as "12.7" fails here and goes
      // through leadingNumber() to 12.
      const qint64 exact = text.trimmed().toLongLong(&ok);
      if (ok) return exact;
      return clampToInteger(leadingNumber(text));
    }
    default: return 0;
  }
}

double UserDefaults::toDouble(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = value.toDouble();
      return std::isfinite(d) ? d : 0;
    }
    case QMetaType::QString: {
      const QString text = value.toString();
      if (isTrueText(text)) return 1;
      if (isFalseText(text)) return 0;
      return leadingNumber(text);
    }
    default: return 0;
  }
}

bool UserDefaults::boolValue(const QString& key) const {
  return toBool(object(key));
}

qint64 UserDefaults::integer(const QString& key) const {
  return toInteger(object(key));
}

double UserDefaults::doubleValue(const QString& key) const {
  return toDouble(object(key));
}

std::optional<QString> UserDefaults::string(const QString& key) const {
  const QVariant v = object(key);
  switch (v.typeId()) {
    case QMetaType::QString: return v.toString();
    // Booleans read as "1" and "0", the same digits toInteger() gives for them.
    case QMetaType::Bool: return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return QString::number(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    default: return std::nullopt;
  }
}

std::optional<QStringList> UserDefaults::stringList(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::QStringList) return v.toStringList();
  // An INI file gives a list of one string back as a plain string, so this case also restores such
  // lists.
  if (v.typeId() == QMetaType::QString) return QStringList{v.toString()};
  if (v.typeId() == QMetaType::QVariantList) {
    QStringList out;
    for (const QVariant& item : v.toList()) {
      // One element that is not a string rejects the whole list, so callers never get a shortened
      // one.
      if (item.typeId() != QMetaType::QString) return std::nullopt;
      out << item.toString();
    }
    return out;
  }
  return std::nullopt;
}

QByteArray UserDefaults::data(const QString& key) const {
  const QVariant v = object(key);
  return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

void UserDefaults::set(const QString& key, const QVariant& value) {
  if (!value.isValid()) {
    remove(key);
    return;
  }
  settings_->setValue(key, value);
  // Emitted even when the new value equals the old one, and after the write, so that listeners
  // reading the key get the new value.
  emit changed(key);
}

void UserDefaults::remove(const QString& key) {
  // QSettings also removes the keys grouped below this one, such as "key/child"; changed is
  // emitted for the given key alone.
  settings_->remove(key);
  emit changed(key);
}

// All keys are removed before the first signal, so a listener that reads several registered keys
// never sees a mix of old and reverted values. The key list is a copy, which keeps the loops valid
// if a listener registers more defaults.
void UserDefaults::revertToInitialValues() {
  const QStringList keys = registered_.keys();
  for (const QString& key : keys) settings_->remove(key);
  for (const QString& key : keys) emit changed(key);
}

void UserDefaults::synchronize() {
  const QFileInfo info(settings_->fileName());
  // QSettings can't be relied on to write into a folder that is gone, so the folder is made first.
  QDir().mkpath(info.absolutePath());
  settings_->sync();
}

void UserDefaults::noteExternalChange(const QString& key) {
  emit changed(key);
}

// --- colours and paragraph styles ---------------------------------------------------------

QString UserDefaults::encodeColor(const RgbaColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red).arg(c.green).arg(c.blue).arg(c.alpha);
}

std::optional<RgbaColor> UserDefaults::decodeColor(const QVariant& value) {
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  static const QRegularExpression pattern(
      QStringLiteral("^rgba\\((\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3})\\)$"));
  const auto match = pattern.match(value.toString());
  if (!match.hasMatch()) return std::nullopt;
  int parts[4];
  for (int i = 0; i < 4; ++i) {
    parts[i] = match.captured(i + 1).toInt();
    // The pattern admits up to three digits, hence 999; without this check the cast to eight bits
    // would turn 256 into 0.
    if (parts[i] > 255) return std::nullopt;
  }
  return RgbaColor{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                   static_cast<std::uint8_t>(parts[2]), static_cast<std::uint8_t>(parts[3])};
}

// Writes only what differs from a default-constructed ParagraphStyle: a style that is merely
// centred becomes ps1:{"align":"center"}. Stored text therefore depends on those defaults, and
// changing one changes how existing styles read.
QString UserDefaults::encodeParagraphStyle(const ParagraphStyle& s) {
  const ParagraphStyle d;
  QJsonObject o;
  if (s.alignment != d.alignment) o.insert("align", alignmentName(s.alignment));
  if (s.baseWritingDirection != d.baseWritingDirection) o.insert("dir", directionName(s.baseWritingDirection));
  auto number = [&](const char* name, double value, double def) {
    // JSON has no infinity or NaN. Such a value is left out and reads back as the default, since a
    // non-number here would make the decoder reject the whole style.
    if (value != def && std::isfinite(value)) o.insert(QLatin1String(name), value);
  };
  number("minLH", s.minimumLineHeight, d.minimumLineHeight);
  number("maxLH", s.maximumLineHeight, d.maximumLineHeight);
  number("before", s.paragraphSpacingBefore, d.paragraphSpacingBefore);
  number("after", s.paragraphSpacing, d.paragraphSpacing);
  number("head", s.headIndent, d.headIndent);
  number("firstHead", s.firstLineHeadIndent, d.firstLineHeadIndent);
  number("tail", s.tailIndent, d.tailIndent);
  if (!s.tabStops.empty()) {
    QJsonArray tabs;
    for (const TabStop& t : s.tabStops) {
      tabs.append(QJsonArray{std::isfinite(t.location) ? t.location : 0.0, QLatin1String(tabName(t.alignment))});
    }
    o.insert("tabs", tabs);
  }
  return kParagraphStylePrefix + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Fills a local style and returns it only at the end, so one bad member rejects everything.
// Missing members keep their defaults and unknown members are ignored.
std::optional<ParagraphStyle> UserDefaults::decodeParagraphStyle(const QVariant& value) {
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  const QString text = value.toString();
  if (!text.startsWith(kParagraphStylePrefix)) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.mid(kParagraphStylePrefix.size()).toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  ParagraphStyle s;
  if (o.contains("align")) {
    const auto v = o.value("align");
    if (!v.isString()) return std::nullopt;
    const auto a = enumFromName(v.toString(), kAlignments, &alignmentName);
    if (!a) return std::nullopt;
    s.alignment = *a;
  }
  if (o.contains("dir")) {
    const auto v = o.value("dir");
    if (!v.isString()) return std::nullopt;
    const auto dir = enumFromName(v.toString(), kDirections, &directionName);
    if (!dir) return std::nullopt;
    s.baseWritingDirection = *dir;
  }
  // Pairs each member name with the field it fills. The names must match those in
  // encodeParagraphStyle(), or a saved value is silently passed over.
  const std::pair<const char*, double*> numbers[] = {
      {"minLH", &s.minimumLineHeight}, {"maxLH", &s.maximumLineHeight}, {"before", &s.paragraphSpacingBefore},
      {"after", &s.paragraphSpacing},  {"head", &s.headIndent},         {"firstHead", &s.firstLineHeadIndent},
      {"tail", &s.tailIndent}};
  for (const auto& [name, target] : numbers) {
    if (!o.contains(QLatin1String(name))) continue;
    const auto v = o.value(QLatin1String(name));
    if (!v.isDouble()) return std::nullopt;
    *target = v.toDouble();
  }
  if (o.contains("tabs")) {
    const auto v = o.value("tabs");
    if (!v.isArray()) return std::nullopt;
    for (const QJsonValue& entry : v.toArray()) {
      if (!entry.isArray()) return std::nullopt;
      const QJsonArray pair = entry.toArray();
      if (pair.size() != 2 || !pair.at(0).isDouble() || !pair.at(1).isString()) return std::nullopt;
      const auto alignment = enumFromName(pair.at(1).toString(), kTabs, &tabName);
      if (!alignment) return std::nullopt;
      s.tabStops.push_back(TabStop{pair.at(0).toDouble(), *alignment});
    }
  }
  return s;
}

std::optional<RgbaColor> UserDefaults::color(const QString& key) const {
  return decodeColor(object(key));
}

void UserDefaults::setColor(const QString& key, const std::optional<RgbaColor>& color) {
  if (!color) {
    remove(key);
    return;
  }
  set(key, encodeColor(*color));
}

std::optional<ParagraphStyle> UserDefaults::paragraphStyle(const QString& key) const {
  return decodeParagraphStyle(object(key));
}

void UserDefaults::setParagraphStyle(const QString& key, const std::optional<ParagraphStyle>& style) {
  if (!style) {
    remove(key);
    return;
  }
  set(key, encodeParagraphStyle(*style));
}

// --- value transformers and bindings ------------------------------------------------------

void UserDefaults::registerValueTransformer(const QString& name, ValueTransformer transformer) {
  // Labels look their transformer up by name at each refresh, so a replacement takes effect at the
  // next change of their key.
  transformers().insert(name, std::move(transformer));
}

std::optional<UserDefaults::ValueTransformer> UserDefaults::valueTransformer(const QString& name) {
  const auto it = transformers().constFind(name);
  if (it == transformers().constEnd()) return std::nullopt;
  return *it;
}

namespace {

// The choice is made once, when binding: a control bound to the standard instance stays with that
// object even after setStandard().
UserDefaults* resolve(UserDefaults* defaults) {
  return defaults ? defaults : &UserDefaults::standard();
}

// Calls show() now and whenever key changes, while both control and defaults exist.
template <typename Show>
void followKey(QObject* control, UserDefaults* defaults, const QString& key, Show show) {
  show();
  // The control is the connection's context object, so Qt drops the connection when either side is
  // destroyed.
  QObject::connect(defaults, &UserDefaults::changed, control, [key, show](const QString& changedKey) {
    if (changedKey == key) show();
  });
}

}  // namespace

// A click emits toggled, which stores the value and so emits changed, which refreshes the box.
// Comparing with inverted works in both directions: with inverted set, a stored true shows
// unchecked, and checking the box stores false.
void bindCheckBox(QAbstractButton* checkBox, const QString& key, bool inverted, UserDefaults* defaults) {
  if (!checkBox) return;
  UserDefaults* d = resolve(defaults);
  QPointer<UserDefaults> guard(d);
  QPointer<QAbstractButton> box(checkBox);
  // Must precede the first refresh, because setChecked() has no effect on a button that is not
  // checkable.
  checkBox->setCheckable(true);
  followKey(checkBox, d, key, [box, guard, key, inverted] {
    if (!box || !guard) return;
    // Without the blocker a refresh would emit toggled and write the key, turning a registered
    // value into a stored one. Other listeners to toggled don't hear refreshes either.
    const QSignalBlocker block(box);
    box->setChecked(guard->boolValue(key) != inverted);
  });
  QObject::connect(checkBox, &QAbstractButton::toggled, checkBox, [guard, key, inverted](bool on) {
    if (guard) guard->set(key, on != inverted);
  });
}

// Fill the combo box before binding it: adding the first item to an empty one selects index 0,
// which would then be stored.
void bindComboBox(QComboBox* comboBox, const QString& key, UserDefaults* defaults) {
  if (!comboBox) return;
  UserDefaults* d = resolve(defaults);
  QPointer<UserDefaults> guard(d);
  QPointer<QComboBox> combo(comboBox);
  followKey(comboBox, d, key, [combo, guard, key] {
    if (!combo || !guard) return;
    const QSignalBlocker block(combo);
    combo->setCurrentIndex(static_cast<int>(guard->integer(key)));
  });
  QObject::connect(comboBox, &QComboBox::currentIndexChanged, comboBox, [guard, key](int index) {
    // Index -1 means no selection, for instance after the items were cleared, and leaves the
    // stored choice alone.
    if (guard && index >= 0) guard->set(key, index);
  });
}

// Set the slider's range before binding. setValue() limits the value to the range, and under the
// blocker the limited value is not written back: with a range of 0 to 99, a stored 250 shows as 99
// and stays 250.
void bindSlider(QSlider* slider, const QString& key, UserDefaults* defaults) {
  if (!slider) return;
  UserDefaults* d = resolve(defaults);
  QPointer<UserDefaults> guard(d);
  QPointer<QSlider> s(slider);
  followKey(slider, d, key, [s, guard, key] {
    if (!s || !guard) return;
    const QSignalBlocker block(s);
    s->setValue(static_cast<int>(guard->integer(key)));
  });
  QObject::connect(slider, &QSlider::valueChanged, slider, [guard, key](int value) {
    if (guard) guard->set(key, value);
  });
}

void bindLabel(QLabel* label, const QString& key, const QString& transformerName, UserDefaults* defaults) {
  if (!label) return;
  UserDefaults* d = resolve(defaults);
  QPointer<UserDefaults> guard(d);
  QPointer<QLabel> l(label);
  followKey(label, d, key, [l, guard, key, transformerName] {
    if (!l || !guard) return;
    QVariant value = guard->object(key);
    if (!transformerName.isEmpty()) {
      // An unknown name or an empty function leaves the value as it is, so the label shows it
      // untransformed.
      if (const auto t = UserDefaults::valueTransformer(transformerName); t && t->transform) {
        value = t->transform(value);
      }
    }
    l->setText(value.toString());
  });
}

}  // namespace brimwald
