// The location picker, offscreen: rows, pin, header, geocoded texts, drag, search and clearing.
#include "LocationsTestSupport.h"
#include "kit/Palette.h"
#include "kit/Popover.h"
#include "kit/TextExtensions.h"
#include "locations/GeocoderGuru.h"
#include "locations/LocationCollectionView.h"
#include "locations/LocationHeaderView.h"
#include "locations/LocationPickerPopover.h"
#include "locations/LocationViewController.h"
#include "locations/MapView.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

namespace brimwald {
namespace {

using Type = LocationViewController::Row::Type;
using test::FakeGeocoder;
using test::FakePositionSource;

// "Metres" in these tests: the latitude difference, so that 9.9 and 10.0 are exact.
double fakeDistance(const GeoLocation& a, const GeoLocation& b) { return std::abs(a.latitude - b.latitude); }

// Opens a real location picker against a fake geocoder, a fake position source and a small
// gazetteer, then checks its rows, pin, header texts and the coordinates it reports to a recording
// delegate. The tests act through clicks, keys, pin drags and direct searches. Geocoder answers
// take two steps: geocoder_->answer() hands over a result and running the manual queue delivers
// it, while search answers need just the queue. A report stands for a choice of the user, so
// several tests check that reports does not grow when only texts or search rows change.
class RecordingDelegate : public LocationViewControllerDelegate {
 public:
  void locationViewControllerChangedToLocation(LocationViewController*, const GeoLocation& location) override {
    reports.push_back(location);
  }
  std::vector<GeoLocation> reports;
};

// Saves a picture of the widget when BRIMWALD_TEST_PICTURES names a folder.
void savePicture(QWidget* widget, const QString& name) {
  const QString dir = qEnvironmentVariable("BRIMWALD_TEST_PICTURES");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  QCoreApplication::processEvents();  // the list lays its items out on a later turn
  widget->grab().save(dir + "/" + name + ".png");
}

// The searches below count on these rows: par finds two places and lyo one, while no word starts
// with a or zzz. The gazetteer is shared because the services and each search made from them hold
// it too.
std::shared_ptr<Gazetteer> fixtureGazetteer() {
  auto g = std::make_shared<Gazetteer>();
  g->loadData("name,state,country,latitude,longitude\n"
              "Paris,,France,48.85667,2.35222\n"
              "Parma,,Italy,44.80,10.33\n"
              "Lyon,,France,45.76,4.84\n"
              "Cupertino,California,United States,37.3175,-122.0419\n",
              "fixture");
  return g;
}

class LocationPickerTest : public ::testing::Test {
 protected:
  // The status is set before the guru is built, since the guru looks at it during construction.
  // source_ is only borrowed and stays valid as long as position_ lives.
  void SetUp() override {
    auto source = std::make_unique<FakePositionSource>();
    source->status = PositionAuthorization::authorized;
    source_ = source.get();
    position_ = std::make_unique<LocationGuru>(std::move(source));
  }
  // The picker goes first because it was given pointers to guru_, position_ and delegate_, which
  // are destroyed after this. The queue then runs once more, so that posts left behind meet a
  // deleted picker while the fakes still exist. A test that deletes the picker itself must clear
  // picker_ or open another one, or it would be deleted twice.
  void TearDown() override {
    delete picker_;
    queue_.queue().runPending();
  }

  // The same fakes as in open(), for the popover test, which makes its picker through
  // showLocationPicker(). The search factory here does not count.
  LocationPickerServices services() {
    LocationPickerServices services;
    services.geocoder = &guru_;
    services.position = position_.get();
    services.gazetteer = gazetteer_;
    services.distance = &fakeDistance;
    auto gazetteer = gazetteer_;
    services.makeSearch = [gazetteer] { return std::make_unique<GazetteerSearch>(gazetteer); };
    return services;
  }

