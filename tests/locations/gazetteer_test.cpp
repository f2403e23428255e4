// The places file, nearest place, search and the two gazetteer-backed services.
#include "LocationsTestSupport.h"
#include "locations/Gazetteer.h"
#include "locations/GeocoderGuru.h"
#include "locations/LocalSearch.h"

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Feeds small CSV texts to a Gazetteer and checks which rows it keeps, which place it finds for a
// coordinate or a typed word, and how the two services built on it deliver their answers.
// fixture() supplies the rows, and loaded() turns them into a Gazetteer and checks the counts on
// the way; the nearest-place, search and service tests start from that result. The service test
// installs a manual main queue first, so an answer arrives when runPending() is called and not
// inside the request.
QByteArray fixture() {
  QByteArray data =
      "name,state,country,latitude,longitude\n"
      "Paris,,France,48.85667,2.35222\n"
      "Lyon,,France,45.76,4.84\n"
      "S\xC3\xA3o Paulo,SP,Brazil,-23.55,-46.63\n"
      "Parma,,Italy,44.80,10.33\n"
      "Nowhere,,Atlantis,95.0,0\n"  // latitude out of range
      "\"Washington, D.C.\",DC,United States,38.90,-77.04\n";
  return data;
}

// Checks with EXPECT because ASSERT needs a function that returns void. A wrong count is reported,
// but the calling test still goes on with the gazetteer it gets.
Gazetteer loaded() {
  Gazetteer g;
  const auto result = g.loadData(fixture(), "fixture");
  EXPECT_EQ(result.added, 5);
  EXPECT_EQ(result.skipped, 1);
  return g;
}

TEST(Gazetteer, SkipsBadRowsOfEveryKind) {
  Gazetteer g;
  // One row for each way to fail: four fields instead of five, a longitude of 181, a latitude of
  // nan, bytes that are not valid UTF-8, and a name of 5004 characters. The last row is good and
  // ends in CRLF, so the carriage return must not spoil its longitude.
  QByteArray data = "name,state,country,latitude,longitude\n"
                    "TooFew,,X,1\n"
                    "Lon,,X,1,181\n"
                    "NaN,,X,nan,1\n"
                    "Bad\xFF\xFEUtf,,X,1,1\n" +
                    QByteArray("Long") + QByteArray(5000, 'a') + ",,X,1,1\n" + "Good,,X,1,1\r\n";
  const auto result = g.loadData(data, "bad");
  EXPECT_EQ(result.added, 1);
  EXPECT_EQ(result.skipped, 5);
  EXPECT_FALSE(g.loadFile("/nonexistent/places.csv").found);
}

TEST(Gazetteer, ShippedFileHasNoBadRows) {
  Gazetteer g;
  const auto result = g.loadFile(":/places/places.csv");
  EXPECT_TRUE(result.found);
  EXPECT_GT(result.added, 300);
  EXPECT_EQ(result.skipped, 0);
}

TEST(Gazetteer, NearestPlaceWithinFiftyKilometres) {
  const Gazetteer g = loaded();
  const GazetteerPlace* near = g.nearest({48.86, 2.34});
  ASSERT_NE(near, nullptr);
  EXPECT_EQ(near->name, "Paris");
  // About 60 km north of Lyon.
  EXPECT_EQ(g.nearest({46.30, 4.84}), nullptr);
  EXPECT_EQ(g.nearest({NAN, 0}), nullptr);

  const Placemark p = Gazetteer::placemarkFor(*near);
  EXPECT_EQ(GeocoderGuru::descriptionForPlacemark(p), "Paris, France");
  EXPECT_EQ(GeocoderGuru::nameForPlacemark(p), "Paris");
  EXPECT_EQ(GeocoderGuru::addressForPlacemark(p), "France");
}

TEST(Gazetteer, SearchFoldsCaseAndDiacriticsAndPutsTheRegionFirst) {
  const Gazetteer g = loaded();
  const MapRegion aroundParma = MapRegion::aroundCenter({44.80, 10.33}, 1000);
  auto found = g.search("par", aroundParma);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->name, "Parma");  // in the region
  EXPECT_EQ(found[1]->name, "Paris");
  // Parma also comes first by alphabet, so the search above would not prove that the region
  // decides. Moving the region towards Paris has to swap the two.
  found = g.search("par", MapRegion::aroundCenter({48.8, 2.3}, 1000));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->name, "Paris");

  found = g.search("SAO", aroundParma);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->name, QString::fromUtf8("S\u00e3o Paulo"));
  EXPECT_EQ(g.search("france", aroundParma).size(), 2u);  // country words count
  EXPECT_EQ(g.search("washington d", aroundParma).size(), 1u);
  EXPECT_TRUE(g.search("aris", aroundParma).empty());     // a prefix of a word only
  EXPECT_TRUE(g.search("  ", aroundParma).empty());
  // Paris, Parma and the second word of Sao Paulo start with p, which makes three; the third
  // argument then caps the list at two.
  EXPECT_EQ(g.search("p", aroundParma).size(), 3u);
  EXPECT_EQ(g.search("p", aroundParma, 2).size(), 2u);
}

TEST(GazetteerServices, GeocoderAndSearchAnswerLaterAndCancel) {
  test::ScopedManualQueue queue;
  auto g = std::make_shared<Gazetteer>(loaded());
  GazetteerGeocoder geocoder(g);
  QList<Placemark> got;
  bool called = false;
  geocoder.reverseGeocode({48.86, 2.34}, [&](const QList<Placemark>& p, bool error) {
    called = true;
    got = p;
    EXPECT_FALSE(error);
  });
  EXPECT_TRUE(geocoder.isBusy());
  EXPECT_FALSE(called);
  queue.queue().runPending();
  EXPECT_FALSE(geocoder.isBusy());
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].name, "Paris");

  GazetteerSearch search(g);
  int answers = 0;
  QList<MapItem> items;
  // The next start() replaces this search before the queue runs, so its callback must stay silent
  // and answers ends at 1, not 2.
  search.start("par", MapRegion::aroundCenter({0, 0}, 1000), [&](const QList<MapItem>&, bool) { ++answers; });
  search.start("lyo", MapRegion::aroundCenter({0, 0}, 1000), [&](const QList<MapItem>& i, bool) {
    ++answers;
    items = i;
  });
  queue.queue().runPending();
  EXPECT_EQ(answers, 1);
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0].name, "Lyon");

  search.start("par", MapRegion{}, [&](const QList<MapItem>&, bool) { ++answers; });
  // The start() above may already have posted its answer, so cancelling must also silence what is
  // still waiting in the queue.
  search.cancel();
  queue.queue().runPending();
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace brimwald
