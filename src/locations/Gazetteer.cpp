/*
 * Loads places from CSV data and answers two questions about them: which lies nearest to a
 * coordinate, and which match a typed query. Loading checks each row and hands good ones to
 * addPlace(), which stores the folded words that search() later compares with a query folded the
 * same way. Both lookups scan the whole list and return pointers into it, so loading has to be
 * finished before results are held: adding a place may move the storage. shared() does its loading
 * once and then exposes the list as const.
 */
#include "locations/Gazetteer.h"

#include "foundation/DebugLog.h"
#include "foundation/Paths.h"

#include <QFile>
#include <QStringConverter>
#include <QStringDecoder>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace brimwald {

namespace {

// Compared with the raw UTF-8 bytes once the line end is removed; a row of exactly 4096 bytes
// still passes.
constexpr int kMaxRowBytes = 4096;

// Splits one CSV line; double quotes group a field, "" inside is a quote.
QStringList splitCsvLine(const QString& line) {
  // Commas split fields only outside quotes, and a quote may open in mid-field. The text "a ""b"",
  // c",d gives two fields: a "b", c and then d. An empty line gives one empty field, and an
  // unclosed quote takes in the rest of the line.
  QStringList fields;
  QString field;
  bool quoted = false;
  for (int i = 0; i < line.size(); ++i) {
    const QChar c = line.at(i);
    if (quoted) {
      if (c == u'"') {
        if (i + 1 < line.size() && line.at(i + 1) == u'"') {
          field += u'"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == u'"') {
      quoted = true;
    } else if (c == u',') {
      fields << field;
      field.clear();
    } else {
      field += c;
    }
  }
  fields << field;
  return fields;
}

// Any character that is neither letter nor number ends a word, so "saint-denis" gives "saint" and
// "denis". Combining marks would split words as well, which is why callers fold the text first.
QStringList wordsOf(const QString& folded) {
  QStringList words;
  QString word;
  for (const QChar c : folded) {
    if (c.isLetterOrNumber()) {
      word += c;
    } else if (!word.isEmpty()) {
      words << word;
      word.clear();
    }
  }
  if (!word.isEmpty()) words << word;
  return words;
}

}  // namespace

QString foldForSearch(const QString& text) {
  // Compatibility decomposition separates a letter from its accents, so the loop can drop the
  // marks and keep the base letter.
  const QString decomposed = text.normalized(QString::NormalizationForm_KD);
  QString out;
  out.reserve(decomposed.size());
  for (const QChar c : decomposed) {
    if (c.category() == QChar::Mark_NonSpacing || c.category() == QChar::Mark_Enclosing ||
        c.category() == QChar::Mark_SpacingCombining)
      continue;
    out += c;
  }
  return out.toCaseFolded();
}

bool MapRegion::contains(const GeoLocation& point) const {
  if (!point.isFinite()) return false;
  if (std::abs(point.latitude - center.latitude) > latitudeDelta / 2) return false;
  // Longitude wraps, so the shorter way round counts: 179 and -179 differ by 358, which becomes 2.
  // Both edges of the region are inside it.
  double dLon = std::fmod(std::abs(point.longitude - center.longitude), 360.0);
  if (dLon > 180) dLon = 360 - dLon;
  return dLon <= longitudeDelta / 2;
}

MapRegion MapRegion::aroundCenter(const GeoLocation& center, double metres) {
  MapRegion region;
  region.center = center;
  region.latitudeDelta = metres / 111320.0;
  const double c = std::cos(center.latitude * std::numbers::pi / 180.0);
  // Meridians converge towards the poles: at 60 degrees the cosine is 0.5 and the longitude span
  // is twice the latitude span. Near a pole the quotient would explode, so the span is limited to
  // the full circle.
  region.longitudeDelta = std::min(360.0, c > 1e-6 ? region.latitudeDelta / c : 360.0);
  return region;
}

Gazetteer::LoadResult Gazetteer::loadFile(const QString& path) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return {};
  LoadResult result = loadData(file.readAll(), path);
  result.found = true;
  return result;
}

Gazetteer::LoadResult Gazetteer::loadData(const QByteArray& data, const QString& sourceName) {
  LoadResult result;
  result.found = true;
  bool header = true;
  qsizetype start = 0;
  while (start < data.size()) {
    // Splitting bytes before decoding is sound because a newline byte never occurs inside a
    // multi-byte UTF-8 sequence. It also means that a quoted field can't span lines. A last line
    // without a newline ends at the end of the data.
    qsizetype end = data.indexOf('\n', start);
    if (end < 0) end = data.size();
    QByteArray raw = data.mid(start, end - start);
    start = end + 1;
    if (raw.endsWith('\r')) raw.chop(1);
    if (header) {
      header = false;
      continue;
    }
    if (raw.trimmed().isEmpty()) continue;
    if (raw.size() > kMaxRowBytes) {
      ++result.skipped;
      continue;
    }
    // A new decoder for each row keeps an encoding error from affecting the rows after it.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString line = decoder.decode(raw);
    if (decoder.hasError()) {
      ++result.skipped;
      continue;
    }
    const QStringList fields = splitCsvLine(line);
    bool latOk = false, lonOk = false;
    const double lat = fields.size() == 5 ? fields[3].trimmed().toDouble(&latOk) : 0;
    const double lon = fields.size() == 5 ? fields[4].trimmed().toDouble(&lonOk) : 0;
    if (fields.size() != 5 || !latOk || !lonOk || !std::isfinite(lat) || !std::isfinite(lon) ||
        std::abs(lat) > 90 || std::abs(lon) > 180 || fields[0].trimmed().isEmpty()) {
      ++result.skipped;
      continue;
    }
    GazetteerPlace place;
    place.name = fields[0].trimmed();
    place.state = fields[1].trimmed();
    place.country = fields[2].trimmed();
    place.location = {lat, lon};
    addPlace(std::move(place));
    ++result.added;
  }
  if (result.skipped > 0)
    debugLog(QStringLiteral("Places file %1: %2 rows skipped").arg(sourceName).arg(result.skipped));
  return result;
}

void Gazetteer::addPlace(GazetteerPlace place) {
  // Words supplied by the caller are kept. The state isn't among the derived words, so a query
  // can't match on it.
  if (place.foldedWords.isEmpty())
    place.foldedWords = wordsOf(foldForSearch(place.name)) + wordsOf(foldForSearch(place.country));
  places_.push_back(std::move(place));
}

const GazetteerPlace* Gazetteer::nearest(const GeoLocation& location, double maxMetres) const {
  if (!location.isFinite()) return nullptr;
  const GazetteerPlace* best = nullptr;
  double bestDistance = maxMetres;
  // A degree of latitude is about 111 km: places farther north or south cannot be in range.
  const double latitudeWindow = maxMetres / 111000.0 + 0.01;
  for (const GazetteerPlace& place : places_) {
    if (std::abs(place.location.latitude - location.latitude) > latitudeWindow) continue;
    const double d = distanceBetween(place.location, location);
    if (d <= bestDistance) {
      // On a tie the place added first wins, yet a first candidate at exactly maxMetres is still
      // accepted. A NaN distance fails the comparison above and is passed over.
      if (best && d == bestDistance) continue;
      bestDistance = d;
      best = &place;
    }
  }
  return best;
}

std::vector<const GazetteerPlace*> Gazetteer::search(const QString& query, const MapRegion& region,
                                                     int limit) const {
  const QStringList queryWords = wordsOf(foldForSearch(query));
  std::vector<const GazetteerPlace*> found;
  if (queryWords.isEmpty() || limit <= 0) return found;
  for (const GazetteerPlace& place : places_) {
    // Each query word needs a word that begins with it, in any order: "fra par" finds Paris in
    // France. One place word may satisfy several query words.
    const bool all = std::all_of(queryWords.begin(), queryWords.end(), [&](const QString& q) {
      return std::any_of(place.foldedWords.begin(), place.foldedWords.end(),
                         [&](const QString& w) { return w.startsWith(q); });
    });
    if (all) found.push_back(&place);
  }
  struct Keyed {
    bool outside;
    double distance;
    const GazetteerPlace* place;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(found.size());
  for (const GazetteerPlace* p : found) {
    const double d = distanceBetween(p->location, region.center);
    // NaN would break the ordering that the sort relies on, so a distance that isn't finite
    // becomes a huge one and sorts behind real distances.
    keyed.push_back({!region.contains(p->location), std::isfinite(d) ? d : 1e12, p});
  }
  // The stable sort leaves equal keys in loading order. The limit is applied afterwards, so it
  // cuts the farthest matches and not the last loaded.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.outside != b.outside) return !a.outside;
    return a.distance < b.distance;
  });
  found.clear();
  for (const Keyed& k : keyed) {
    if (static_cast<int>(found.size()) >= limit) break;
    found.push_back(k.place);
  }
  return found;
}

