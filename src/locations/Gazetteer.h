#pragma once
// The offline list of places behind reverse geocoding and place search.
//
// Places file (UTF-8 text, one place a line, comma-separated, fields may be double-quoted with
// "" for a quote inside):
//
//   line 1        header, skipped: name,state,country,latitude,longitude
//   name          the place, e.g. "Paris"
//   state         the region within the country, may be empty
//   country       the country's name, e.g. "France"
//   latitude      degrees, -90 ... 90, decimal point
//   longitude     degrees, -180 ... 180
//
// Never change the meaning of these five columns; add columns at the end instead.
// A row with another column count, a coordinate out of range or not a number, invalid UTF-8
// or more than 4 KB is skipped; the skipped rows are counted in one debug-log line per file.
// A missing file adds nothing.
//
// The built-in list ":/places/places.csv" is made by resources/places/make-places.py from
// tzdata; a user may add a larger one at Paths::dataRoot() + "/places.csv".
//
// Threads: a loaded gazetteer is read-only and may be read from any thread.

#include "locations/GeoLocation.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace brimwald {

struct GazetteerPlace {
  QString name;
  QString state;
  QString country;
  GeoLocation location;
  QStringList foldedWords;  // words of the name and the country, folded for case and diacritics
};

// A part of the map: a centre and a span in degrees.
struct MapRegion {
  GeoLocation center;
  double latitudeDelta = 0;
  double longitudeDelta = 0;
  bool contains(const GeoLocation& point) const;
  // The region of `metres` by `metres` around `center` (1000 m = 1000 / 111,320 degrees of
  // latitude; divided by cos(latitude) for longitude).
  static MapRegion aroundCenter(const GeoLocation& center, double metres);
};

// Lower case without diacritics ("São" -> "sao").
QString foldForSearch(const QString& text);

class Gazetteer {
 public:
  struct LoadResult {
    int added = 0;
    int skipped = 0;
    bool found = false;
  };

  // Adds the places of a file (see the table above). Reads a resource path too.
  LoadResult loadFile(const QString& path);
  LoadResult loadData(const QByteArray& data, const QString& sourceName);
  void addPlace(GazetteerPlace place);

  const std::vector<GazetteerPlace>& places() const { return places_; }

  // The nearest place within `maxMetres`, or none.
  const GazetteerPlace* nearest(const GeoLocation& location, double maxMetres = 50000.0) const;

  // Places with a word of the name or the country that starts with the folded query (every
  // word of the query must match some word); those inside `region` first, then by distance
  // from its centre; at most `limit`.
  std::vector<const GazetteerPlace*> search(const QString& query, const MapRegion& region,
                                            int limit = 25) const;

  // The placemark for a place: Name = the place, State, Country, no Street,
  // FormattedAddressLines = [place, state, country] without empty parts.
  static Placemark placemarkFor(const GazetteerPlace& place);

  // The built-in list and the user's list, loaded on first use. Never destroyed.
  static std::shared_ptr<const Gazetteer> shared();

 private:
  std::vector<GazetteerPlace> places_;
};

}  // namespace brimwald
