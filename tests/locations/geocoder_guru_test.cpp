// Reverse geocoding: the queue, the cache by distance, the notification and the texts.
#include "LocationsTestSupport.h"
#include "foundation/NotificationCenter.h"
#include "foundation/ManualMainQueue.h"
#include "locations/GeocoderGuru.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brimwald {
namespace {

using test::FakeGeocoder;
using test::placemarkNamed;

// Distances in tests are "metres = latitude difference"; longitude is ignored.
double fakeDistance(const GeoLocation& a, const GeoLocation& b) { return std::abs(a.latitude - b.latitude); }

class GeocoderGuruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = NotificationCenter::defaultCenter().addObserver(
        kGeocoderGuruPlacemarkFound, [this](const Notification& n) {
          if (n.object != &guru_) return;
          posts_.push_back({n.userInfo.value(kGeocoderGuruLocationKey).value<GeoLocation>(),
                            n.userInfo.value(kGeocoderGuruPlacemarkKey).value<Placemark>()});
        });
  }
  // Answers one request and runs the main queue.
  void answer(QList<Placemark> placemarks, bool error = false) {
    geocoder_->answer(std::move(placemarks), error);
    queue_.queue().runPending();
  }

  struct Post {
    GeoLocation location;
    Placemark placemark;
  };
  test::ScopedManualQueue queue_;
  std::shared_ptr<FakeGeocoder> geocoder_ = std::make_shared<FakeGeocoder>();
  GeocoderGuru guru_{geocoder_, &fakeDistance};
  std::vector<Post> posts_;
  ObserverToken token_;
};

TEST_F(GeocoderGuruTest, CacheHitsUpToTenMetresAndTiesKeepTheFirstEntry) {
  EXPECT_FALSE(guru_.placemarkForLocation({100, 0}));
  answer({placemarkNamed("A")});
  EXPECT_FALSE(guru_.placemarkForLocation({120, 0}));
  answer({placemarkNamed("B")});
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[0].location, (GeoLocation{100, 0}));

  auto exact = guru_.placemarkForLocation({110, 0});  // 10.0 from both: a tie
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->name, QString("A"));
  auto nearB = guru_.placemarkForLocation({129, 0});
  ASSERT_TRUE(nearB);
  EXPECT_EQ(nearB->name, QString("B"));
  EXPECT_EQ(geocoder_->started(), 2);

  EXPECT_FALSE(guru_.placemarkForLocation({89.99, 0}));  // 10.01 m: a new lookup
  EXPECT_EQ(geocoder_->started(), 3);
}

TEST_F(GeocoderGuruTest, NaNDistanceNeverWins) {
  GeocoderGuru guru(geocoder_, [](const GeoLocation&, const GeoLocation&) {
    return std::numeric_limits<double>::quiet_NaN();
  });
  guru.placemarkForLocation({1, 1});
  geocoder_->answer({placemarkNamed("A")});
  queue_.queue().runPending();
  EXPECT_EQ(guru.cachedCount(), 1);
  EXPECT_FALSE(guru.nearestCachedPlacemark({1, 1}));
}

TEST_F(GeocoderGuruTest, SameLocationTwiceGivesTwoLookupsAndTwoPosts) {
  EXPECT_FALSE(guru_.placemarkForLocation({5, 5}));
  EXPECT_FALSE(guru_.placemarkForLocation({5, 5}));  // busy: queued
  EXPECT_EQ(geocoder_->started(), 1);
  EXPECT_EQ(guru_.queuedCount(), 1);
  geocoder_->answer({placemarkNamed("A")});
  queue_.queue().runPending();  // the answer, then on a later turn the next request
  EXPECT_EQ(geocoder_->started(), 2);
  answer({placemarkNamed("A2")});
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(guru_.cachedCount(), 2);
}

