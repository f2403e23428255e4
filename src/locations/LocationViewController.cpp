/*
 * Keeps one vector of rows, shows it through a small list model, and turns list selections and pin
 * drags into reported coordinates. The first show builds three fixed rows; searches add and remove
 * rows behind them, so a fixed row's index never changes. Placemarks arrive at once from the
 * geocoder or later by notification, and both ways end in applyPlacemark, which rewrites a row's
 * texts. Selection changes made by the code itself run under selectingQuietly_, so they are not
 * reported as the user's choice.
 */
#include "locations/LocationViewController.h"

#include "kit/Localization.h"
#include "kit/Palette.h"
#include "kit/TextExtensions.h"
#include "locations/Gazetteer.h"
#include "locations/GeocoderGuru.h"
#include "locations/LocationCollectionView.h"
#include "locations/LocationGuru.h"
#include "locations/LocationHeaderView.h"
#include "locations/MapView.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>

namespace brimwald {

namespace {

using Row = LocationViewController::Row;
using Type = LocationViewController::Row::Type;

// Where the map opens when the note has no location and no current position is known.
constexpr double kFixedLatitude = 37.3175;
constexpr double kFixedLongitude = -122.04194444444444;
constexpr double kRegionMetres = 1000.0;
constexpr double kPlacemarkMatchMetres = 10.0;

QString locationText(const char* key, const char* english, const char* comment) {
  return L(QStringLiteral("Location"), QLatin1String(key), QString::fromUtf8(english), QString::fromUtf8(comment));
}

// A translation has to keep the %@: styledDescription puts the place there, and without it the row
// would show no place at all.
QString assignedFormat() {
  return locationText("assigned-location.format", "Original location: %@",
            "Used to present the assigned location and its address description {Description}.");
}
QString currentFormat() {
  return locationText("current-location.format", "Current location: %@",
            "Used to present the current location and its address description {Description}.");
}

}  // namespace

// The list's model: item i shows rows_[i].
class LocationViewController::RowsModel : public QAbstractListModel {
 public:
  // Holds a reference to the picker's own vector, not a copy, so every insertion or removal there
  // must sit between the matching begin and end calls below. Otherwise the view's indexes no
  // longer fit the rows.
  explicit RowsModel(std::vector<std::shared_ptr<Row>>& rows, QObject* parent)
      : QAbstractListModel(parent), rows_(rows) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = *rows_[static_cast<size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
        return row.descriptionWithStyle ? row.descriptionWithStyle->text : row.description;
      case kLocationRowIsSeparatorRole:
        return row.type == Type::separator;
      case kLocationRowStyledTextRole:
        return row.descriptionWithStyle ? QVariant(row.descriptionWithStyle->text) : QVariant();
      case kLocationRowRegularStartRole:
        // -1 with length 0 means there is no regular part, the same as StyledText's defaults.
        return row.descriptionWithStyle ? row.descriptionWithStyle->regularStart : -1;
      case kLocationRowRegularLengthRole:
        return row.descriptionWithStyle ? row.descriptionWithStyle->regularLength : 0;
      default:
        return {};
    }
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return Qt::NoItemFlags;
    const Row& row = *rows_[static_cast<size_t>(index.row())];
    // Separator and "no results" rows stay enabled but cannot be selected, so a click on them
    // reports nothing.
    return row.isSelectable() ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::ItemIsEnabled;
  }

  void beginAppend(int at) { beginInsertRows({}, at, at); }
  void endAppend() { endInsertRows(); }
  void beginRemove(int at) { beginRemoveRows({}, at, at); }
  void endRemove() { endRemoveRows(); }
  // Without a list of roles the signal covers them all, so plain text, styled text and the regular
  // range are read again together.
  void rowChanged(int at) { emit dataChanged(index(at), index(at)); }

 private:
  std::vector<std::shared_ptr<Row>>& rows_;
};