  // Returns with the window shown and the map at rest, because later steps turn rows and
  // coordinates into pixels. Its search factory counts every search made, which lets a test tell
  // one search from several.
  LocationViewController* open(double latitude, double longitude) {
    LocationPickerServices services;
    services.geocoder = &guru_;
    services.position = position_.get();
    services.gazetteer = gazetteer_;
    services.distance = &fakeDistance;
    auto gazetteer = gazetteer_;
    services.makeSearch = [this, gazetteer] {
      ++searchesMade_;
      return std::make_unique<GazetteerSearch>(gazetteer);
    };
    picker_ = new LocationViewController(services);
    // Runs before the delegate is set, so reports starts empty and holds only what happens after
    // opening.
    picker_->setAssignedCoordinate(latitude, longitude);
    picker_->setDelegate(&delegate_);
    picker_->resize(380, 520);
    picker_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(picker_));
    settle();
    return picker_;
  }

  // Lets the map's centring animation finish.
  void settle() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !picker_->mapView()->isAnimating(); }, 2000));
  }

  // Rows without a styled text fall back to the plain description, so one helper serves all row
  // types.
  QString rowText(int i) const {
    const auto& row = *picker_->rows().at(static_cast<size_t>(i));
    return row.descriptionWithStyle ? row.descriptionWithStyle->text : row.description;
  }
  std::vector<Type> rowTypes() const {
    std::vector<Type> types;
    for (const auto& row : picker_->rows()) types.push_back(row->type);
    return types;
  }
  // Clicks go to the viewport because visualRect() answers in its coordinates. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  void clickRow(int i) {
    auto* list = picker_->collectionView();
    const QRect r = list->visualRect(list->model()->index(i, 0));
    ASSERT_TRUE(r.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  }
  // Calls the search directly, so no typing pause has to pass. The result rows still need a run of
  // the queue.
  void search(const QString& text) {
    picker_->searchTextField()->setText(text);
    picker_->searchAction();
  }
  // buttons is the state after the event: a press and a move pass LeftButton, and the release
  // passes none.
  void sendMouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
  }
  // Drags the pin by `by` pixels.
  void dragPin(QPointF by) {
    MapView* map = picker_->mapView();
    ASSERT_TRUE(map->pin());
    // Takes hold of the pin 10 pixels above the point it marks. The move and the release are
    // measured from this grip, so a drag by {30, 20} passes through {15, 10} on its way.
    const QPointF grip = map->pointForCoordinate(*map->pin()) - QPointF(0, 10);
    sendMouse(map, QEvent::MouseButtonPress, grip, Qt::LeftButton);
    sendMouse(map, QEvent::MouseMove, grip + by / 2, Qt::LeftButton);
    sendMouse(map, QEvent::MouseButtonRelease, grip + by, Qt::NoButton);
  }
  // Sends the notification in the guru's name, without a lookup or a cache entry, so a test can
  // choose the placemark and its location freely.
  void postPlacemark(const Placemark& placemark, const GeoLocation& location) {
    NotificationCenter::defaultCenter().post(
        kGeocoderGuruPlacemarkFound, &guru_,
        {{kGeocoderGuruPlacemarkKey, QVariant::fromValue(placemark)},
         {kGeocoderGuruLocationKey, QVariant::fromValue(location)}});
  }
  void expectAllReportsFinite() {
    for (const GeoLocation& r : delegate_.reports) EXPECT_TRUE(r.isFinite());
  }

  // Members are built from top to bottom and destroyed in reverse, so the manual queue is in place
  // before the guru and the position exist and outlives both.
  test::ScopedManualQueue queue_;
  std::shared_ptr<FakeGeocoder> geocoder_ = std::make_shared<FakeGeocoder>();
  // Gets no distance function, unlike the picker's services, so its cache does not measure with
  // fakeDistance. The user location test needs this: latitudes 30 and 35 would be 5 metres apart
  // by fakeDistance and hit the cache, where they must count as far apart.
  GeocoderGuru guru_{geocoder_};
  FakePositionSource* source_ = nullptr;
  std::unique_ptr<LocationGuru> position_;
  std::shared_ptr<Gazetteer> gazetteer_ = fixtureGazetteer();
  RecordingDelegate delegate_;
  LocationViewController* picker_ = nullptr;
  int searchesMade_ = 0;
};

