// A stand-in for a copy of the application in the single-copy tests: takes the lock (or asks
// the holder to come forward) and prints what happened:
//   "first"                 then serves the socket, printing "activated" per request, until
//                           it has served <serve count> requests or <serve ms> passed
//   "forwarded" | "not-answering" | "failed"
// Arguments: <folder> <serve ms> <serve count>
#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace brimwald;

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc < 4) return 2;
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const int serveMs = atoi(argv[2]);
  const int serveCount = atoi(argv[3]);
  SingleInstance single(folder);
  const auto outcome = single.acquire(2000);
  switch (outcome) {
    case SingleInstance::Outcome::forwarded: std::puts("forwarded"); return 0;
    case SingleInstance::Outcome::otherNotAnswering: std::puts("not-answering"); return 0;
    case SingleInstance::Outcome::failed: std::puts("failed"); return 1;
    case SingleInstance::Outcome::first: break;
  }
  std::puts("first");
  std::fflush(stdout);
  int served = 0;
  single.setActivationHandler([&] {
    std::puts("activated");
    std::fflush(stdout);
    if (++served >= serveCount) QTimer::singleShot(0, &application, &QCoreApplication::quit);
  });
  QTimer::singleShot(serveMs, &application, &QCoreApplication::quit);
  return application.exec();
}
