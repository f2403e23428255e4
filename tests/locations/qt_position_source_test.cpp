// The system position source over Qt Positioning: a recorded NMEA stream through Qt's own
// source, and how the source's errors and empty fixes reach LocationGuru.
#include "locations/LocationGuru.h"
#include "locations/QtPositionSource.h"

#include <QBuffer>
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

namespace brimwald {
namespace {

// "$<body>*<checksum>\r\n" with the NMEA checksum (XOR of the body's bytes).
QByteArray sentence(const QByteArray& body) {
  quint8 sum = 0;
  for (char c : body) sum ^= static_cast<quint8>(c);
  return "$" + body + "*" + QByteArray::number(sum, 16).rightJustified(2, '0').toUpper() + "\r\n";
}

TEST(QtPositionSource, NmeaFileGivesAPositionThroughQtsSource) {
  // Paris, 48 deg 51.396' N, 2 deg 21.132' E, then a second fix a second later.
  QByteArray data;
  data += sentence("GPRMC,120000.00,A,4851.3960,N,00221.1320,E,0.0,0.0,141226,,,A");
  data += sentence("GPGGA,120000.00,4851.3960,N,00221.1320,E,1,08,0.9,35.0,M,46.9,M,,");
  data += sentence("GPRMC,120001.00,A,4851.3960,N,00221.1320,E,0.0,0.0,141226,,,A");
  QBuffer device(&data);
  ASSERT_TRUE(device.open(QIODevice::ReadOnly));

  auto source = QtPositionSource::makeNmea(&device);
  QtPositionSource* raw = source.get();
  EXPECT_TRUE(raw->servicesEnabled());
  EXPECT_EQ(raw->authorization(), PositionAuthorization::notDetermined);

  LocationGuru guru(std::move(source));
  ASSERT_TRUE(guru.hasSource());
  ASSERT_TRUE(QTest::qWaitFor([&] { return guru.currentCoordinate() != GeoLocation{0, 0}; }, 5000));
  const GeoLocation found = guru.currentCoordinate();
  EXPECT_NEAR(found.latitude, 48.8566, 1e-4);
  EXPECT_NEAR(found.longitude, 2.3522, 1e-4);
  EXPECT_EQ(raw->authorization(), PositionAuthorization::authorized);
}

// A Qt source driven by the test.
class ScriptedQtSource final : public QGeoPositionInfoSource {
 public:
  ScriptedQtSource() : QGeoPositionInfoSource(nullptr) {}
  QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
  PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
  int minimumUpdateInterval() const override { return 0; }
  Error error() const override { return lastError; }
  void startUpdates() override {
    ++starts;
    if (refuseOnStart) fail(AccessError);  // some services answer at once
  }
  void stopUpdates() override { ++stops; }
  void requestUpdate(int) override {}

  void fix(double latitude, double longitude) {
    emit positionUpdated(QGeoPositionInfo(QGeoCoordinate(latitude, longitude), QDateTime::currentDateTimeUtc()));
  }
  void fail(Error error) {
    lastError = error;
    emit errorOccurred(error);
  }

  Error lastError = NoError;
  bool refuseOnStart = false;
  int starts = 0;
  int stops = 0;
};

TEST(QtPositionSource, ErrorsAndEmptyFixesAsLocationGuruSeesThem) {
  auto* qtSource = new ScriptedQtSource;
  QPointer<ScriptedQtSource> alive(qtSource);
  auto source = std::make_unique<QtPositionSource>(qtSource);
  QtPositionSource* raw = source.get();
  LocationGuru guru(std::move(source));
  EXPECT_EQ(qtSource->starts, 1);

  // Not determined until the first position: every call asks again, and a running Qt source
  // is not started twice; once an error may have stopped it, the next call starts it again.
  guru.currentCoordinate();
  EXPECT_EQ(qtSource->starts, 1);
  qtSource->fail(QGeoPositionInfoSource::UnknownSourceError);
  EXPECT_TRUE(guru.hasSource());
  guru.currentCoordinate();
  EXPECT_EQ(qtSource->starts, 2);

  qtSource->fix(10, 20);
  EXPECT_EQ(raw->authorization(), PositionAuthorization::authorized);
  EXPECT_EQ(guru.currentCoordinate(), (GeoLocation{10, 20}));
  EXPECT_EQ(qtSource->starts, 2);  // authorized: no more restarts

  // A fix without a valid coordinate counts as empty.
  emit qtSource->positionUpdated(QGeoPositionInfo(QGeoCoordinate(), QDateTime::currentDateTimeUtc()));
  qtSource->fix(std::nan(""), 5);
  EXPECT_EQ(guru.currentCoordinate(), (GeoLocation{10, 20}));

  // A timeout or an unknown error keeps the source updating.
  qtSource->fail(QGeoPositionInfoSource::UpdateTimeoutError);
  qtSource->fail(QGeoPositionInfoSource::UnknownSourceError);
  EXPECT_TRUE(guru.hasSource());
  qtSource->fix(11, 21);
  EXPECT_EQ(guru.currentCoordinate(), (GeoLocation{11, 21}));

  // Access refused: stopped and dropped for good, the last position kept.
  qtSource->fail(QGeoPositionInfoSource::AccessError);
  EXPECT_FALSE(guru.hasSource());
  EXPECT_EQ(qtSource->stops, 1);
  EXPECT_EQ(guru.currentCoordinate(), (GeoLocation{11, 21}));
  // The Qt source goes once control returns to the event loop, not inside its own signal.
  ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 2000));
}

TEST(QtPositionSource, ServiceGoneEndsUpdates) {
  auto* qtSource = new ScriptedQtSource;
  LocationGuru guru(std::make_unique<QtPositionSource>(qtSource));
  qtSource->fix(1, 2);
  qtSource->fail(QGeoPositionInfoSource::ClosedError);
  EXPECT_FALSE(guru.hasSource());
  EXPECT_EQ(guru.currentCoordinate(), (GeoLocation{1, 2}));
}

TEST(QtPositionSource, ARefusalWhileStartingDropsTheSourceSafely) {
  auto* qtSource = new ScriptedQtSource;
  qtSource->refuseOnStart = true;
  QPointer<ScriptedQtSource> alive(qtSource);
  LocationGuru guru(std::make_unique<QtPositionSource>(qtSource));
  EXPECT_FALSE(guru.hasSource());
  EXPECT_EQ(guru.currentCoordinate(), (GeoLocation{0, 0}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 2000));
}

TEST(QtPositionSource, NoQtSourceMeansServicesOff) {
  LocationGuru guru(std::make_unique<QtPositionSource>(nullptr));
  EXPECT_FALSE(guru.hasSource());
  EXPECT_EQ(guru.currentCoordinate(), (GeoLocation{0, 0}));
}

}  // namespace
}  // namespace brimwald
