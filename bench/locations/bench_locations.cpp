// Offline geocoding and place search: median time per call of the nearest-place lookup (goal:
// under 1 ms) and of a search (goal: under 20 ms) over the built-in places file and over a
// synthetic file of 50,000 places; then the reverse-geocoding cache scan with 10,000 entries.
// Prints microseconds per call.

#include "BenchSupport.h"
#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"
#include "locations/Gazetteer.h"
#include "locations/GeocoderGuru.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

using namespace brimwald;

namespace {

// Calls f once for each index from 0 to calls - 1 and times each call on its own, so f can pick a
// different input per call. Taking the median keeps a few slow calls from shifting the result.
// calls must be at least 1, since the middle element is read without a check.
template <typename F>
double medianMicroseconds(int calls, F&& f) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f(i);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Only the middle element needs its sorted position, so a full sort is not needed. For an even
  // count this is the upper of the two middle values: with 1000 calls, index 500.
  std::nth_element(times.begin(), times.begin() + calls / 2, times.end());
  return times[static_cast<size_t>(calls / 2)];
}

Gazetteer synthetic(int count, std::mt19937& random) {
  static const char* syllables[] = {"ka", "ri", "mon", "ta", "vel", "sor", "lin", "dar", "pe", "qu"};
  std::uniform_real_distribution<double> lat(-60, 70), lon(-180, 180);
  std::uniform_int_distribution<int> syllable(0, 9);
  Gazetteer g;
  for (int i = 0; i < count; ++i) {
    GazetteerPlace place;
    // Three syllables out of ten give at most 1,000 different names, so among 50,000 places many
    // share a name.
    for (int s = 0; s < 3; ++s) place.name += QString::fromLatin1(syllables[syllable(random)]);
    place.name[0] = place.name[0].toUpper();
    place.country = QStringLiteral("Country %1").arg(i % 200);
    place.location = {lat(random), lon(random)};
    g.addPlace(std::move(place));
  }
  return g;
}

void measure(const char* label, const Gazetteer& g, std::mt19937& random) {
  std::uniform_real_distribution<double> lat(-60, 70), lon(-180, 180);
  std::vector<GeoLocation> points(1000);
  for (auto& p : points) p = {lat(random), lon(random)};
  // Each call takes its own point, so the call count must not exceed the size of points.
  const double lookup = medianMicroseconds(1000, [&](int i) { (void)g.nearest(points[static_cast<size_t>(i)]); });
  const char* queries[] = {"par", "ka", "sao", "new", "monta", "x"};
  // 120 calls run each of the six queries 20 times, and one median covers them all.
  const double search = medianMicroseconds(120, [&](int i) {
    (void)g.search(QString::fromLatin1(queries[i % 6]),
                   MapRegion::aroundCenter(points[static_cast<size_t>(i)], 1000));
  });
  std::printf("%-28s %6zu places: nearest %8.1f us (goal < 1000), search %8.1f us (goal < 20000)\n", label,
              g.places().size(), lookup, search);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::mt19937 random(7);
  Gazetteer shipped;
  shipped.loadFile(QStringLiteral(":/places/places.csv"));
  measure("built-in places", shipped, random);
  const auto big = std::make_shared<Gazetteer>(synthetic(bench::normalOrSmoke(50000, 2000), random));
  measure("synthetic places", *big, random);

  // The cache scan: fill 10,000 entries through the real queue, then time one miss.
  auto queue = std::make_shared<ManualMainQueue>();
  auto previous = MainQueue::setInstance(queue);
  {
    GeocoderGuru guru(std::make_shared<GazetteerGeocoder>(big));
    // Draining the queue after each request lets cachedCount() catch up before the next check. The
    // loop also ends if the places run out first, which is why the printed line reads the real
    // count.
    for (const GazetteerPlace& place : big->places()) {
      if (guru.cachedCount() >= bench::normalOrSmoke(10000, 200)) break;
      guru.placemarkForLocation(place.location);
      queue->runPending();
    }
    // Latitudes run from -89 to about -88.9, while the synthetic places start at -60, so no cached
    // entry is near.
    const double scan = medianMicroseconds(1000, [&](int i) {
      (void)guru.nearestCachedPlacemark({-89.0 + i * 1e-4, 0});
    });
    std::printf("cache scan %26d entries: %8.1f us per lookup\n", guru.cachedCount(), scan);
  }
  MainQueue::setInstance(previous);
  return 0;
}
