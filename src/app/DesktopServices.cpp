/*
 * Hands web addresses, folders and e-mail to the desktop's own programs and tells the user when
 * that fails. The free functions go through DesktopServices::shared(), which creates the system
 * implementation on first use unless another was set. That implementation checks its input and
 * starts a child process through its opener or the e-mail program. The outcome comes back through
 * the done callback, which may run before the call returns or later from the event loop, so
 * callbacks must own what they capture.
 */
#include "app/DesktopServices.h"

#include "foundation/Seams.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>

#include <atomic>
#include <utility>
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
  // A function-local static is built on first use, so the order in which static objects are set up
  // does not matter.
  static std::shared_ptr<DesktopServices> services;
  return services;
}

QString& emailProgram() {
  static QString program = QStringLiteral("xdg-email");
  return program;
}

// Runs the desktop's program with the arguments (no shell) and tells done, once, on the main
// thread, whether it exited with status 0. done may run before this returns (the program could
// not start).
void runDesktopProgram(const QString& program, const QStringList& arguments, std::function<void(bool)> done) {
  // Has no parent and outlives this call; answer releases it once the outcome is known.
  auto* process = new QProcess();
  // Shared because each connected lambda holds its own copy of answer, while the callback may run
  // only once.
  auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
  const auto answer = [process, finish](bool ok) {
    if (!*finish) return;
    // Taken out before it is called, so that a second signal finds it empty, even one that arrives
    // while the callback runs.
    const auto callback = std::exchange(*finish, nullptr);
    process->deleteLater();
    callback(ok);
  };
  QObject::connect(process, &QProcess::errorOccurred, process, [answer](QProcess::ProcessError error) {
    // finished is not emitted for a program that never started. After a crash it is, so the other
    // errors are left to that handler.
    if (error == QProcess::FailedToStart) answer(false);
  });
  QObject::connect(process, &QProcess::finished, process, [answer](int exitCode, QProcess::ExitStatus status) {
    answer(status == QProcess::NormalExit && exitCode == 0);
  });
  // The program's output appears on the application's own output channels, and its input is empty,
  // so it cannot wait for someone to type.
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->setStandardInputFile(QProcess::nullDevice());
  process->start(program, arguments);
}

void openWithXdgOpen(const QUrl& url, std::function<void(bool)> done) {
  // The address comes whole as one argument; a valid URL with a scheme never reads as an option.
  const QString address = url.toString(QUrl::FullyEncoded);
  if (!url.isValid() || url.scheme().isEmpty() || address.startsWith(QLatin1Char('-'))) {
    if (done) done(false);
    return;
  }
  runDesktopProgram(QStringLiteral("xdg-open"), {address}, std::move(done));
}

QString text(const QString& english) { return L({}, english, english); }

void showOneButtonAlert(const QString& message, const QString& informative) {
  Alert alert;
  alert.message = message;
  alert.informative = informative;
  alert.buttons = {text(QStringLiteral("OK"))};
  ModalRunner::current().runAlert(alert);
}

}  // namespace

// The reference is good only until setShared replaces the object and its last owner lets go.
DesktopServices& DesktopServices::shared() {
  auto& services = installedServices();
  if (!services) services = std::make_shared<SystemDesktopServices>();
  return *services;
}

std::shared_ptr<DesktopServices> DesktopServices::setShared(std::shared_ptr<DesktopServices> services) {
  // The old object is handed back so that the caller can restore it. Setting null makes the next
  // shared() create the system implementation again.
  auto previous = std::move(installedServices());
  installedServices() = std::move(services);
  return previous;
}

// ---- the system's services

SystemDesktopServices::SystemDesktopServices(Opener openExternally, MailProgramCheck hasMailProgram)
    : openExternally_(openExternally ? std::move(openExternally) : Opener(openWithXdgOpen)),
      hasMailProgram_(hasMailProgram ? std::move(hasMailProgram) : MailProgramCheck(&SystemDesktopServices::hasMailProgram)) {}

void SystemDesktopServices::openUrl(const QUrl& url, std::function<void(bool)> done) {
  // Checked here as well as in openWebAddress, since this method can be called directly. A mailto
  // address would not pass, which is why composeEmail calls the opener itself.
  if (!isAllowedWebAddress(url)) {
    if (done) done(false);
    return;
  }
  openExternally_(url, std::move(done));
}

void SystemDesktopServices::openFolder(const QString& path, std::function<void(bool)> done) {
  // Only an existing folder goes on; a file would open in whatever program handles its type.
  if (path.isEmpty() || !QFileInfo(path).isDir()) {
    if (done) done(false);
    return;
  }
  openExternally_(QUrl::fromLocalFile(path), std::move(done));
}

QStringList SystemDesktopServices::xdgEmailArguments(const EmailMessage& message) {
  // Each value is an argument of its own and no shell is involved, so spaces and quotes need no
  // escaping.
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

// The name is kept for the whole process, so it applies to every SystemDesktopServices object from
// the next message on.
void SystemDesktopServices::setEmailProgram(const QString& program) { emailProgram() = program; }

// The few association files are read first and the many desktop entries only when those give no
// answer. Nothing is cached, so a mail program installed meanwhile is found on the next call.
bool SystemDesktopServices::hasMailProgram() {
  static const QByteArray mailto = QByteArrayLiteral("x-scheme-handler/mailto");
  // An association in a mimeapps.list (the user's choice, or the system's default).
  QStringList lists;
  for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation)) {
    lists << folder + QStringLiteral("/mimeapps.list");
  }
  for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
    lists << folder + QStringLiteral("/mimeapps.list");
  }
  for (const QString& path : lists) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    while (!file.atEnd()) {
      const QByteArray line = file.readLine().trimmed();
      // The key has 23 characters, so a line of 24 ends at the equals sign and names no program.
      if (line.startsWith(mailto + '=') && line.size() > mailto.size() + 1) return true;
    }
  }
  // A desktop entry that says it takes the addresses.
  for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
    QDirIterator entries(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
      QFile file(entries.next());
      if (!file.open(QIODevice::ReadOnly)) continue;
      while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.startsWith("MimeType=")) continue;
        // Skips the 9 characters of "MimeType=". The list usually ends in a semicolon, which
        // yields an empty last piece that matches nothing.
        for (const QByteArray& type : line.mid(9).split(';')) {
          if (type.trimmed() == mailto) return true;
        }
      }
    }
  }
  return false;
}