TEST_F(LocationPickerTest, NoLocationCentresOnTheFixedPointOrTheCurrentPosition) {
  open(0, 0);
  EXPECT_NEAR(picker_->mapView()->region().center.latitude, 37.3175, 1e-9);
  EXPECT_NEAR(picker_->mapView()->region().center.longitude, -122.04194444444444, 1e-9);
  // The span is 1000 metres turned into degrees of latitude at 111320 metres each, about 0.00898.
  EXPECT_NEAR(picker_->mapView()->region().latitudeDelta, 1000 / 111320.0, 1e-12);
  EXPECT_FALSE(picker_->mapView()->pin());
  EXPECT_EQ(rowTypes(), (std::vector<Type>{Type::assigned, Type::current, Type::remove}));
  EXPECT_EQ(rowText(0), "Original location: No location specified");
  EXPECT_EQ(rowText(1), "Current location: Unavailable");
  // The trailing space stays because the place part of this row is empty.
  EXPECT_EQ(rowText(2), "Remove location ");
  EXPECT_EQ(picker_->selectedRows(), std::vector<int>{0});
  EXPECT_EQ(picker_->headerView()->locationName(), "No location specified");
  EXPECT_TRUE(delegate_.reports.empty());
  EXPECT_EQ(geocoder_->started(), 0);
  savePicture(picker_, "picker-no-location");

  // open() only overwrites picker_, so the first picker has to be deleted here. The position comes
  // in before the second one opens, which then centres on it instead of on the fixed point.
  delete picker_;
  source_->onUpdate({{45.0, 7.0}});
  open(0, 0);
  EXPECT_EQ(picker_->mapView()->region().center, (GeoLocation{45.0, 7.0}));
  EXPECT_FALSE(picker_->mapView()->pin());
  EXPECT_EQ(picker_->currentLocationRow()->coordinate(), (GeoLocation{45.0, 7.0}));
  EXPECT_EQ(rowText(1), "Current location: Unavailable");  // until a placemark arrives
  // The note has no place of its own, so this one lookup is for the current position.
  EXPECT_EQ(geocoder_->started(), 1);
}

TEST_F(LocationPickerTest, OneZeroPartCentresThereWithoutPin) {
  // One zero part is enough to count as no location: the row holds (0, 0) and no lookup starts,
  // yet the map still takes the pair as its centre.
  open(0, 25);
  EXPECT_EQ(picker_->mapView()->region().center, (GeoLocation{0, 25}));
  EXPECT_FALSE(picker_->mapView()->pin());
  EXPECT_EQ(rowText(0), "Original location: No location specified");
  EXPECT_EQ(picker_->assignedLocationRow()->coordinate(), (GeoLocation{0, 0}));
  EXPECT_EQ(geocoder_->started(), 0);
}

TEST_F(LocationPickerTest, SetLocationShowsPinThenNameAndAddressWhenFound) {
  open(48.8567, 2.3508);
  ASSERT_TRUE(picker_->mapView()->pin());
  EXPECT_EQ(*picker_->mapView()->pin(), (GeoLocation{48.8567, 2.3508}));
  const QString dms = coordinateString(48.8567, 2.3508);
  ASSERT_FALSE(dms.isEmpty());
  EXPECT_EQ(rowText(0), "Original location: " + dms);
  const auto styled = *picker_->rows()[0]->descriptionWithStyle;
  // Start and length must cut out exactly the coordinate text, leaving the words before it in the
  // other style.
  EXPECT_EQ(styled.text.mid(styled.regularStart, styled.regularLength), dms);
  EXPECT_EQ(picker_->headerView()->locationName(), dms);
  EXPECT_EQ(picker_->headerView()->address(), "");
  ASSERT_EQ(geocoder_->requests.size(), 1u);

  // Until now the coordinate text stood in for the name. The answer gives the row the full
  // description and the header the name and address apart. It is not a choice of the user, so
  // nothing is reported.
  geocoder_->answer({test::placemarkNamed("Paris")});
  queue_.queue().runPending();
  EXPECT_EQ(rowText(0), "Original location: Paris, France");
  EXPECT_EQ(picker_->headerView()->locationName(), "Paris");
  EXPECT_EQ(picker_->headerView()->address(), "France");
  EXPECT_EQ(picker_->selectedRows(), std::vector<int>{0});
  EXPECT_TRUE(delegate_.reports.empty());
  savePicture(picker_, "picker-paris");
}

