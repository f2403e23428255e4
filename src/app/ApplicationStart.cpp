#include "app/ApplicationStart.h"

#include "foundation/Clock.h"
#include "foundation/MainQueue.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QPointer>

#ifndef BRIMWALD_VERSION
#define BRIMWALD_VERSION "0.0.0"
#endif

namespace brimwald {

void DatabasePasswordHolder::set(const QString& password) {
  std::lock_guard lock(mutex_);
  password_ = password;
}

std::optional<QString> DatabasePasswordHolder::get() const {
  std::lock_guard lock(mutex_);
  return password_;
}

void setApplicationNames() {
  QCoreApplication::setOrganizationName(QStringLiteral("Brimwald"));
  QCoreApplication::setApplicationName(QStringLiteral("Brimwald"));
  QCoreApplication::setApplicationVersion(QStringLiteral(BRIMWALD_VERSION));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Brimwald"));
  QGuiApplication::setDesktopFileName(QStringLiteral("brimwald"));
}

void showAnotherCopyRunningAlert() {
  Alert alert;
  alert.message = L(QStringLiteral("Application"), QStringLiteral("multiple-copies-of-app-running.question"),
                    QStringLiteral("Another copy of this application is already running."));
  alert.informative = L(QStringLiteral("Application"), QStringLiteral("multiple-copies-of-app-running.information"), QString());
  alert.buttons = {L(QStringLiteral("Application"), QStringLiteral("generic.button.quit"), QStringLiteral("Quit"))};
  ModalRunner::current().runAlert(alert);
}

void registerLastSyncTransformer() {
  UserDefaults::ValueTransformer transformer;
  transformer.transform = [](const QVariant& value) -> QVariant {
    const double seconds = UserDefaults::toDouble(value);
    if (seconds <= 0) return L(QStringLiteral("Preferences"), QStringLiteral("sync.last-sync.never"), QStringLiteral("Never"));
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0));
    return QLocale().toString(when, QLocale::ShortFormat);
  };
  UserDefaults::registerValueTransformer(QString::fromLatin1(kLastSyncTransformerName), transformer);
}

CloudDependencies applicationCloudDependencies(UserDefaults& defaults, std::shared_ptr<DatabasePasswordHolder> password) {
  CloudDependencies dependencies;
  dependencies.userDefaults = defaults.settings();
  const QPointer<UserDefaults> target(&defaults);
  dependencies.writeLastSyncStatus = [target](const QString& key, double seconds) {
    if (target) target->set(key, seconds);
  };
  dependencies.store.databasePassword = [password]() { return password->get(); };
  dependencies.mainQueue = MainQueue::instance();
  dependencies.clock = SystemClock::shared();
  return dependencies;
}

}  // namespace brimwald