void SystemDesktopServices::composeEmail(const EmailMessage& message, std::function<void(bool)> done) {
  // The recipient comes from the build settings; one that looks like an option is refused
  // rather than handed to xdg-email as one.
  if (message.recipient.isEmpty() || message.recipient.startsWith(QLatin1Char('-'))) {
    if (done) done(false);
    return;
  }
  // Nothing could take the message: the user hears so at once.
  if (!hasMailProgram_()) {
    if (done) done(false);
    return;
  }
  // The fallback outlives this object: it goes through a copy of the opener.
  const auto opener = openExternally_;
  runDesktopProgram(emailProgram(), xdgEmailArguments(message),
                    [message, opener, done = std::move(done)](bool sent) mutable {
                      // With an attachment a failure is final, because the mailto address would
                      // lose the file. Without one the address goes to the opener, whose result
                      // becomes the answer.
                      if (sent || message.attachmentPath) {
                        if (done) done(sent);
                        return;
                      }
                      opener(mailtoUrl(message), std::move(done));
                    });
}

// ---- build settings

QString userGuideAddress() { return QStringLiteral(BRIMWALD_USER_GUIDE_URL); }
QString supportEmailAddress() { return QStringLiteral(BRIMWALD_SUPPORT_EMAIL); }
QString updateFeedAddress() { return QStringLiteral(BRIMWALD_UPDATE_FEED_URL); }

// ---- addresses

bool isAllowedWebAddress(const QUrl& url) {
  // An address without a host, such as a mailto link, ends here.
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  return scheme == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1") &&
         seams::ask(seams::Point::localHttpIsSafe).value_or(false);
}

bool openWebAddress(const QString& address, std::function<void(bool)> done) {
  // Strict parsing makes a malformed address invalid instead of repairing it. For a refused
  // address the function returns false and done is not called.
  const QUrl url(address, QUrl::StrictMode);
  if (!isAllowedWebAddress(url)) return false;
  DesktopServices::shared().openUrl(url, std::move(done));
  return true;
}

void openWebAddressOrShowIt(const QString& address, const QString& message) {
  openWebAddress(address, [address, message](bool opened) {
    if (opened) return;
    // The number is filled in after translation, so a translation may place %1 where its grammar
    // needs it.
    showOneButtonAlert(message, text(QStringLiteral("No web browser could open the page. Its address is %1"))
                                    .arg(address));
  });
}

void openLocalFolder(const QString& path) {
  if (path.isEmpty()) return;
  // The path is copied into the callback, which can run after the caller's string is gone.
  DesktopServices::shared().openFolder(path, [path](bool opened) {
    if (opened) return;
    showOneButtonAlert(text(QStringLiteral("Could Not Show the Folder")),
                       text(QStringLiteral("No file browser could show the folder. It is %1"))
                           .arg(QDir::toNativeSeparators(path)));
  });
}

// ---- e-mail

QString applicationShortVersion() { return QStringLiteral(BRIMWALD_VERSION); }
QString applicationBuildVersion() { return QStringLiteral(BRIMWALD_BUILD_NUMBER); }

QString emailBody(const QString& shortVersion, const QString& buildVersion, const QString& systemName,
                  const QString& kernelVersion) {
  // The leading line breaks leave room above the details for the user's own words. Version 1.2
  // with build 34 reads "Version: 1.2 (34)".
  return QStringLiteral("\n\n---\nVersion: ") + shortVersion + QStringLiteral(" (") + buildVersion +
         QStringLiteral(")\nLinux: ") + systemName + QStringLiteral(" (kernel ") + kernelVersion + QStringLiteral(")");
}

QString emailBody() {
  return emailBody(applicationShortVersion(), applicationBuildVersion(), QSysInfo::prettyProductName(),
                   QSysInfo::kernelVersion());
}

void showCouldNotSendEmailAlert() {
  QString informative =
      text(QStringLiteral("Your device could not send e-mail. Please check e-mail configuration and try again."));
  // Without a mail program the user can still write from elsewhere: say where to.
  if (!supportEmailAddress().isEmpty()) {
    informative += QLatin1Char(' ') + text(QStringLiteral("You can also write to %1.")).arg(supportEmailAddress());
  }
  showOneButtonAlert(text(QStringLiteral("Could Not Send Email")), informative);
}

void sendEmailWithSubject(const QString& subject, const std::optional<QString>& attachmentPath) {
  EmailMessage message;
  message.recipient = supportEmailAddress();
  message.subject = subject;
  message.body = emailBody();
  message.attachmentPath = attachmentPath;
  // A true answer means that a program took the message, not that it was delivered, so only
  // failure is reported.
  DesktopServices::shared().composeEmail(message, [](bool sent) {
    if (!sent) showCouldNotSendEmailAlert();
  });
}

void sendFeedbackEmail() { sendEmailWithSubject(QString::fromLatin1(kFeedbackSubject)); }

}  // namespace brimwald