TEST_F(LocationPickerTest, PlacemarkAppliesOnlyLessThanTenMetresAway) {
  open(50.0, 8.0);
  postPlacemark(test::placemarkNamed("Far", "X"), {60.0, 8.0});      // exactly 10.0 away
  EXPECT_EQ(picker_->headerView()->locationName(), coordinateString(50.0, 8.0));
  postPlacemark(test::placemarkNamed("Near", "X"), {59.9, 8.0});     // 9.9 away
  EXPECT_EQ(picker_->headerView()->locationName(), "Near");
  EXPECT_EQ(rowText(0), "Original location: Near, X");
  // A notification without a placemark is ignored.
  NotificationCenter::defaultCenter().post(kGeocoderGuruPlacemarkFound, &guru_,
                                           {{kGeocoderGuruLocationKey, QVariant::fromValue(GeoLocation{50, 8})}});
  EXPECT_EQ(picker_->headerView()->locationName(), "Near");
}

TEST_F(LocationPickerTest, RemoveReportsZeroDropsThePinAndKeepsTheMap) {
  open(48.0, 2.0);
  const GeoLocation center = picker_->mapView()->region().center;
  // Rows keep fixed places: 0 is assigned, 1 current and 2 remove; after a search, 3 is the
  // separator and the results start at 4.
  clickRow(2);
  ASSERT_EQ(delegate_.reports.size(), 1u);
  EXPECT_EQ(delegate_.reports[0], (GeoLocation{0, 0}));
  EXPECT_FALSE(picker_->mapView()->pin());
  EXPECT_EQ(picker_->mapView()->region().center, center);
  EXPECT_EQ(picker_->headerView()->locationName(), "The location has been removed");
  EXPECT_EQ(picker_->headerView()->address(), "");

  // Choosing the assigned row again brings the pin back and reports it.
  clickRow(0);
  ASSERT_EQ(delegate_.reports.size(), 2u);
  EXPECT_EQ(delegate_.reports[1], (GeoLocation{48.0, 2.0}));
  EXPECT_TRUE(picker_->mapView()->pin());
}

TEST_F(LocationPickerTest, SeparatorAndNoResultsRowsKeepTheSelection) {
  open(48.0, 2.0);
  clickRow(1);  // current, no position: reports (0, 0)
  ASSERT_EQ(delegate_.reports.size(), 1u);
  EXPECT_EQ(delegate_.reports[0], (GeoLocation{0, 0}));
  search("zzz");
  queue_.queue().runPending();
  EXPECT_EQ(rowTypes(), (std::vector<Type>{Type::assigned, Type::current, Type::remove, Type::separator,
                                            Type::noResults}));
  EXPECT_EQ(rowText(4), "No search results");
  clickRow(3);
  clickRow(4);
  // End aims at the last row, here the one that says nothing was found. Like the two clicks before
  // it, it must leave row 1 selected and send no second report.
  QTest::keyClick(picker_->collectionView(), Qt::Key_End);
  EXPECT_EQ(picker_->selectedRows(), std::vector<int>{1});
  EXPECT_EQ(delegate_.reports.size(), 1u);
  savePicture(picker_, "picker-no-results");
}

