#pragma once
// Place search for the location picker, over the gazetteer.
//
// `start` answers once, on a later main-queue turn, with the places whose name or country has
// a word starting with the query (folded for case and diacritics): those in the given region
// first, then by distance from its centre, at most 25. `cancel` drops an answer not yet
// delivered. Main thread only.

#include "locations/Gazetteer.h"
#include "locations/GeoLocation.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace brimwald {

struct MapItem {
  QString name;
  Placemark placemark;  // its location is the item's coordinate
};

class LocalSearch {
 public:
  using Completion = std::function<void(const QList<MapItem>& items, bool error)>;
  virtual ~LocalSearch() = default;
  virtual void start(const QString& query, const MapRegion& region, Completion completion) = 0;
  virtual bool isSearching() const = 0;
  virtual void cancel() = 0;
};

class GazetteerSearch final : public LocalSearch {
 public:
  explicit GazetteerSearch(std::shared_ptr<const Gazetteer> gazetteer);
  ~GazetteerSearch() override;
  void start(const QString& query, const MapRegion& region, Completion completion) override;
  bool isSearching() const override;
  void cancel() override;

 private:
  std::shared_ptr<const Gazetteer> gazetteer_;
  std::shared_ptr<bool> running_;  // shared with the queued answer; false once cancelled or done
};

}  // namespace brimwald
