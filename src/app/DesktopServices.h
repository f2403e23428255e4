#pragma once
// The desktop's services that the shell hands work to: the user's browser, the file browser
// and the user's mail program. Everything goes through DesktopServices::shared(), which tests
// replace with a RecordingDesktopServices, so that no test starts a browser or a mail program.
//
//   openWebAddress(userGuideAddress(), [](bool opened) { ... });   // https only; anything else is refused
//   openLocalFolder(DebugLog::shared().logsFolderPath());   // an alert when no file browser shows it
//   sendEmailWithSubject("Feedback (Brimwald Linux)");   // "Could Not Send Email" when it fails
//
// The system implementation opens addresses and folders with `xdg-open ADDRESS` and sends e-mail
// with `xdg-email --subject S --body B [--attach F] address`, each started by QProcess with an
// argument list (no shell reads any of it). Success is the program's exit status 0, delivered
// through QProcess's finished signal (the main thread never waits for it): xdg-open starting
// says nothing about whether a browser or mail program exists. When xdg-email cannot be started
// or fails, a message without attachment falls back to a mailto: address opened the same way;
// with an attachment there is no fallback. Where the desktop has no mail program at all (no
// application takes mailto: addresses), e-mail fails at once: xdg-email would spend seconds
// trying every way it knows before saying so.
//
// The addresses (user guide, support mailbox, update feed) are build settings: the CMake cache
// variables BRIMWALD_USER_GUIDE_URL, BRIMWALD_SUPPORT_EMAIL and BRIMWALD_UPDATE_FEED_URL.
//
// Main thread only. Every request answers later, on the main thread, once the desktop's program
// exited (or could not start).

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brimwald {

struct EmailMessage {
  QString recipient;
  QString subject;
  QString body;
  std::optional<QString> attachmentPath;

  bool operator==(const EmailMessage&) const = default;
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Opens a web address in the user's browser. Callers pass only addresses that
  // isAllowedWebAddress accepts. done(false) when the desktop refused or had no browser. done
  // may run before openUrl returns.
  virtual void openUrl(const QUrl& url, std::function<void(bool opened)> done) = 0;
  // Shows a local folder in the file browser. done(false) when it is no folder or the desktop
  // could not show it. done may run before openFolder returns.
  virtual void openFolder(const QString& path, std::function<void(bool opened)> done) = 0;
  // Hands the message to the user's mail program; done(true) once a program took it,
  // done(false) when nothing could. done may run before composeEmail returns.
  virtual void composeEmail(const EmailMessage& message, std::function<void(bool sent)> done) = 0;

  // The services in use: the system's unless tests installed others.
  static DesktopServices& shared();
  // Installs services (null: back to the system's); returns the ones replaced.
  static std::shared_ptr<DesktopServices> setShared(std::shared_ptr<DesktopServices> services);

  class Scope {
   public:
    explicit Scope(std::shared_ptr<DesktopServices> services) : previous_(setShared(std::move(services))) {}
    ~Scope() { setShared(std::move(previous_)); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<DesktopServices> previous_;
  };
};

// The desktop's own services: xdg-open for addresses and folders, xdg-email for mail.
class SystemDesktopServices final : public DesktopServices {
 public:
  // Hands an address or folder to the desktop; answers whether it was opened.
  using Opener = std::function<void(const QUrl& url, std::function<void(bool opened)> done)>;
  // Whether the desktop has a mail program.
  using MailProgramCheck = std::function<bool()>;
  // openExternally null: xdg-open (found on PATH); hasMailProgram null: hasMailProgram().
  explicit SystemDesktopServices(Opener openExternally = nullptr, MailProgramCheck hasMailProgram = nullptr);

  void openUrl(const QUrl& url, std::function<void(bool)> done) override;
  void openFolder(const QString& path, std::function<void(bool)> done) override;
  void composeEmail(const EmailMessage& message, std::function<void(bool sent)> done) override;

  // The arguments given to xdg-email for the message.
  static QStringList xdgEmailArguments(const EmailMessage& message);
  // The mailto: address of a message without attachment.
  static QUrl mailtoUrl(const EmailMessage& message);
  // The program run for e-mail ("xdg-email"; tests may point it elsewhere).
  static void setEmailProgram(const QString& program);
  // Whether an application installed for this user or the system takes mailto: addresses: a
  // desktop entry in the XDG application folders whose MimeType lists
  // x-scheme-handler/mailto, or an association of that type in a mimeapps.list. Reads small
  // files only; no program runs.
  static bool hasMailProgram();

 private:
  Opener openExternally_;
  MailProgramCheck hasMailProgram_;
};

// The test double: records every request and answers as told.
class RecordingDesktopServices final : public DesktopServices {
 public:
  void openUrl(const QUrl& url, std::function<void(bool)> done) override {
    openedUrls.push_back(url);
    if (done) done(openSucceeds);
  }
  void openFolder(const QString& path, std::function<void(bool)> done) override {
    openedFolders.push_back(path);
    if (done) done(openSucceeds);
  }
  void composeEmail(const EmailMessage& message, std::function<void(bool)> done) override {
    emails.push_back(message);
    if (done) done(emailSucceeds);
  }

  std::vector<QUrl> openedUrls;
  std::vector<QString> openedFolders;
  std::vector<EmailMessage> emails;
  bool openSucceeds = true;
  bool emailSucceeds = true;
};

// ---- build settings
QString userGuideAddress();
QString supportEmailAddress();
QString updateFeedAddress();

// ---- addresses from outside
// True for an https address with a host. When the local-http seam (foundation/Seams.h)
// answers true, also http://127.0.0.1 addresses (a test's server on a local port).
bool isAllowedWebAddress(const QUrl& url);
// Opens the address in the browser when it is allowed, and then tells done whether a browser
// took it; false (nothing opened, done not called) when the address is not allowed.
bool openWebAddress(const QString& address, std::function<void(bool opened)> done = nullptr);
// Opens the address; when no browser took it, an alert gives the address instead, under
// message ("Could Not Open Help", for example).
void openWebAddressOrShowIt(const QString& address, const QString& message);
// Shows the folder in the file browser; an alert with its path when that failed.
void openLocalFolder(const QString& path);

// ---- e-mail to the maker
inline constexpr const char* kFeedbackSubject = "Feedback (Brimwald Linux)";
inline constexpr const char* kDebugLogSubject = "Debug Log (Brimwald Linux)";

// "\n\n---\nVersion: <short> (<build>)\nLinux: <pretty name> (kernel <kernel>)".
QString emailBody();
QString emailBody(const QString& shortVersion, const QString& buildVersion, const QString& systemName,
                  const QString& kernelVersion);
// The application's version and build number.
QString applicationShortVersion();
QString applicationBuildVersion();

// Composes an e-mail to the support mailbox with the body above and the optional attachment;
// shows "Could Not Send Email" when the mail program could not take it.
void sendEmailWithSubject(const QString& subject, const std::optional<QString>& attachmentPath = std::nullopt);
// The feedback e-mail (Help > Send Feedback, the Rate pane's feedback button).
void sendFeedbackEmail();
// The alert shown when no e-mail could be sent.
void showCouldNotSendEmailAlert();

}  // namespace brimwald