TEST_F(GeocoderGuruTest, NextRequestStartsOnTheTurnAfterTheAnswer) {
  guru_.placemarkForLocation({1, 0});
  guru_.placemarkForLocation({50, 0});
  geocoder_->answer({placemarkNamed("A")});
  // Run only the completion: the next request must not start inside it.
  ManualMainQueue& q = queue_.queue();
  ASSERT_EQ(q.pendingCount(), 2);  // the completion, and the first request's timeout (not due)
  bool startedInside = false;
  MainQueue::post([&] { startedInside = geocoder_->started() == 2; });
  q.runPending();
  EXPECT_FALSE(startedInside);
  EXPECT_EQ(geocoder_->started(), 2);
  EXPECT_EQ(geocoder_->requests.front().location, (GeoLocation{50, 0}));
}

TEST_F(GeocoderGuruTest, AnErrorPostsNothingAndTheQueueGoesOn) {
  guru_.placemarkForLocation({1, 0});
  guru_.placemarkForLocation({100, 0});
  guru_.placemarkForLocation({200, 0});
  guru_.placemarkForLocation({300, 0});
  EXPECT_EQ(guru_.queuedCount(), 3);
  answer({}, /*error=*/true);
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(guru_.cachedCount(), 0);
  ASSERT_EQ(geocoder_->requests.size(), 1u);
  EXPECT_EQ(geocoder_->requests.front().location, (GeoLocation{100, 0}));
  answer({placemarkNamed("B")});
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].location, (GeoLocation{100, 0}));
}

TEST_F(GeocoderGuruTest, AnEmptyAnswerCachesNothingButTheQueueGoesOn) {
  guru_.placemarkForLocation({1, 0});
  guru_.placemarkForLocation({100, 0});
  answer({});
  EXPECT_EQ(guru_.cachedCount(), 0);
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(geocoder_->started(), 2);
}

// Clients that let go of their lookups before the geocoder answers (it never does here) leave
// nothing behind: no answer kept, no location queued, no observer, the request cancelled.
TEST_F(GeocoderGuruTest, AbandonedLookupsLeaveNothingBehind) {
  const int observers = NotificationCenter::defaultCenter().observerCount();
  constexpr int kLookups = 20;
  int answers = 0;
  std::vector<PlacemarkLookup> lookups;
  for (int i = 0; i < kLookups; ++i)
    lookups.push_back(guru_.lookUpPlacemark({100.0 * i, 0}, [&](const std::optional<Placemark>&) { ++answers; }));
  PlacemarkLookup anonymous;
  EXPECT_FALSE(guru_.placemarkForLocation({5000, 0}, anonymous));
  EXPECT_EQ(guru_.waitingLookupCount(), kLookups + 1);
  EXPECT_EQ(guru_.queuedCount(), kLookups);
  EXPECT_TRUE(geocoder_->busy);

  // A newer lookup of another place replaces the client's older one; of the same place, the
  // older one goes on.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(guru_.placemarkForLocation({6000, 0}, anonymous));
    EXPECT_EQ(guru_.waitingLookupCount(), kLookups + 1);
    EXPECT_EQ(guru_.queuedCount(), kLookups);
  }

  lookups.clear();
  anonymous = PlacemarkLookup();
  queue_.queue().runPending();
  EXPECT_EQ(guru_.waitingLookupCount(), 0);
  EXPECT_EQ(guru_.queuedCount(), 0);
  EXPECT_FALSE(geocoder_->busy);
  EXPECT_EQ(geocoder_->started(), 1);
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(), observers);
}

