#include "app/DesktopServices.h"

#include "kit/Localization.h"
#include "kit/ModalRunner.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSysInfo>

#include <atomic>
#include <mutex>

#ifndef BRIMWALD_VERSION
#define BRIMWALD_VERSION "0.0.0"
#endif
#ifndef BRIMWALD_BUILD_NUMBER
#define BRIMWALD_BUILD_NUMBER "1"
#endif
#ifndef BRIMWALD_USER_GUIDE_URL
#define BRIMWALD_USER_GUIDE_URL ""
#endif
#ifndef BRIMWALD_SUPPORT_EMAIL
#define BRIMWALD_SUPPORT_EMAIL ""
#endif
#ifndef BRIMWALD_UPDATE_FEED_URL
#define BRIMWALD_UPDATE_FEED_URL ""
#endif

namespace brimwald {

namespace {

std::shared_ptr<DesktopServices>& installedServices() {
  static std::shared_ptr<DesktopServices> services;
  return services;
}

QString& emailProgram() {
  static QString program = QStringLiteral("xdg-email");
  return program;
}

std::atomic<bool> allowLocalHttp{false};

}  // namespace

DesktopServices& DesktopServices::shared() {
  auto& services = installedServices();
  if (!services) services = std::make_shared<SystemDesktopServices>();
  return *services;
}

std::shared_ptr<DesktopServices> DesktopServices::setShared(std::shared_ptr<DesktopServices> services) {
  auto previous = std::move(installedServices());
  installedServices() = std::move(services);
  return previous;
}

// ---- the system's services

SystemDesktopServices::SystemDesktopServices(std::function<bool(const QUrl&)> openExternally)
    : openExternally_(std::move(openExternally)) {}

bool SystemDesktopServices::openExternally(const QUrl& url) const {
  return openExternally_ ? openExternally_(url) : QDesktopServices::openUrl(url);
}

bool SystemDesktopServices::openUrl(const QUrl& url) {
  if (!isAllowedWebAddress(url)) return false;
  return openExternally(url);
}

bool SystemDesktopServices::openFolder(const QString& path) {
  if (path.isEmpty() || !QFileInfo(path).isDir()) return false;
  return openExternally(QUrl::fromLocalFile(path));
}

QStringList SystemDesktopServices::xdgEmailArguments(const EmailMessage& message) {
  QStringList arguments{QStringLiteral("--subject"), message.subject, QStringLiteral("--body"), message.body};
  if (message.attachmentPath) arguments << QStringLiteral("--attach") << *message.attachmentPath;
  arguments << message.recipient;
  return arguments;
}

QUrl SystemDesktopServices::mailtoUrl(const EmailMessage& message) {
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  url.setPath(message.recipient);
  // Everything but unreserved characters is percent-encoded, so that no text can end a query
  // item or add one.
  const QString query = QStringLiteral("subject=") + QString::fromLatin1(QUrl::toPercentEncoding(message.subject)) +
                        QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(message.body));
  url.setQuery(query, QUrl::StrictMode);
  return url;
}

void SystemDesktopServices::setEmailProgram(const QString& program) { emailProgram() = program; }

void SystemDesktopServices::composeEmail(const EmailMessage& message, std::function<void(bool)> done) {
  // The recipient comes from the build settings; one that looks like an option is refused
  // rather than handed to xdg-email as one.
  if (message.recipient.isEmpty() || message.recipient.startsWith(QLatin1Char('-'))) {
    if (done) done(false);
    return;
  }
  auto* process = new QProcess();
  auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
  auto answered = std::make_shared<bool>(false);
  // The fallback outlives this object: it goes to the desktop directly, or through a copy of
  // the opener.
  const auto opener = openExternally_;
  const auto answer = [process, finish, answered, message, opener](bool ok) {
    if (*answered) return;
    *answered = true;
    process->deleteLater();
    const auto openMailto = [&] {
      if (message.attachmentPath) return false;
      const QUrl mailto = mailtoUrl(message);
      return opener ? opener(mailto) : QDesktopServices::openUrl(mailto);
    };
    const bool sent = ok || openMailto();
    if (*finish) (*finish)(sent);
  };
  QObject::connect(process, &QProcess::errorOccurred, process, [answer](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) answer(false);
  });
  QObject::connect(process, &QProcess::finished, process, [answer](int exitCode, QProcess::ExitStatus status) {
    answer(status == QProcess::NormalExit && exitCode == 0);
  });
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->start(emailProgram(), xdgEmailArguments(message));
}

// ---- build settings

QString userGuideAddress() { return QStringLiteral(BRIMWALD_USER_GUIDE_URL); }
QString supportEmailAddress() { return QStringLiteral(BRIMWALD_SUPPORT_EMAIL); }
QString updateFeedAddress() { return QStringLiteral(BRIMWALD_UPDATE_FEED_URL); }

// ---- addresses

bool isAllowedWebAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  return allowLocalHttp.load() && scheme == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1");
}

void setAllowLocalHttpForTests(bool allow) { allowLocalHttp.store(allow); }

bool openWebAddress(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  if (!isAllowedWebAddress(url)) return false;
  return DesktopServices::shared().openUrl(url);
}

bool openLocalFolder(const QString& path) {
  if (path.isEmpty()) return false;
  return DesktopServices::shared().openFolder(path);
}

// ---- e-mail

QString applicationShortVersion() { return QStringLiteral(BRIMWALD_VERSION); }
QString applicationBuildVersion() { return QStringLiteral(BRIMWALD_BUILD_NUMBER); }

QString emailBody(const QString& shortVersion, const QString& buildVersion, const QString& systemName,
                  const QString& kernelVersion) {
  return QStringLiteral("\n\n---\nVersion: ") + shortVersion + QStringLiteral(" (") + buildVersion +
         QStringLiteral(")\nLinux: ") + systemName + QStringLiteral(" (kernel ") + kernelVersion + QStringLiteral(")");
}

QString emailBody() {
  return emailBody(applicationShortVersion(), applicationBuildVersion(), QSysInfo::prettyProductName(),
                   QSysInfo::kernelVersion());
}

void showCouldNotSendEmailAlert() {
  Alert alert;
  alert.message = L({}, QStringLiteral("Could Not Send Email"), QStringLiteral("Could Not Send Email"));
  alert.informative = L({}, QStringLiteral("Your device could not send e-mail. Please check e-mail configuration and try again."),
                        QStringLiteral("Your device could not send e-mail. Please check e-mail configuration and try again."));
  alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
  ModalRunner::current().runAlert(alert);
}

void sendEmailWithSubject(const QString& subject, const std::optional<QString>& attachmentPath) {
  EmailMessage message;
  message.recipient = supportEmailAddress();
  message.subject = subject;
  message.body = emailBody();
  message.attachmentPath = attachmentPath;
  DesktopServices::shared().composeEmail(message, [](bool sent) {
    if (!sent) showCouldNotSendEmailAlert();
  });
}

void sendFeedbackEmail() { sendEmailWithSubject(QString::fromLatin1(kFeedbackSubject)); }

}  // namespace brimwald