LocationViewController::LocationViewController(LocationPickerServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  registerLocationMetaTypes();
  setObjectName(QStringLiteral("locationPicker"));
  if (!services_.geocoder) services_.geocoder = &GeocoderGuru::shared();
  if (!services_.position) services_.position = &LocationGuru::shared();
  if (!services_.gazetteer) services_.gazetteer = Gazetteer::shared();
  if (!services_.distance) services_.distance = &distanceBetween;
  // Comes after the gazetteer default, because the lambda takes its own shared copy of that
  // pointer. Without a supplied factory, the search therefore uses the same places as the map.
  if (!services_.makeSearch) {
    auto gazetteer = services_.gazetteer;
    services_.makeSearch = [gazetteer] { return std::make_unique<GazetteerSearch>(gazetteer); };
  }

  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Palette::locationPopoverBackgroundColor());
  setPalette(pal);

  mapView_ = new MapView(services_.gazetteer, this);
  headerView_ = new LocationHeaderView;
  mapView_->setTopOverlay(headerView_, LocationHeaderView::kHeight);
  searchTextField_ = new QLineEdit(this);
  searchTextField_->setObjectName(QStringLiteral("searchTextField"));
  searchTextField_->setPlaceholderText(L({}, QStringLiteral("Search"), QStringLiteral("Search")));
  searchTextField_->setClearButtonEnabled(true);
  collectionView_ = new LocationCollectionView(this);
  model_ = new RowsModel(rows_, this);
  collectionView_->setModel(model_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);
  layout->addWidget(mapView_, 3);
  layout->addWidget(searchTextField_);
  layout->addWidget(collectionView_, 2);

  // Connected after setModel, which gives the view a new selection model. The signal also fires
  // for changes made by the code; selectionChangedByUser filters those out.
  connect(collectionView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { selectionChangedByUser(); });
  connect(mapView_, &MapView::pinDragEnded, this, [this](GeoLocation c) { pinDragEnded(c); });
  connect(mapView_, &MapView::userLocationUpdated, this, [this](GeoLocation c) { userLocationUpdated(c); });
  // Return drops the waiting pause first, otherwise the same text would be searched again when it
  // ran out.
  connect(searchTextField_, &QLineEdit::returnPressed, this, [this] {
    searchPause_.cancel();
    searchAction();
  });
  // Each edit restarts the pause: letters typed at 0, 100 and 200 ms lead to one search, at about
  // 450 ms. An emptied field skips the pause, so old results go at once.
  connect(searchTextField_, &QLineEdit::textChanged, this, [this](const QString& text) {
    searchPause_.cancel();
    if (text.isEmpty()) {
      searchAction();
      return;
    }
    searchPause_ = KitTimer::singleShot(kSearchPauseMs, this, [this] { searchAction(); });
  });

  QPointer<LocationViewController> self(this);
  placemarkObserver_ = NotificationCenter::defaultCenter().addObserver(
      kGeocoderGuruPlacemarkFound, [self](const Notification& n) {
        if (self) self->placemarkFound(n);
      });
}

// Answers are cut off first: the observer, the waiting lookups and the running search all lead
// back to rows and widgets that are about to go.
LocationViewController::~LocationViewController() {
  placemarkObserver_.reset();
  lookups_.clear();
  if (mapSearch_) mapSearch_->cancel();
  // The list and its model read rows_, which goes before the child widgets would.
  delete collectionView_;
  delete model_;
}

void LocationViewController::setAssignedCoordinate(double latitude, double longitude) {
  // A coordinate that is not a number is no location.
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) latitude = longitude = 0;
  // The rows and the pin are built from these on the first show; a later call changes neither the
  // list nor the map.
  assignedLatitude_ = latitude;
  assignedLongitude_ = longitude;
}

// A widget gets a show event each time it is shown again; appeared_ lets the first one alone build
// the rows.
void LocationViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  viewWillAppear();
}

// Fills the place into the format and finds where it landed, so the list can set that part in
// regular type. "Current location: %@" with "Unavailable" gives start 18 and length 11. An empty
// argument leaves -1 and 0, and the whole text stays bold.
StyledText LocationViewController::styledDescription(const QString& format, const QString& argument) {
  StyledText styled;
  styled.text = format;
  styled.text.replace(QStringLiteral("%@"), argument);
  if (!argument.isEmpty()) {
    const int at = static_cast<int>(styled.text.indexOf(argument));
    if (at >= 0) {
      styled.regularStart = at;
      styled.regularLength = static_cast<int>(argument.size());
    }
  }
  return styled;
}