// A request the geocoder never answers ends after the timeout: its client hears "nothing
// found", the queue goes on, and an answer that comes after all is dropped.
TEST_F(GeocoderGuruTest, AnUnansweredRequestTimesOutAndTheQueueGoesOn) {
  std::vector<std::optional<Placemark>> first, second;
  PlacemarkLookup a = guru_.lookUpPlacemark({1, 0}, [&](const std::optional<Placemark>& p) { first.push_back(p); });
  PlacemarkLookup b = guru_.lookUpPlacemark({100, 0}, [&](const std::optional<Placemark>& p) { second.push_back(p); });
  ManualMainQueue& q = queue_.queue();
  q.advance(GeocoderGuru::kLookupTimeoutMs - 1);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(a.isWaiting());
  q.advance(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0]);
  EXPECT_FALSE(a.isWaiting());
  EXPECT_EQ(guru_.waitingLookupCount(), 1);
  q.runPending();
  ASSERT_EQ(geocoder_->started(), 2);

  answer({placemarkNamed("Too late")});  // the first request's answer, after all
  EXPECT_TRUE(posts_.empty());
  EXPECT_TRUE(second.empty());
  answer({placemarkNamed("B")});
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0]);
  EXPECT_EQ(second[0]->name, QString("B"));
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(guru_.waitingLookupCount(), 0);
  ASSERT_EQ(posts_.size(), 1u);

  // From the cache: answered inside the call, nothing held.
  std::optional<Placemark> cached;
  PlacemarkLookup c = guru_.lookUpPlacemark({105, 0}, [&](const std::optional<Placemark>& p) { cached = p; });
  ASSERT_TRUE(cached);
  EXPECT_FALSE(c.isWaiting());
  EXPECT_EQ(guru_.waitingLookupCount(), 0);
}

TEST_F(GeocoderGuruTest, NoGeocoderQueuesNothing) {
  GeocoderGuru guru(nullptr);
  EXPECT_FALSE(guru.placemarkForLocation({1, 1}));
  EXPECT_EQ(guru.queuedCount(), 0);
}

TEST(GeocoderGuruTexts, AddressesNamesAndDescriptions) {
  const QVariantMap street{{"Name", "1 Main St"}, {"Street", "1 Main St"}, {"City", "Springfield"},
                           {"State", "IL"}, {"Country", "United States"}};
  EXPECT_EQ(GeocoderGuru::addressForAddressBookDictionary(street), "Springfield IL, United States");
  QVariantMap other = street;
  other["Name"] = "City Hall";
  EXPECT_EQ(GeocoderGuru::addressForAddressBookDictionary(other), "1 Main St, Springfield IL, United States");

  Placemark nameOnly;
  nameOnly.addressDictionary = QVariantMap{{"Name", "Lonely Rock"}};
  EXPECT_EQ(GeocoderGuru::fullAddressForPlacemark(nameOnly), "Lonely Rock, ");
  EXPECT_EQ(GeocoderGuru::descriptionForPlacemark(nameOnly), "Lonely Rock, ");

  const QVariantMap numericCity{{"City", 42}, {"Country", "France"}};
  EXPECT_EQ(GeocoderGuru::addressForAddressBookDictionary(numericCity), "France");

  Placemark emptyLines;
  emptyLines.addressDictionary = QVariantMap{{"FormattedAddressLines", QStringList{}}};
  EXPECT_EQ(GeocoderGuru::nameForPlacemark(emptyLines), "");
  EXPECT_EQ(GeocoderGuru::nameForPlacemark(Placemark{}), "");
  EXPECT_EQ(GeocoderGuru::addressForPlacemark(Placemark{}), "");

  Placemark water;
  water.ocean = "Atlantic Ocean";
  EXPECT_EQ(GeocoderGuru::descriptionForPlacemark(water), "Atlantic Ocean");
  EXPECT_EQ(GeocoderGuru::descriptionForPlacemark(Placemark{}), "");

  // A composed and a decomposed "é" are the same street.
  QVariantMap accents{{"Name", QString::fromUtf8("Rue de l'\u00C9glise")},
                      {"Street", QString("Rue de l'E\u0301glise")}, {"Country", "France"}};
  EXPECT_EQ(GeocoderGuru::addressForAddressBookDictionary(accents), "France");
}

TEST(GeoDistance, HaversineAgreesWithKnownDistances) {
  // One degree of latitude along a meridian: 2 * pi * R / 360.
  EXPECT_NEAR(distanceBetween({0, 0}, {1, 0}), 111195.08, 0.1);
  EXPECT_NEAR(distanceBetween({48.8567, 2.3508}, {51.5072, -0.1275}), 343900, 1500);
  EXPECT_TRUE(std::isnan(distanceBetween({NAN, 0}, {0, 0})));
}

}  // namespace
}  // namespace brimwald
