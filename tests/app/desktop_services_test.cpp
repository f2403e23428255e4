// The desktop services: allowed addresses, the e-mail body and arguments, xdg-email run
// without a shell, and the alert when nothing could send.
#include <gtest/gtest.h>

#include "app/DesktopServices.h"
#include "kit/ModalRunner.h"
#include "support/Seams.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

namespace brimwald {
namespace {

// Checks how web addresses and e-mails leave the application, from the rule for allowed addresses
// to the xdg-email process and its mailto fallback. The first tests install a recorder in place of
// the desktop and look at what reached it. The later ones run the real SystemDesktopServices
// against small shell scripts in a temporary folder, with a function of the test standing in for
// opening addresses. Alerts go to the runner made here, which turns its complaints into test
// failures. The e-mail program, the seam's answer and the XDG variables are shared by the whole
// process, so the tests that change them put them back.
std::shared_ptr<ScriptedModalRunner> scriptedAlerts() {
  return std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
}

TEST(DesktopServicesTest, OnlyHttpsAddressesAreOpened) {
  struct Case {
    const char* address;
    bool allowed;
    bool allowedWithLocalFlag;
  };
  const Case cases[] = {
      {"https://www.example.org/guide/", true, true},
      {"HTTPS://www.example.org/", true, true},
      {"http://www.example.org/", false, false},
      {"http://127.0.0.1:8080/feed.plist", false, true},
      {"http://localhost:8080/feed.plist", false, false},
      {"file:///usr/bin/xterm", false, false},
      {"file:///tmp", false, false},
      {"x-launch://run?cmd=xterm", false, false},
      {"https:///no-host", false, false},
      {"", false, false},
      {"not an address", false, false},
  };
  auto recorder = std::make_shared<RecordingDesktopServices>();
  DesktopServices::Scope scope(recorder);
  for (const bool flag : {false, true}) {
    seams::answer(seams::Point::localHttpIsSafe, flag);
    for (const Case& c : cases) {
      // Emptied for each row, so the count below is 1 or 0 for this address alone.
      recorder->openedUrls.clear();
      const bool expected = flag ? c.allowedWithLocalFlag : c.allowed;
      EXPECT_EQ(isAllowedWebAddress(QUrl(QString::fromUtf8(c.address))), expected) << c.address << " flag " << flag;
      // Opening must follow the same rule as the check above, and a refused address must not reach
      // the desktop at all, which the count below shows.
      EXPECT_EQ(openWebAddress(QString::fromUtf8(c.address)), expected) << c.address;
      EXPECT_EQ(recorder->openedUrls.size(), expected ? 1u : 0u) << c.address;
    }
  }
  // The answer is not tied to a scope, so it is taken back here; otherwise it would still hold for
  // later tests in this process.
  seams::answer(seams::Point::localHttpIsSafe, std::nullopt);
}

TEST(DesktopServicesTest, FeedbackEmailGoesToSupportWithTheExactBody) {
  auto recorder = std::make_shared<RecordingDesktopServices>();
  DesktopServices::Scope scope(recorder);
  auto alerts = scriptedAlerts();
  ModalRunner::Scope alertScope(alerts);

  sendFeedbackEmail();

  ASSERT_EQ(recorder->emails.size(), 1u);
  const EmailMessage& mail = recorder->emails.front();
  EXPECT_EQ(mail.recipient, supportEmailAddress());
  // The comparison above would also pass if both addresses were empty.
  EXPECT_FALSE(mail.recipient.isEmpty());
  EXPECT_EQ(mail.subject, QStringLiteral("Feedback (Brimwald Linux)"));
  // Put together from the running system's own values, so the test holds on any machine. The body
  // opens with two line breaks, which leave room for the user's words above the dashes.
  EXPECT_EQ(mail.body, QStringLiteral("\n\n---\nVersion: ") + QStringLiteral(BRIMWALD_TEST_VERSION) + QStringLiteral(" (") +
                           applicationBuildVersion() + QStringLiteral(")\nLinux: ") + QSysInfo::prettyProductName() +
                           QStringLiteral(" (kernel ") + QSysInfo::kernelVersion() + QStringLiteral(")"));
  EXPECT_FALSE(mail.attachmentPath.has_value());
  EXPECT_TRUE(alerts->shownAlerts().empty());

  // The same layout with fixed values: version 2.4 and build 240 must give "Version: 2.4 (240)",
  // whatever system runs the test.
  EXPECT_EQ(emailBody(QStringLiteral("2.4"), QStringLiteral("240"), QStringLiteral("Debian GNU/Linux 12 (bookworm)"),
                      QStringLiteral("6.1.0-13-amd64")),
            QStringLiteral("\n\n---\nVersion: 2.4 (240)\nLinux: Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-13-amd64)"));
}

TEST(DesktopServicesTest, AFailedEmailShowsCouldNotSendEmail) {
  auto recorder = std::make_shared<RecordingDesktopServices>();
  // The recorder still keeps the message but reports failure, so both the attempt and the alert
  // can be checked.
  recorder->emailSucceeds = false;
  DesktopServices::Scope scope(recorder);
  auto alerts = scriptedAlerts();
  ModalRunner::Scope alertScope(alerts);
  // Scripted before the send, because the alert comes up while sendEmailWithSubject runs and the
  // checks after it do not wait for events.
  alerts->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Could Not Send Email"));

  sendEmailWithSubject(QString::fromLatin1(kDebugLogSubject), QStringLiteral("/tmp/Brimwald 2026-01-02.log"));

  ASSERT_EQ(recorder->emails.size(), 1u);
  EXPECT_EQ(recorder->emails.front().attachmentPath, std::optional<QString>(QStringLiteral("/tmp/Brimwald 2026-01-02.log")));
  ASSERT_EQ(alerts->shownAlerts().size(), 1u);
  EXPECT_TRUE(alerts->shownAlerts().front().informative.startsWith(
      QStringLiteral("Your device could not send e-mail. Please check e-mail configuration and try again.")));
  EXPECT_TRUE(alerts->shownAlerts().front().informative.contains(supportEmailAddress()));
  EXPECT_EQ(alerts->shownAlerts().front().effectiveButtons(), QStringList{QStringLiteral("OK")});
}

TEST(DesktopServicesTest, XdgEmailArgumentsAndMailtoKeepEveryTextWhole) {
  // The texts hold characters with a meaning to a shell (; & ~) or in an address (& = ? # %), to
  // show that neither path changes them.
  EmailMessage mail{QStringLiteral("support@example.org"), QStringLiteral("Feedback; rm -rf ~ & echo"),
                    QStringLiteral("a&b=c?d#e\n\n---\n%20"), std::nullopt};
  // Each text is one list element, so no quoting is needed, and the recipient comes after all
  // options.
  EXPECT_EQ(SystemDesktopServices::xdgEmailArguments(mail),
            (QStringList{"--subject", mail.subject, "--body", mail.body, "support@example.org"}));
  mail.attachmentPath = QStringLiteral("/logs/Brimwald 2026-01-02.log");
  EXPECT_EQ(SystemDesktopServices::xdgEmailArguments(mail),
            (QStringList{"--subject", mail.subject, "--body", mail.body, "--attach", "/logs/Brimwald 2026-01-02.log",
                         "support@example.org"}));

  // The message still has its attachment here, yet the address carries only subject and body. This
  // is why a failed send with an attachment cannot fall back to mailto.
  const QUrl mailto = SystemDesktopServices::mailtoUrl(mail);
  EXPECT_EQ(mailto.scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(mailto.path(), QStringLiteral("support@example.org"));
  const QUrlQuery query(mailto);
  ASSERT_EQ(query.queryItems().size(), 2);
  // Full decoding is needed for an exact comparison. The body's literal %20 must come back as
  // those three characters and not as a space, so its percent sign has to be encoded in the
  // address.
  EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), mail.subject);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), mail.body);
}