TEST_F(LocationPickerTest, SearchResultsDragAndGeocodedTexts) {
  open(44.0, 10.0);
  search("par");
  queue_.queue().runPending();
  ASSERT_EQ(rowTypes(), (std::vector<Type>{Type::assigned, Type::current, Type::remove, Type::separator,
                                            Type::searchResult, Type::searchResult}));
  EXPECT_EQ(rowText(4), "Parma, Italy");  // nearer the map first
  EXPECT_EQ(rowText(5), "Paris, France");
  savePicture(picker_, "picker-search");

  clickRow(5);
  ASSERT_EQ(delegate_.reports.size(), 1u);
  EXPECT_EQ(delegate_.reports[0], (GeoLocation{48.85667, 2.35222}));
  settle();
  EXPECT_EQ(picker_->mapView()->region().center, (GeoLocation{48.85667, 2.35222}));
  EXPECT_EQ(picker_->headerView()->locationName(), "Paris");

  // The lookup of the note's own place is still open and the geocoder works on one request at a
  // time. Ending it here lets the lookup started by the drag reach the geocoder at once, so the
  // count below grows by exactly one.
  geocoder_->answer({});  // the note's own place: nothing found there
  queue_.queue().runPending();
  const int requestsBefore = geocoder_->started();
  dragPin({30, 20});
  ASSERT_EQ(delegate_.reports.size(), 2u);
  const GeoLocation moved = delegate_.reports[1];
  // Down on the map is south and right is east, so a drag by {30, 20} lowers the latitude and
  // raises the longitude.
  EXPECT_LT(moved.latitude, 48.85667);
  EXPECT_GT(moved.longitude, 2.35222);
  const auto row = picker_->rows()[5];
  // A dragged result no longer stands for the place that was searched, so it may take the texts
  // found for its new coordinate.
  EXPECT_TRUE(row->pinManuallyMoved);
  EXPECT_EQ(row->coordinate(), moved);
  EXPECT_EQ(geocoder_->started(), requestsBefore + 1);
  EXPECT_EQ(rowText(5), "Paris, France");  // until the new place is found

  Placemark suburb = test::placemarkNamed("Montrouge");
  geocoder_->answer({suburb});
  queue_.queue().runPending();
  EXPECT_EQ(rowText(5), "Montrouge, France");
  EXPECT_EQ(picker_->headerView()->locationName(), "Montrouge");
  EXPECT_EQ(rowText(4), "Parma, Italy");  // never dragged: keeps its search texts
  expectAllReportsFinite();
}

TEST_F(LocationPickerTest, UserLocationUpdateMovesTheCurrentRowTextsOnlyFromTheCache) {
  open(48.0, 2.0);
  // By fakeDistance this spot is 18 metres from the note at latitude 48, beyond the limit of 10,
  // so a placemark for one of the two rows cannot be applied to the other.
  picker_->mapView()->setUserLocation({30.0, 5.0});
  EXPECT_EQ(picker_->currentLocationRow()->coordinate(), (GeoLocation{30.0, 5.0}));
  EXPECT_EQ(rowText(1), "Current location: Unavailable");
  EXPECT_TRUE(delegate_.reports.empty());

  // Once a placemark for the spot is cached, the next update takes its texts at once.
  geocoder_->answer({});  // the note's own place
  queue_.queue().runPending();
  // The empty answer freed the geocoder, and the run of the queue started the waiting request for
  // {30, 5}; this answer belongs to that one.
  geocoder_->answer({test::placemarkNamed("Here", "Land")});
  queue_.queue().runPending();
  EXPECT_EQ(rowText(1), "Current location: Here, Land");  // arrived for the queued spot
  picker_->mapView()->setUserLocation({35.0, 5.0});         // far: queued, texts stay
  EXPECT_EQ(rowText(1), "Current location: Here, Land");
  // A step of 0.00001 degrees of longitude at latitude 30 is about one metre. The cache answers
  // inside the call, which is why no run of the queue follows.
  picker_->mapView()->setUserLocation({30.0, 5.00001});     // within 10 m of the cached spot
  EXPECT_EQ(picker_->currentLocationRow()->coordinate(), (GeoLocation{30.0, 5.00001}));
  EXPECT_EQ(picker_->currentLocationRow()->name, "Here");
}

TEST_F(LocationPickerTest, DragWithoutSelectionChangesNothing) {
  open(48.0, 2.0);
  // With nothing selected there is no row to write the moved pin to, so neither the assigned
  // coordinate nor the reports may change.
  picker_->collectionView()->selectionModel()->clearSelection();
  dragPin({10, 10});
  EXPECT_TRUE(delegate_.reports.empty());
  EXPECT_EQ(picker_->assignedLocationRow()->coordinate(), (GeoLocation{48.0, 2.0}));
}