void LocationViewController::viewWillAppear() {
  if (appeared_) return;
  appeared_ = true;
  const GeoLocation current = services_.position->currentCoordinate();
  const GeoLocation assigned{assignedLatitude_, assignedLongitude_};
  // The note's own location wins, then the current position, then the fixed point. A note at (0,
  // 0) with a known position thus opens on the position.
  GeoLocation center{kFixedLatitude, kFixedLongitude};
  if (!(assigned.latitude == 0 && assigned.longitude == 0)) center = assigned;
  else if (current.isSet()) center = current;
  mapView_->setRegion(MapRegion::aroundCenter(center, kRegionMetres), true);
  mapView_->setShowsUserLocation(true);
  if (assigned.isSet()) mapView_->addPin(assigned);

  // The order fixes the indexes: assigned 0, current 1, remove 2. The rows must be in place before
  // the cached placemarks below, because applyPlacemark ignores a row it cannot find in rows_.
  addAssignedLocationRow(assigned.isSet() ? assigned.latitude : 0, assigned.isSet() ? assigned.longitude : 0);
  addCurrentLocationRow(current.latitude, current.longitude);
  addRemoveLocationRow();
  if (assigned.isSet()) applyCachedPlacemark(assignedLocationRow(), assigned);
  if (current.isSet()) {
    applyCachedPlacemark(currentLocationRow(), current);
    mapView_->setUserLocation(current);
  }
  // Quiet, so that merely opening the picker does not report a coordinate to the note.
  selectRowsQuietly({0}, true);
  recordSelection();
  showRowInHeader(*rows_.front());
  // Typing goes to the search field as soon as the picker opens.
  searchTextField_->setFocus(Qt::PopupFocusReason);
}

// Uses an answer the geocoder can give at once. Otherwise the lookup waits in the row's slot of
// lookups_, made here on first use, and the answer comes through placemarkFound.
void LocationViewController::applyCachedPlacemark(const std::shared_ptr<Row>& row, const GeoLocation& location) {
  if (!row) return;
  if (auto placemark = services_.geocoder->placemarkForLocation(location, lookups_[row.get()])) applyPlacemark(row, *placemark);
}

// --- rows ---

void LocationViewController::appendRow(std::shared_ptr<Row> row) {
  // The new row's index is the size before the insertion, and the model must announce it before
  // the vector grows.
  const int at = static_cast<int>(rows_.size());
  model_->beginAppend(at);
  rows_.push_back(std::move(row));
  model_->endAppend();
}

void LocationViewController::addAssignedLocationRow(double latitude, double longitude) {
  auto row = std::make_shared<Row>();
  row->type = Type::assigned;
  row->latitude = latitude;
  row->longitude = longitude;
  // The coordinate stands in for the place until a placemark replaces it. It also becomes the
  // row's name, which is what the header shows.
  const QString argument =
      (latitude != 0 || longitude != 0)
          ? coordinateString(latitude, longitude)
          : locationText("no-location.description", "No location specified",
               "Indicates the note doesn't have a location specified.");
  row->name = argument;
  row->descriptionWithStyle = styledDescription(assignedFormat(), argument);
  appendRow(std::move(row));
}

// The text starts as "Unavailable" even when a coordinate is known; it changes once a placemark
// for that coordinate is applied.
void LocationViewController::addCurrentLocationRow(double latitude, double longitude) {
  auto row = std::make_shared<Row>();
  row->type = Type::current;
  row->latitude = latitude;
  row->longitude = longitude;
  const QString unavailable = locationText("location-unavailable.description", "Unavailable",
                                 "Indicates current location information is not presently available.");
  row->name = unavailable;
  row->descriptionWithStyle = styledDescription(currentFormat(), unavailable);
  appendRow(std::move(row));
}

// Latitude and longitude keep their default 0, so choosing this row reports (0, 0) and removes the
// location through the same path as any other choice. Its name is the message the header then
// shows.
void LocationViewController::addRemoveLocationRow() {
  auto row = std::make_shared<Row>();
  row->type = Type::remove;
  row->name = locationText("location-removed.name", "The location has been removed",
                 "Short message indicating the location assigned to the note has been removed.");
  row->descriptionWithStyle = styledDescription(
      locationText("remove-location.format", "Remove location %@",
         "Used to present the option for removing the location and its address description {Description}."),
      QString());
  appendRow(std::move(row));
}

