#pragma once
// The desktop's services that the shell hands work to: the user's browser, the file browser
// and the user's mail program. Everything goes through DesktopServices::shared(), which tests
// replace with a RecordingDesktopServices, so that no test starts a browser or a mail program.
//
//   openWebAddress(userGuideAddress());          // https only; anything else is refused
//   openLocalFolder(DebugLog::shared().logsFolderPath());
//   sendEmailWithSubject("Feedback (Brimwald Linux)");   // "Could Not Send Email" when it fails
//
// The system implementation sends e-mail with `xdg-email --subject S --body B [--attach F]
// address`, started by QProcess with an argument list (no shell reads any of it). When
// xdg-email cannot be started or fails, a message without attachment falls back to a mailto:
// address opened by the desktop; with an attachment there is no fallback.
//
// The addresses (user guide, support mailbox, update feed) are build settings: the CMake cache
// variables BRIMWALD_USER_GUIDE_URL, BRIMWALD_SUPPORT_EMAIL and BRIMWALD_UPDATE_FEED_URL.
//
// Main thread only. composeEmail answers later, on the main thread, once the mail program has
// taken the message or everything failed.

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
  // isAllowedWebAddress accepts. False when the desktop refused.
  virtual bool openUrl(const QUrl& url) = 0;
  // Shows a local folder in the file browser. False when it is no folder or the desktop refused.
  virtual bool openFolder(const QString& path) = 0;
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

// The desktop's own services: QDesktopServices for addresses and folders, xdg-email for mail.
class SystemDesktopServices final : public DesktopServices {
 public:
  // openExternally hands an address or folder to the desktop (null: QDesktopServices::openUrl).
  explicit SystemDesktopServices(std::function<bool(const QUrl&)> openExternally = nullptr);

  bool openUrl(const QUrl& url) override;
  bool openFolder(const QString& path) override;
  void composeEmail(const EmailMessage& message, std::function<void(bool sent)> done) override;

  // The arguments given to xdg-email for the message.
  static QStringList xdgEmailArguments(const EmailMessage& message);
  // The mailto: address of a message without attachment.
  static QUrl mailtoUrl(const EmailMessage& message);
  // The program run for e-mail ("xdg-email"; tests may point it elsewhere).
  static void setEmailProgram(const QString& program);

 private:
  bool openExternally(const QUrl& url) const;

  std::function<bool(const QUrl&)> openExternally_;
};

// The test double: records every request and answers as told.
class RecordingDesktopServices final : public DesktopServices {
 public:
  bool openUrl(const QUrl& url) override {
    openedUrls.push_back(url);
    return openSucceeds;
  }
  bool openFolder(const QString& path) override {
    openedFolders.push_back(path);
    return openSucceeds;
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
// True for an https address with a host. With allowLocalHttpForTests set, also
// http://127.0.0.1 addresses (set only by tests that serve from a local port).
bool isAllowedWebAddress(const QUrl& url);
void setAllowLocalHttpForTests(bool allow);
// Opens the address in the browser when it is allowed; false (and nothing opened) otherwise.
bool openWebAddress(const QString& address);
// Shows the folder in the file browser.
bool openLocalFolder(const QString& path);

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