TEST_F(LocationPickerTest, TypingSearchesAfterAPauseAndReturnSearchesAtOnce) {
  open(44.0, 10.0);
  QLineEdit* field = picker_->searchTextField();
  field->setFocus();
  QTest::keyClicks(field, "par");
  // The typing pause is measured on the manual queue's clock, which runPending() does not move;
  // only advance() lets it end. Three keystrokes then make one search.
  queue_.queue().runPending();
  EXPECT_EQ(searchesMade_, 0);  // still typing
  queue_.queue().advance(LocationViewController::kSearchPauseMs);
  queue_.queue().runPending();
  EXPECT_EQ(searchesMade_, 1);
  ASSERT_EQ(picker_->rows().size(), 6u);
  EXPECT_EQ(rowText(5), "Paris, France");
  // Return does not wait; the pause of the typing before it then searches nothing more.
  QTest::keyClicks(field, "is");
  // The field now holds paris, which matches a single place. Three fixed rows, the separator and
  // one result make the five rows expected below.
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(searchesMade_, 2);
  queue_.queue().advance(LocationViewController::kSearchPauseMs);
  queue_.queue().runPending();
  EXPECT_EQ(searchesMade_, 2);
  ASSERT_EQ(picker_->rows().size(), 5u);
  EXPECT_EQ(rowText(4), "Paris, France");
}

TEST_F(LocationPickerTest, TwoQuickQueriesLeaveTheSecondsRows) {
  open(44.0, 10.0);
  search("par");
  // Replaces the search for par before its answer is delivered. Five rows, three fixed ones, the
  // separator and Lyon, show that nothing of par was added.
  search("lyo");
  queue_.queue().runPending();
  ASSERT_EQ(picker_->rows().size(), 5u);
  EXPECT_EQ(rowText(4), "Lyon, France");
}

TEST_F(LocationPickerTest, ClearingAfterChoosingAResultSelectsTheFirstRowSilently) {
  open(44.0, 10.0);
  search("par");
  queue_.queue().runPending();
  clickRow(5);
  ASSERT_EQ(delegate_.reports.size(), 1u);
  // Takes away the selected row 5, so the selection has to fall back to row 0. This is tidying and
  // not a choice, so no report is sent.
  picker_->searchTextField()->clear();  // the empty field clears the search
  EXPECT_EQ(picker_->rows().size(), 3u);
  EXPECT_EQ(picker_->selectedRows(), std::vector<int>{0});
  EXPECT_EQ(delegate_.reports.size(), 1u);
  EXPECT_EQ(picker_->headerView()->locationName(), "Paris");  // the header keeps the result

  // With the first row chosen, clearing only removes the search rows.
  search("lyo");
  queue_.queue().runPending();
  picker_->searchTextField()->clear();
  EXPECT_EQ(picker_->rows().size(), 3u);
  EXPECT_EQ(picker_->selectedRows(), std::vector<int>{0});
}

TEST_F(LocationPickerTest, ARecordedSelectionPastTheEndIsHarmless) {
  open(44.0, 10.0);
  search("a");  // Paris, Parma, Lyon? only words starting with "a": none
  search("p");
  queue_.queue().runPending();
  // The search for p leaves six rows, so last is 5. The search for lyo leaves rows 0 to 4, and the
  // recorded 5 then points at nothing.
  const int last = static_cast<int>(picker_->rows().size()) - 1;
  clickRow(last);
  ASSERT_EQ(picker_->selectedRows(), std::vector<int>{last});
  search("lyo");  // fewer rows: the recorded selection now points past the end
  queue_.queue().runPending();
  EXPECT_TRUE(picker_->selectedRows().empty());
  clickRow(3);  // the separator: nothing to fall back on, nothing breaks
  picker_->searchTextField()->clear();
  EXPECT_EQ(picker_->rows().size(), 3u);
  EXPECT_EQ(picker_->selectedRows(), std::vector<int>{0});
}

TEST_F(LocationPickerTest, ClosingMidSearchDoesNotCrash) {
  open(44.0, 10.0);
  search("par");
  EXPECT_TRUE(picker_->isSearching());
  // The answer for par is still waiting in the queue, and the run below must not reach the deleted
  // picker through it. Clearing picker_ keeps TearDown() from deleting it again.
  delete picker_;
  picker_ = nullptr;
  EXPECT_NO_FATAL_FAILURE(queue_.queue().runPending());
  // A placemark arriving after the picker closed touches nothing.
  postPlacemark(test::placemarkNamed("Late"), {44.0, 10.0});
}