Placemark Gazetteer::placemarkFor(const GazetteerPlace& place) {
  Placemark placemark;
  QVariantMap address;
  address.insert(QStringLiteral("Name"), place.name);
  if (!place.state.isEmpty()) address.insert(QStringLiteral("State"), place.state);
  if (!place.country.isEmpty()) address.insert(QStringLiteral("Country"), place.country);
  QStringList lines;
  for (const QString& part : {place.name, place.state, place.country})
    if (!part.isEmpty()) lines << part;
  address.insert(QStringLiteral("FormattedAddressLines"), lines);
  placemark.addressDictionary = address;
  placemark.name = place.name;
  placemark.location = place.location;
  return placemark;
}

std::shared_ptr<const Gazetteer> Gazetteer::shared() {
  static std::once_flag once;
  static std::shared_ptr<const Gazetteer> instance;
  // Threads that arrive during the first load wait in call_once and then see the finished list.
  // The user's file adds to the built-in places without replacing any.
  std::call_once(once, [] {
    auto gazetteer = std::make_shared<Gazetteer>();
    gazetteer->loadFile(QStringLiteral(":/places/places.csv"));
    gazetteer->loadFile(Paths::dataRoot() + QStringLiteral("/places.csv"));
    instance = std::move(gazetteer);
  });
  return instance;
}

}  // namespace brimwald
