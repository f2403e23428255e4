#pragma once
// The location picker: a map with the chosen place's pin under a header naming it, a search
// field and a list of places: the note's own location ("assigned"), the current position, an
// entry that removes the location, then the results of the last search.
//
// Its client (the note editor's owner) makes one picker per opening:
//
//   auto* picker = new LocationViewController;            // shared services
//   picker->setAssignedCoordinate(latitude, longitude);   // (0, 0): the note has none
//   picker->setDelegate(&myDelegate);                     // or connect changedToLocation
//   popover->setContentWidget(picker);                    // shown: the rows are built
//
// Choosing a row or dragging the pin reports the new coordinate at once, through the delegate
// and the `changedToLocation` signal; (0, 0) removes the note's location. A reported coordinate
// is always finite. The picker writes nothing and keeps nothing after it closes.
// Addresses come from GeocoderGuru ("GeocoderGuru_PlacemarkFound"), the current position from
// LocationGuru, search results from a LocalSearch (searched as the user types, after a short
// pause). Main thread only.

#include "kit/KitTimer.h"
#include "locations/GeoLocation.h"
#include "locations/GeocoderGuru.h"
#include "locations/LocalSearch.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/NotificationCenter.h"

class QLineEdit;

namespace brimwald {

class LocationGuru;
class LocationCollectionView;
class LocationHeaderView;
class LocationViewController;
class MapView;

class LocationViewControllerDelegate {
 public:
  virtual ~LocationViewControllerDelegate() = default;
  virtual void locationViewControllerChangedToLocation(LocationViewController* picker,
                                                       const GeoLocation& location) = 0;
};

// What the picker uses; empty members take the process's shared instances.
struct LocationPickerServices {
  GeocoderGuru* geocoder = nullptr;
  LocationGuru* position = nullptr;
  std::function<std::unique_ptr<LocalSearch>()> makeSearch;
  std::shared_ptr<const Gazetteer> gazetteer;  // the places drawn on the map
  // Metres between two points, for "a placemark within 10 m"; the haversine distance if empty.
  std::function<double(const GeoLocation&, const GeoLocation&)> distance;
};

// A list text in bold with one regular part (the place).
struct StyledText {
  QString text;
  int regularStart = -1;
  int regularLength = 0;
  friend bool operator==(const StyledText&, const StyledText&) = default;
};

class LocationViewController : public QWidget {
  Q_OBJECT
 public:
  struct Row {
    enum class Type { assigned, current, remove, searchResult, separator, noResults };
    Type type = Type::assigned;
    QString name;
    QString address;
    QString description;
    std::optional<StyledText> descriptionWithStyle;
    double latitude = 0;
    double longitude = 0;
    bool pinManuallyMoved = false;

    GeoLocation coordinate() const { return {latitude, longitude}; }
    bool isSearchRow() const { return type == Type::searchResult || type == Type::separator || type == Type::noResults; }
    bool isSelectable() const { return type != Type::separator && type != Type::noResults; }
  };

  explicit LocationViewController(LocationPickerServices services = {}, QWidget* parent = nullptr);
  ~LocationViewController() override;

  void setAssignedCoordinate(double latitude, double longitude);
  double assignedLatitude() const { return assignedLatitude_; }
  double assignedLongitude() const { return assignedLongitude_; }
  void setDelegate(LocationViewControllerDelegate* delegate) { delegate_ = delegate; }

  // Builds the map, header and fixed rows; runs once, when the picker is first shown.
  void viewWillAppear();

  static StyledText styledDescription(const QString& format, const QString& argument);

  // For tests and the client.
  const std::vector<std::shared_ptr<Row>>& rows() const { return rows_; }
  std::shared_ptr<Row> assignedLocationRow() const;
  std::shared_ptr<Row> currentLocationRow() const;
  MapView* mapView() const { return mapView_; }
  LocationCollectionView* collectionView() const { return collectionView_; }
  QLineEdit* searchTextField() const { return searchTextField_; }
  LocationHeaderView* headerView() const { return headerView_; }
  std::vector<int> selectedRows() const;
  bool isSearching() const;

  // The search field's action: searches for its text, or clears the search when it is empty.
  // The field sends it kSearchPauseMs after the typing stops, at once on Return, and at once
  // when it is emptied.
  void searchAction();
  static constexpr qint64 kSearchPauseMs = 250;

  QSize sizeHint() const override { return {380, 520}; }

 signals:
  void changedToLocation(double latitude, double longitude);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  class RowsModel;

  void addAssignedLocationRow(double latitude, double longitude);
  void addCurrentLocationRow(double latitude, double longitude);
  void addRemoveLocationRow();
  void addSeparatorRow();
  void addNoSearchResultsRow();
  void removeSearchRows();
  void appendRow(std::shared_ptr<Row> row);

  void selectionChangedByUser();
  void didSelectRow(int index);
  void selectRowsQuietly(const std::vector<int>& rows, bool scrollToTop);
  void recordSelection();
  void showRowInHeader(const Row& row);
  void reportLocation(const GeoLocation& location);

  void pinDragEnded(const GeoLocation& coordinate);
  void userLocationUpdated(const GeoLocation& location);
  void placemarkFound(const Notification& notification);
  void applyPlacemark(const std::shared_ptr<Row>& row, const Placemark& placemark);
  void applyCachedPlacemark(const std::shared_ptr<Row>& row, const GeoLocation& location);

  void searchCompleted(const QList<MapItem>& items, bool error);
  void clearSearch();

  LocationPickerServices services_;
  MapView* mapView_ = nullptr;
  LocationHeaderView* headerView_ = nullptr;
  QLineEdit* searchTextField_ = nullptr;
  LocationCollectionView* collectionView_ = nullptr;
  RowsModel* model_ = nullptr;
  std::vector<std::shared_ptr<Row>> rows_;
  std::unique_ptr<LocalSearch> mapSearch_;
  KitTimer searchPause_;
  std::optional<std::vector<int>> lastUserSelection_;
  LocationViewControllerDelegate* delegate_ = nullptr;
  double assignedLatitude_ = 0;
  double assignedLongitude_ = 0;
  bool appeared_ = false;
  bool selectingQuietly_ = false;
  ObserverToken placemarkObserver_;
  // The lookups of the rows' places still waiting for an answer (which comes through the
  // observer above), one per row: a newer one replaces it, the picker's end abandons them.
  std::map<const Row*, PlacemarkLookup> lookups_;
};

}  // namespace brimwald