// The geocoder never answers: each drag of the pin replaces the row's lookup, and the picker's
// end lets go of what it still waits for.
TEST_F(LocationPickerTest, LookupsThatNeverAnswerGoWithTheNewerOneAndWithThePicker) {
  // Counted before the picker opens, so the comparison at the end shows that whatever it
  // registered is gone.
  const int observers = NotificationCenter::defaultCenter().observerCount();
  open(50.0, 8.0);
  EXPECT_EQ(guru_.waitingLookupCount(), 1);
  for (int i = 1; i <= 5; ++i) {
    dragPin(QPointF(15, 0));
    EXPECT_EQ(guru_.waitingLookupCount(), 1) << i;
  }
  EXPECT_GE(delegate_.reports.size(), 5u);
  delete picker_;
  picker_ = nullptr;
  queue_.queue().runPending();
  EXPECT_EQ(guru_.waitingLookupCount(), 0);
  EXPECT_EQ(guru_.queuedCount(), 0);
  EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(), observers);
}

TEST_F(LocationPickerTest, NaNAssignedCoordinateIsNoLocation) {
  open(NAN, 2.0);
  EXPECT_EQ(rowText(0), "Original location: No location specified");
  EXPECT_FALSE(picker_->mapView()->pin());
  clickRow(0);
  ASSERT_EQ(delegate_.reports.size(), 0u);  // row 0 already selected: no change, no report
  // The remove row reports (0, 0), so the NaN the picker was opened with does not reach the
  // delegate.
  clickRow(2);
  expectAllReportsFinite();
}

// Drops the alpha byte, so colours compare by red, green and blue alone. The point is used as an
// image pixel directly, which fits a device pixel ratio of 1.
QRgb pixelAt(QWidget* widget, QPoint at) { return widget->grab().toImage().pixel(at) & 0xFFFFFF; }

TEST_F(LocationPickerTest, RowColoursFollowTheFocus) {
  open(48.0, 2.0);
  picker_->activateWindow();
  // A widget has the focus only in the active window, so the waits for hasFocus() below depend on
  // this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(picker_));
  auto* list = picker_->collectionView();
  const QRect row0 = list->visualRect(list->model()->index(0, 0));
  // A spot 6 pixels in from the left at half height, where the row's border colour is expected to
  // show.
  const QPoint sample(row0.left() + 6, row0.center().y());

  picker_->searchTextField()->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return picker_->searchTextField()->hasFocus(); }));
  EXPECT_EQ(pixelAt(list->viewport(), sample), Palette::locationBorderColor().rgb() & 0xFFFFFF);
  savePicture(picker_, "picker-search-focused");

  list->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }));
  EXPECT_EQ(pixelAt(list->viewport(), sample), Palette::brandOrangeColor().rgb() & 0xFFFFFF);
  savePicture(picker_, "picker-list-focused");

  // The sample stays in row 0 while the selection moves to row 2, so it must turn white.
  clickRow(2);
  EXPECT_EQ(pixelAt(list->viewport(), sample), 0xFFFFFFu);
  // The separator row: a black line through its middle.
  search("zzz");
  queue_.queue().runPending();
  const QRect sep = list->visualRect(list->model()->index(3, 0));
  EXPECT_EQ(pixelAt(list->viewport(), QPoint(sep.center().x(), sep.top() + sep.height() / 2)), 0x000000u);
  EXPECT_EQ(pixelAt(list->viewport(), QPoint(sep.center().x(), sep.top())), 0xFFFFFFu);
}

// An empty result stands for no border, whatever the second flag says. With the first flag set,
// the second picks orange, as seen with the list focused, or the border colour, as seen with the
// search field focused.
TEST(LocationRowLook, BorderColourTable) {
  EXPECT_FALSE(locationRowBorderColor(false, true));
  EXPECT_FALSE(locationRowBorderColor(false, false));
  EXPECT_EQ(*locationRowBorderColor(true, true), Palette::brandOrangeColor());
  EXPECT_EQ(*locationRowBorderColor(true, false), Palette::locationBorderColor());
}