// xdg-email stands in as a script that writes its arguments one per line, then exits with
// the code given.
class XdgEmailTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  // The program is set for the whole process; without this, later tests would look for a script in
  // a folder that is gone.
  void TearDown() override { SystemDesktopServices::setEmailProgram(QStringLiteral("xdg-email")); }

  // Writes the script to one fixed path, so a second call replaces the first script. The arguments
  // file is appended to, not replaced: a test that sends twice finds both runs in it. An argument
  // that contains line breaks takes several lines there.
  QString makeProgram(int exitCode) {
    const QString path = dir_.filePath(QStringLiteral("fake-xdg-email"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // arg() fills in %1 and %2 in one pass and leaves the %s of printf alone, since its place
    // markers are digits.
    file.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done\nexit %2\n")
                   .arg(argumentsPath(), QString::number(exitCode))
                   .toUtf8());
    // Closed before it is run: this flushes the text, and Linux can refuse to start a file that is
    // still open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
  QString argumentsPath() const { return dir_.filePath(QStringLiteral("arguments")); }
  QString recordedArguments() const {
    QFile file(argumentsPath());
    // No file means that the script never ran with arguments; the test of the refused recipient
    // relies on this empty answer.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
  }
  // Sends through a real SystemDesktopServices and waits for its answer. The opener only records
  // the address and answers desktopOpens_ at once, so nothing opens on the tester's desktop.
  std::optional<bool> send(const EmailMessage& mail) {
    SystemDesktopServices services(
        [this](const QUrl& url, std::function<void(bool)> done) {
          opened_.push_back(url);
          done(desktopOpens_);
        },
        [] { return true; });
    // Kept empty until the callback comes, so no answer differs from a false one. After a timeout
    // the empty value is returned, which equals neither true nor false.
    std::optional<bool> result;
    services.composeEmail(mail, [&](bool sent) { result = sent; });
    // The wait runs the event loop, which the end of the started process needs in order to be
    // noticed. services stays alive through it, and so does result, which the callback writes by
    // reference.
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
    return result;
  }

  QTemporaryDir dir_;
  std::vector<QUrl> opened_;
  bool desktopOpens_ = true;
};

TEST_F(XdgEmailTest, RunsWithoutAShellAndReportsItsResult) {
  SystemDesktopServices::setEmailProgram(makeProgram(0));
  EmailMessage mail{QStringLiteral("support@example.org"), QStringLiteral("$(touch pwned) `id`"),
                    QStringLiteral("body"), QStringLiteral("/logs/Brimwald 2026-01-02.log")};
  EXPECT_EQ(send(mail), std::optional<bool>(true));
  EXPECT_EQ(recordedArguments(), QStringLiteral("--subject\n$(touch pwned) `id`\n--body\nbody\n--attach\n"
                                                "/logs/Brimwald 2026-01-02.log\nsupport@example.org\n"));
  // A shell would have run the $(touch pwned) in the subject and made this file.
  EXPECT_FALSE(QFile::exists(QStringLiteral("pwned")));
}

TEST_F(XdgEmailTest, FailureWithAnAttachmentHasNoFallback) {
  SystemDesktopServices::setEmailProgram(makeProgram(3));
  EmailMessage mail{QStringLiteral("support@example.org"), QStringLiteral("s"), QStringLiteral("b"),
                    QStringLiteral("/logs/x.log")};
  // Exit code 3 counts as not sent, as does any failure to start the program, checked next.
  EXPECT_EQ(send(mail), std::optional<bool>(false));

  SystemDesktopServices::setEmailProgram(dir_.filePath(QStringLiteral("missing-program")));
  EXPECT_EQ(send(mail), std::optional<bool>(false));
  // Holds for both sends above: no mailto address was tried, as it would have lost the attachment.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(XdgEmailTest, WithoutAnAttachmentAMailtoAddressIsTheFallback) {
  EmailMessage mail{QStringLiteral("support@example.org"), QStringLiteral("Feedback (Brimwald Linux)"),
                    QStringLiteral("\n\n---\nVersion: 1"), std::nullopt};
  // Two ways to fail: a program that runs and exits with 4, and one that cannot be started. Both
  // must lead to the same fallback.
  for (const QString& program : {makeProgram(4), dir_.filePath(QStringLiteral("missing-program"))}) {
    opened_.clear();
    SystemDesktopServices::setEmailProgram(program);
    // The true comes from the opener, since desktopOpens_ is still true: the fallback's answer
    // becomes the result of the send.
    EXPECT_EQ(send(mail), std::optional<bool>(true));
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], SystemDesktopServices::mailtoUrl(mail));
  }
  // Neither works: not sent.
  opened_.clear();
  desktopOpens_ = false;
  // The missing program of the loop's last pass is still set, so the fallback is tried once more,
  // and its refusal is final.
  EXPECT_EQ(send(mail), std::optional<bool>(false));
  EXPECT_EQ(opened_.size(), 1u);
  // xdg-email took it: no fallback.
  opened_.clear();
  SystemDesktopServices::setEmailProgram(makeProgram(0));
  EXPECT_EQ(send(mail), std::optional<bool>(true));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(XdgEmailTest, ARecipientLookingLikeAnOptionIsRefused) {
  SystemDesktopServices::setEmailProgram(makeProgram(0));
  // xdg-email would read such a recipient as an option. The script would exit with 0, so a false
  // answer together with no recorded arguments shows that it was not started.
  EmailMessage mail{QStringLiteral("--utf8"), QStringLiteral("s"), QStringLiteral("b"), QStringLiteral("/x.log")};
  EXPECT_EQ(send(mail), std::optional<bool>(false));
  EXPECT_TRUE(recordedArguments().isEmpty());
}