void LocationViewController::addSeparatorRow() {
  auto row = std::make_shared<Row>();
  row->type = Type::separator;
  appendRow(std::move(row));
}

void LocationViewController::addNoSearchResultsRow() {
  auto row = std::make_shared<Row>();
  row->type = Type::noResults;
  row->description = locationText("no-search-results.description", "No search results",
                         "Indicates that there aren't any search results.");
  appendRow(std::move(row));
}

void LocationViewController::removeSearchRows() {
  // The earlier value is put back at the end, so a call from within another quiet section does not
  // end that section too soon.
  const bool wasQuiet = selectingQuietly_;
  selectingQuietly_ = true;  // a selected search row going away is no choice of the user
  // The fixed rows come first and keep their places; the list would otherwise move the
  // selection of a removed row to a neighbour.
  std::vector<int> kept;
  for (int index : selectedRows())
    if (!rows_[static_cast<size_t>(index)]->isSearchRow()) kept.push_back(index);
  collectionView_->selectionModel()->clearCurrentIndex();
  // Goes from back to front so that a removal does not shift the indexes still to be visited. With
  // a separator at 3 and results at 4 and 5, the order is 5, 4, 3.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (!rows_[static_cast<size_t>(i)]->isSearchRow()) continue;
    // The key is the row's bare address, so the entry has to go before the row is freed; a new row
    // could be given the same address.
    lookups_.erase(rows_[static_cast<size_t>(i)].get());  // its lookup, if any, is abandoned
    model_->beginRemove(i);
    rows_.erase(rows_.begin() + i);
    model_->endRemove();
  }
  selectRowsQuietly(kept, false);
  selectingQuietly_ = wasQuiet;
}

std::shared_ptr<Row> LocationViewController::assignedLocationRow() const {
  for (const auto& row : rows_)
    if (row->type == Type::assigned) return row;
  return nullptr;
}

std::shared_ptr<Row> LocationViewController::currentLocationRow() const {
  for (const auto& row : rows_)
    if (row->type == Type::current) return row;
  return nullptr;
}

// --- selection ---

std::vector<int> LocationViewController::selectedRows() const {
  std::vector<int> result;
  for (const QModelIndex& index : collectionView_->selectionModel()->selectedIndexes()) result.push_back(index.row());
  // The selection model promises no order; sorting lets callers take front() as the topmost
  // selected row.
  std::sort(result.begin(), result.end());
  return result;
}

void LocationViewController::selectRowsQuietly(const std::vector<int>& rows, bool scrollToTop) {
  const bool wasQuiet = selectingQuietly_;
  selectingQuietly_ = true;
  QItemSelectionModel* selection = collectionView_->selectionModel();
  selection->clearSelection();
  for (int row : rows) {
    // A recorded row may be gone or may now show a row that cannot be chosen.
    if (row < 0 || row >= static_cast<int>(rows_.size()) || !rows_[static_cast<size_t>(row)]->isSelectable())
      continue;
    // The first call marks the row as selected; the second moves the keyboard position there, and
    // NoUpdate keeps it from changing the selection.
    selection->select(model_->index(row), QItemSelectionModel::Select);
    selection->setCurrentIndex(model_->index(row), QItemSelectionModel::NoUpdate);
  }
  if (scrollToTop) collectionView_->scrollToTop();
  selectingQuietly_ = wasQuiet;
}

// Stores indexes, not rows, so an entry may point at a different row after the next search;
// clearSearch allows for that.
void LocationViewController::recordSelection() { lastUserSelection_ = selectedRows(); }

void LocationViewController::selectionChangedByUser() {
  if (selectingQuietly_) return;
  const std::vector<int> selected = selectedRows();
  // A selection that merely became empty is no new choice, and the coordinate reported last still
  // holds.
  if (selected.empty()) return;
  didSelectRow(selected.front());
}