TEST_F(LocationPickerTest, ThePopoverOpensOnTheNotesPlaceAndPassesEveryChoiceUntilItCloses) {
  QWidget window;
  window.resize(500, 120);
  auto* button = new QPushButton(QStringLiteral("Place"), &window);
  button->move(20, 20);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  std::vector<GeoLocation> chosen;
  // Passed by address and declared in the test's own scope, so the services stay valid until the
  // popover has closed.
  const LocationPickerServices fakes = services();
  // QPointer turns null when its object is deleted, which is how the end of this test notices that
  // closing has deleted both the popover and the picker.
  QPointer<Popover> popover = showLocationPicker(
      button, 48.85667, 2.35222, [&](double lat, double lon) { chosen.push_back({lat, lon}); }, &fakes);
  ASSERT_TRUE(popover);
  EXPECT_TRUE(popover->isShown());
  QPointer<LocationViewController> picker = qobject_cast<LocationViewController*>(popover->contentWidget());
  ASSERT_TRUE(picker);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popover->window()));
  EXPECT_EQ(picker->assignedLocationRow()->coordinate(), (GeoLocation{48.85667, 2.35222}));
  ASSERT_TRUE(picker->mapView()->pin());
  EXPECT_GE(picker->width(), picker->sizeHint().width());
  EXPECT_TRUE(QTest::qWaitFor([&] { return picker->searchTextField()->hasFocus(); }, 1000));  // typing searches
  EXPECT_TRUE(QTest::qWaitFor([&] { return !picker->mapView()->isAnimating(); }, 2000));
  savePicture(popover->window(), "picker-popover");

  // The remove row reports (0, 0) to the editor's side at once.
  auto* list = picker->collectionView();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(2, 0)).center());
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], (GeoLocation{0, 0}));

  // Closing deletes the popover and the picker; nothing is reported any more, and the
  // lookup of the note's place, never answered, is let go.
  EXPECT_EQ(guru_.waitingLookupCount(), 1);
  popover->performClose();
  // The wait keeps the event loop turning, because the deletion need not have happened when
  // performClose() returns.
  ASSERT_TRUE(QTest::qWaitFor([&] { return popover.isNull() && picker.isNull(); }, 2000));
  EXPECT_EQ(chosen.size(), 1u);
  EXPECT_EQ(guru_.waitingLookupCount(), 0);
}

TEST(LocationHeaderLook, BandThenFade) {
  LocationHeaderView header;
  header.resize(300, LocationHeaderView::kHeight);
  QImage image(header.size(), QImage::Format_ARGB32);
  image.fill(Qt::black);
  // Only the children flag is passed, so the widget's window background is not painted and the
  // black image shows through. Red then measures how strongly white covers a pixel.
  header.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // White at 0.85 over black gives 216.75, rounded to 217.
  const int band = qRound(0.85 * 255);
  EXPECT_NEAR(qRed(image.pixel(2, 1)), band, 2);
  EXPECT_NEAR(qRed(image.pixel(2, 39)), band, 2);
  // The samples fit a band that ends near 40 and a fade that is over near 70: row 55 is halfway,
  // so about half of 217, 108, is expected, and row 69 is almost black.
  EXPECT_NEAR(qRed(image.pixel(2, 55)), band / 2, 12);
  EXPECT_LT(qRed(image.pixel(2, 69)), 12);
  EXPECT_GT(qRed(image.pixel(2, 45)), qRed(image.pixel(2, 60)));
}

TEST(LocationStyledDescription, PlacePartIsRegular) {
  const StyledText s = LocationViewController::styledDescription("Original location: %@", "Paris");
  EXPECT_EQ(s.text, "Original location: Paris");
  // The words before the place, with their last space, are 19 characters long, so Paris starts at
  // index 19 and covers 5.
  EXPECT_EQ(s.regularStart, 19);
  EXPECT_EQ(s.regularLength, 5);
  const StyledText empty = LocationViewController::styledDescription("Remove location %@", "");
  // An empty place leaves no regular part, which a start of -1 marks.
  EXPECT_EQ(empty.regularStart, -1);
}

}  // namespace
}  // namespace brimwald