// The XDG folders of a desktop made here: applications and mimeapps.list files.
class MailProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The old values are kept before anything is changed. qgetenv gives a null array for a
    // variable that is not set, which TearDown needs to tell apart from one set to an empty text.
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      saved_.emplace_back(name, qgetenv(name));
    }
    // All four point into the temporary folder, so programs and associations installed on the
    // machine cannot affect the result.
    qputenv("XDG_DATA_HOME", (dir_.path() + QStringLiteral("/home-data")).toUtf8());
    qputenv("XDG_DATA_DIRS", (dir_.path() + QStringLiteral("/system-data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir_.path() + QStringLiteral("/home-config")).toUtf8());
    qputenv("XDG_CONFIG_DIRS", (dir_.path() + QStringLiteral("/system-config")).toUtf8());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again; an empty value would not be the same state.
      if (value.isNull()) qunsetenv(name);
      else qputenv(name, value);
    }
    SystemDesktopServices::setEmailProgram(QStringLiteral("xdg-email"));
  }
  // Makes the folders in between first, for paths such as
  // home-data/applications/vendor/mail.desktop. A failed ASSERT_TRUE here ends only this helper,
  // not the test that called it.
  void write(const QString& relativePath, const QByteArray& contents) {
    const QString path = dir_.path() + QLatin1Char('/') + relativePath;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
  }

  QTemporaryDir dir_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

// A desktop file counts when its MimeType names x-scheme-handler/mailto, in a subfolder too and
// with or without a closing semicolon; a handler for https does not count. An association in
// mimeapps.list counts even though no webmail.desktop exists here, but not when nothing follows
// the equals sign.
TEST_F(MailProgramTest, AMailProgramIsOneThatTakesMailtoAddresses) {
  const struct {
    const char* name;
    const char* path;  // under the temporary folder; null: nothing written
    const char* contents;
    bool found;
  } cases[] = {
      {"nothing installed", nullptr, "", false},
      {"a browser only", "system-data/applications/browser.desktop",
       "[Desktop Entry]\nType=Application\nMimeType=text/html;x-scheme-handler/https;\n", false},
      {"a mail program of the system", "system-data/applications/mail.desktop",
       "[Desktop Entry]\nType=Application\nMimeType=message/rfc822;x-scheme-handler/mailto;\n", true},
      {"a mail program of the user's own", "home-data/applications/vendor/mail.desktop",
       "[Desktop Entry]\nMimeType=x-scheme-handler/mailto\n", true},
      {"an association chosen by the user", "home-config/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/mailto=webmail.desktop\n", true},
      {"an empty association", "home-config/mimeapps.list", "[Default Applications]\nx-scheme-handler/mailto=\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole tree goes before each case, so a file from an earlier row cannot make a later one
    // succeed. The folder itself is made again for write.
    QDir(dir_.path()).removeRecursively();
    QDir().mkpath(dir_.path());
    if (c.path) write(QString::fromUtf8(c.path), QByteArray(c.contents));
    EXPECT_EQ(SystemDesktopServices::hasMailProgram(), c.found);
  }
}

// Without a mail program the feedback e-mail says it could not be sent at once: xdg-email (here
// a program that would never end) is not even started.
TEST_F(MailProgramTest, WithoutAMailProgramSendFeedbackAnswersAtOnce) {
  const QString program = dir_.path() + QStringLiteral("/never-ending-xdg-email");
  // The script leaves a .started file beside itself before it sleeps, so even a start that is
  // never waited for can be seen afterwards.
  write(QStringLiteral("never-ending-xdg-email"), "#!/bin/sh\ntouch \"$0.started\"\nexec sleep 600\n");
  // Without the right to run it, a failed start would look the same as no start, and the check at
  // the end would prove nothing.
  QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  SystemDesktopServices::setEmailProgram(program);
  std::vector<QUrl> opened;
  // Only the opener is passed, unlike in XdgEmailTest, so the search for a mail program runs over
  // the fixture's folders, which hold no desktop file.
  DesktopServices::Scope scope(std::make_shared<SystemDesktopServices>(
      [&opened](const QUrl& url, std::function<void(bool)> done) {
        opened.push_back(url);
        done(false);
      }));
  auto alerts = scriptedAlerts();
  ModalRunner::Scope alertScope(alerts);
  alerts->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Could Not Send Email"));

  sendFeedbackEmail();

  // Answered before sendFeedbackEmail returned: no event had to come.
  EXPECT_EQ(alerts->pendingAnswers(), 0);
  ASSERT_EQ(alerts->shownAlerts().size(), 1u);
  EXPECT_EQ(alerts->shownAlerts().front().message, QStringLiteral("Could Not Send Email"));
  // The feedback e-mail has no attachment, yet without a mail program the mailto fallback is not
  // tried either.
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(QFile::exists(program + QStringLiteral(".started")));
}

}  // namespace
}  // namespace brimwald