void LocationViewController::didSelectRow(int index) {
  if (index < 0 || index >= static_cast<int>(rows_.size())) return;
  // This copy of the pointer keeps the row alive even if the client's reaction to the report
  // changes the list.
  const std::shared_ptr<Row> row = rows_[static_cast<size_t>(index)];
  showRowInHeader(*row);
  reportLocation(row->coordinate());
  // The old pin goes in every case, but a new one comes only with a set coordinate. After "remove"
  // the map therefore shows no pin.
  mapView_->removeAllPins();
  if (row->coordinate().isSet()) {
    mapView_->addPin(row->coordinate());
    mapView_->setCenterCoordinate(row->coordinate(), true);
  }
  recordSelection();
}

void LocationViewController::showRowInHeader(const Row& row) {
  headerView_->specifyLocationName(row.name);
  headerView_->specifyAddress(row.address);
}

void LocationViewController::reportLocation(const GeoLocation& location) {
  // A coordinate that is not a number would fail the note's whole save.
  if (!location.isFinite()) return;
  // The delegate is called before the signal. The picker does not own it, so whoever set it must
  // clear it with setDelegate(nullptr) if it goes first.
  if (delegate_) delegate_->locationViewControllerChangedToLocation(this, location);
  emit changedToLocation(location.latitude, location.longitude);
}

// --- map ---

void LocationViewController::pinDragEnded(const GeoLocation& coordinate) {
  const std::vector<int> selected = selectedRows();
  if (selected.empty() || !coordinate.isFinite()) return;
  // The pin stands for the topmost selected row, so the drag moves that row's coordinate; without
  // a selection the drag is ignored.
  const std::shared_ptr<Row> row = rows_[static_cast<size_t>(selected.front())];
  // From here on placemarkFound may rename a search result. Until it is dragged, a result keeps
  // the name and address its search gave it.
  row->pinManuallyMoved = true;
  row->latitude = coordinate.latitude;
  row->longitude = coordinate.longitude;
  // A newer lookup for the row abandons its older one.
  if (auto placemark = services_.geocoder->placemarkForLocation(coordinate, lookups_[row.get()])) {
    if (row->type == Type::assigned || row->type == Type::current || row->type == Type::searchResult)
      applyPlacemark(row, *placemark);
  }
  reportLocation(coordinate);
}

// Updates the row's coordinate and texts but reports nothing: a moving computer does not change
// the note until the user chooses the row.
void LocationViewController::userLocationUpdated(const GeoLocation& location) {
  const std::shared_ptr<Row> row = currentLocationRow();
  if (!row || !location.isFinite()) return;
  row->latitude = location.latitude;
  row->longitude = location.longitude;
  applyCachedPlacemark(row, location);
}

// --- placemarks ---

void LocationViewController::placemarkFound(const Notification& notification) {
  const QVariant placemarkValue = notification.userInfo.value(kGeocoderGuruPlacemarkKey);
  const QVariant locationValue = notification.userInfo.value(kGeocoderGuruLocationKey);
  if (!placemarkValue.canConvert<Placemark>() || placemarkValue.metaType() != QMetaType::fromType<Placemark>() ||
      locationValue.metaType() != QMetaType::fromType<GeoLocation>())
    return;
  const Placemark placemark = placemarkValue.value<Placemark>();
  const GeoLocation location = locationValue.value<GeoLocation>();
  // Notifications carry no row, so answers are matched by distance, strictly under 10 m. A
  // difference of 0.00005 degrees of latitude, about 5.6 m, matches; 0.0001 degrees, about 11 m,
  // does not. One answer may fit several rows.
  auto near = [&](const Row& row) {
    return services_.distance(row.coordinate(), location) < kPlacemarkMatchMetres;  // NaN: false
  };
  if (auto row = assignedLocationRow(); row && row->coordinate().isSet() && near(*row)) applyPlacemark(row, placemark);
  if (auto row = currentLocationRow(); row && row->coordinate().isSet() && near(*row)) applyPlacemark(row, placemark);
  const auto rows = rows_;  // applying reloads items; walk a copy
  for (const auto& row : rows)
    if (row->type == Type::searchResult && row->pinManuallyMoved && near(*row)) applyPlacemark(row, placemark);
}

