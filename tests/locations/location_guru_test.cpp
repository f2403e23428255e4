// The current position: the start rules, updates and which errors end them.
#include "LocationsTestSupport.h"
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

namespace brimwald {
namespace {

using test::FakePositionSource;

// Drives a LocationGuru through a fake position source and checks when it starts the source, which
// positions it keeps and which events make it let go. make() sets the fake's switches before the
// guru takes it over, because the first start is decided during construction. The guru owns the
// source; the raw pointer beside it lets a test fire onUpdate, onError and onAuthorizationChanged
// by hand, and must not be used once the guru is gone.
struct Made {
  FakePositionSource* source;
  std::unique_ptr<LocationGuru> guru;
};

Made make(bool enabled, PositionAuthorization status) {
  auto source = std::make_unique<FakePositionSource>();
  source->enabled = enabled;
  source->status = status;
  // Has to be read before the move below leaves source empty.
  FakePositionSource* raw = source.get();
  return {raw, std::make_unique<LocationGuru>(std::move(source))};
}

TEST(LocationGuru, StartsOnlyWithServicesOnAndNotDeniedStatus) {
  struct Case {
    bool enabled;
    PositionAuthorization status;
    bool started;
  } cases[] = {{true, PositionAuthorization::notDetermined, true},
               {true, PositionAuthorization::authorized, true},
               {true, PositionAuthorization::denied, false},
               {true, PositionAuthorization::restricted, false},
               {false, PositionAuthorization::authorized, false}};
  for (const Case& c : cases) {
    auto m = make(c.enabled, c.status);
    EXPECT_EQ(m.guru->hasSource(), c.started) << static_cast<int>(c.status);
    EXPECT_EQ(m.guru->currentCoordinate(), (GeoLocation{0, 0}));
  }
}

TEST(LocationGuru, NotDeterminedRestartsOnEachCallAuthorizedDoesNot) {
  auto m = make(true, PositionAuthorization::notDetermined);
  // Construction accounts for this start. The next two calls add one each while the status is
  // notDetermined, giving 3; once it is authorized, a further call leaves the count alone.
  EXPECT_EQ(m.source->starts, 1);
  m.guru->currentCoordinate();
  m.guru->currentCoordinate();
  EXPECT_EQ(m.source->starts, 3);
  m.source->status = PositionAuthorization::authorized;
  m.guru->currentCoordinate();
  EXPECT_EQ(m.source->starts, 3);
}

TEST(LocationGuru, UpdatesKeepTheLastValidPosition) {
  auto m = make(true, PositionAuthorization::authorized);
  int posts = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(kLocationGuruCurrentLocationUpdated,
                                                               [&](const Notification&) { ++posts; });
  // The last entry of a batch wins, so {3, 4} replaces {1, 2}. The empty batch and the two with a
  // part that is not finite leave it standing.
  m.source->onUpdate({{1, 2}, {3, 4}});
  EXPECT_EQ(m.guru->currentCoordinate(), (GeoLocation{3, 4}));
  m.source->onUpdate({});
  m.source->onUpdate({{NAN, 5}});
  m.source->onUpdate({{5, INFINITY}});
  EXPECT_EQ(m.guru->currentCoordinate(), (GeoLocation{3, 4}));
  EXPECT_EQ(posts, 0);  // nothing turns the notification on
  m.guru->notifyWhenLocationUpdates = true;
  m.source->onUpdate({{7, 8}});
  EXPECT_EQ(posts, 1);
}

TEST(LocationGuru, TimeoutKeepsUpdatingDenialEndsForGood) {
  auto m = make(true, PositionAuthorization::authorized);
  m.source->onUpdate({{10, 20}});
  m.source->onError(PositionError::timeout);
  EXPECT_TRUE(m.guru->hasSource());
  EXPECT_TRUE(m.source->updating);
  m.source->onUpdate({{11, 21}});
  EXPECT_EQ(m.guru->currentCoordinate(), (GeoLocation{11, 21}));

  m.source->onError(PositionError::accessDenied);
  EXPECT_FALSE(m.guru->hasSource());
  // The fake is still read after hasSource() turned false, so ending means stopping it and
  // clearing its callbacks, not destroying it while its own onError is running.
  EXPECT_FALSE(m.source->updating);
  EXPECT_FALSE(m.source->onUpdate);
  EXPECT_EQ(m.guru->currentCoordinate(), (GeoLocation{11, 21}));
}

TEST(LocationGuru, AuthorizationChanges) {
  auto m = make(true, PositionAuthorization::notDetermined);
  m.source->onAuthorizationChanged(PositionAuthorization::notDetermined);
  // Construction made the first start; a change that still says notDetermined asks again, which
  // makes two.
  EXPECT_EQ(m.source->starts, 2);
  m.source->onAuthorizationChanged(PositionAuthorization::authorizedWhenInUse);
  EXPECT_TRUE(m.guru->hasSource());
  m.source->onAuthorizationChanged(PositionAuthorization::denied);
  EXPECT_FALSE(m.guru->hasSource());
}

}  // namespace
}  // namespace brimwald