void LocationViewController::applyPlacemark(const std::shared_ptr<Row>& row, const Placemark& placemark) {
  const auto it = std::find(rows_.begin(), rows_.end(), row);
  // The row may have left the list since the caller got hold of it; then there is nothing to
  // update.
  if (it == rows_.end()) return;
  const int index = static_cast<int>(it - rows_.begin());
  // Name and address are replaced before the type is looked at, so callers must pass only
  // assigned, current or search result rows. A "remove" row would lose its message here.
  row->name = GeocoderGuru::nameForPlacemark(placemark);
  row->address = placemark.addressDictionary
                     ? GeocoderGuru::addressForAddressBookDictionary(*placemark.addressDictionary)
                     : QString();
  const QString description = GeocoderGuru::descriptionForPlacemark(placemark);
  if (row->type == Type::assigned) row->descriptionWithStyle = styledDescription(assignedFormat(), description);
  else if (row->type == Type::current) row->descriptionWithStyle = styledDescription(currentFormat(), description);
  else if (row->type == Type::searchResult) row->description = description;

  // The selection is saved before the item reloads and restored quietly after it, so new texts
  // neither lose the user's choice nor report it again.
  const std::vector<int> selected = selectedRows();
  model_->rowChanged(index);
  selectRowsQuietly(selected, false);
  recordSelection();
  // The header belongs to the topmost selected row; placemarks for other rows change the list
  // alone.
  if (!selected.empty() && selected.front() == index) showRowInHeader(*row);
}

// --- search ---

bool LocationViewController::isSearching() const { return mapSearch_ && mapSearch_->isSearching(); }

void LocationViewController::searchAction() {
  const QString text = searchTextField_->text();
  if (text.isEmpty()) {
    clearSearch();
    return;
  }
  // A running search is cancelled before it is replaced, so results for an older text do not
  // arrive after the newer ones.
  if (mapSearch_) {
    if (mapSearch_->isSearching()) mapSearch_->cancel();
    mapSearch_.reset();
  }
  mapSearch_ = services_.makeSearch();
  if (!mapSearch_) return;
  // If the picker is gone when the search answers, the guarded pointer is null and the answer is
  // dropped.
  QPointer<LocationViewController> self(this);
  mapSearch_->start(text, mapView_->region(), [self](const QList<MapItem>& items, bool error) {
    if (self) self->searchCompleted(items, error);
  });
}

void LocationViewController::searchCompleted(const QList<MapItem>& items, bool error) {
  removeSearchRows();
  // "No search results" is put up first and stays on an error or an empty answer, giving 3 + 2 = 5
  // rows. With two items it is taken away again, and the results stand at 4 and 5 behind a new
  // separator.
  addSeparatorRow();
  addNoSearchResultsRow();
  if (error || items.isEmpty()) return;
  removeSearchRows();
  addSeparatorRow();
  for (const MapItem& item : items) {
    auto row = std::make_shared<Row>();
    row->type = Type::searchResult;
    row->name = item.name;
    row->address = item.placemark.addressDictionary
                       ? GeocoderGuru::addressForAddressBookDictionary(*item.placemark.addressDictionary)
                       : QString();
    // The comma appears only between two non-empty parts, so a result without a name or address
    // shows the other part alone.
    if (row->name.isEmpty()) row->description = row->address;
    else if (row->address.isEmpty()) row->description = row->name;
    else row->description = row->name + QStringLiteral(", ") + row->address;
    row->latitude = item.placemark.location.latitude;
    row->longitude = item.placemark.location.longitude;
    appendRow(std::move(row));
  }
}

void LocationViewController::clearSearch() {
  // Nothing has been recorded before the picker first appears. Once something has, the three fixed
  // rows exist, so the upper bound of the clamp below is at least 2.
  if (!lastUserSelection_) {
    removeSearchRows();
    return;
  }
  bool searchResultChosen = false;
  for (int index : *lastUserSelection_) {
    // Search rows may have changed since the selection was recorded: a row past the end of the
    // list counts as the last row there is.
    index = std::clamp(index, 0, static_cast<int>(rows_.size()) - 1);
    if (rows_[static_cast<size_t>(index)]->type == Type::searchResult) searchResultChosen = true;
  }
  // Must follow the loop, which still needs the search rows to tell whether one of them was
  // chosen.
  removeSearchRows();
  if (searchResultChosen) {
    // The chosen result is gone from the list, so the selection falls back to the assigned row,
    // quietly and without a report. A chosen fixed row was already kept by removeSearchRows.
    selectRowsQuietly({0}, true);
    recordSelection();
  }
}

}  // namespace brimwald
