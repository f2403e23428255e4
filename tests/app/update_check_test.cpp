// The update check against a local HTTP server: the launch policy, the decision on a table of
// feeds, the changes document, the dialog and its answers, refused addresses.
#include <gtest/gtest.h>

#include "app/DesktopServices.h"
#include "app/UpdateCheck.h"
#include "app/UpdateDialog.h"
#include "app/UserDefaultsKeys.h"
#include "foundation/Clock.h"
#include "foundation/MainQueue.h"
#include "foundation/ReferenceDate.h"
#include "foundation/ManualMainQueue.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"
#include "richtext/AttributedString.h"
#include "richtext/Rtf.h"
#include "support/Seams.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimeZone>

#include <map>

namespace brimwald {
namespace {

// A small HTTP/1.1 server on 127.0.0.1: each path answers with a fixed status and body.
class LocalHttpServer : public QObject {
 public:
  // A default Response is a 200 with an empty body. Paths missing from the table get a 404
  // instead.
  struct Response {
    int status = 200;
    QByteArray body;
  };

  // No port is given, so the system picks a free one, and url() can only be built after this
  // constructor has started listening. Each connection is handled by signals, so the server
  // answers only while the test runs the event loop.
  LocalHttpServer() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // A request may arrive in several pieces. The shared buffer is held by the lambda and so
        // lives as long as the socket's connection to it.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          buffer->append(socket->readAll());
          // The blank line ends the headers. Nothing is answered before it, and a request body is
          // not waited for.
          if (!buffer->contains("\r\n\r\n")) return;
          const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
          // "GET /feed.plist HTTP/1.1" splits into three parts and part 1 is the path. A line
          // without spaces gives an empty path.
          const QByteArray path = requestLine.size() > 1 ? requestLine[1] : QByteArray();
          // The path is recorded before the lookup, so requests that end in 404 show up as well.
          // Tests compare the whole list, which checks the order of requests and that nothing
          // extra was fetched.
          requests.append(QString::fromLatin1(path));
          const auto it = responses.find(path);
          const Response response = it == responses.end() ? Response{404, "missing"} : it->second;
          // The length is counted from the body and the connection closes after one reply, so a
          // buffer never has to hold a second request.
          QByteArray reply = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\nContent-Length: " +
                             QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
          socket->write(reply);
          // The socket closes only after the queued reply has been written.
          socket->disconnectFromHost();
        });
        // Deletion is deferred because the signal comes from the socket itself. Without it the
        // sockets would pile up until the server is destroyed.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  // The path is appended as it stands, so an empty one gives the bare base address that
  // LineSpec::changesBase needs.
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  // Replaces what the path answered before, so a test can change the feed between two checks.
  void set(const QByteArray& path, const QByteArray& body, int status = 200) { responses[path] = {status, body}; }

  std::map<QByteArray, Response> responses;
  QStringList requests;

 private:
  QTcpServer server_;
};

// Answers every request with headers and then a body the test gives: piece by piece (send), or
// without end (as fast as the client takes it, up to 64 MB). Counts what it sent and sees the
// client hang up.
class StreamingHttpServer : public QObject {
 public:
  // An upper bound for the endless mode: a client that never hangs up makes the test fail instead
  // of streaming for ever.
  static constexpr qint64 kMostSent = 64 * 1024 * 1024;

  // With endless set, the body starts right after the headers and refills itself. Otherwise the
  // test drives it through send() and end().
  explicit StreamingHttpServer(bool endless) : endless_(endless) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
          request->append(socket->readAll());
          // Only one request is served while its socket exists; further data and other connections
          // are ignored.
          if (client || !request->contains("\r\n\r\n")) return;
          client = socket;
          // There is no Content-Length, so the client cannot learn the size beforehand. The body
          // ends when the connection closes, and a size limit has to be applied to the bytes as
          // they arrive.
          socket->write("HTTP/1.1 200 X\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
          if (endless_) more();
        });
        // Each time the socket has passed some bytes on, the queue is topped up, so the stream
        // goes as fast as the client reads.
        connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] {
          if (endless_ && socket == client) more();
        });
        // This fires whichever side closes, also after end(). It therefore means that the client
        // hung up only in tests that have not called end().
        connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
          if (socket == client) hungUp = true;
          socket->deleteLater();
        });
      }
    });
  }

  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  // Bytes are dropped and not counted while there is no client, so callers wait for client first.
  // The count is of bytes handed to the socket, including those still queued.
  void send(const QByteArray& bytes) {
    if (!client) return;
    client->write(bytes);
    sent += bytes.size();
  }
  // Queued bytes go out first. The close then marks the end of the body.
  void end() {
    if (client) client->disconnectFromHost();
  }

  // Becomes null by itself once the socket has been deleted, after which send() and end() do
  // nothing.
  QPointer<QTcpSocket> client;
  qint64 sent = 0;
  bool hungUp = false;

 private:
  // Adds 64 KB blocks while less than 256 KB is queued, so the queue stays under 320 KB and memory
  // does not grow with a slow client. Stops once kMostSent has been handed over.
  void more() {
    while (client && client->bytesToWrite() < 256 * 1024 && sent < kMostSent) send(QByteArray(64 * 1024, ' '));
  }

  bool endless_;
  QTcpServer server_;
};

// Its plain text is "Fixed the sync of large notes.": the font table and the bold group leave no
// trace, which is what the dialog tests compare with.
const QByteArray kChangesRtf = "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Helvetica;}}\\f0 Fixed the {\\b sync} of large notes.}";

// One release line of the feed. The defaults describe a complete minor update, 2.5 against the
// running 2.4, so a test changes just the field it is about.
struct LineSpec {
  QString key = QStringLiteral("2");
  QString current = QStringLiteral("2.5");
  bool withPrice = true;
  QString changesBase;  // "http://127.0.0.1:port"
  QString minorPath = QStringLiteral("/minor.rtf");
  QString majorPath = QStringLiteral("/major.rtf");
  QString download = QStringLiteral("https://www.example.org/download");
};

// Values are inserted without XML escaping, so they must not contain characters such as & or <.
// Only the price can be left out; the other entries are written in every case.
QByteArray lineXml(const LineSpec& spec) {
  QString xml = QStringLiteral("<key>%1</key><dict>").arg(spec.key);
  xml += QStringLiteral("<key>CurrentVersion</key><string>%1</string>").arg(spec.current);
  xml += QStringLiteral("<key>MinorChangesURL</key><string>%1</string>").arg((spec.minorPath.startsWith('/') ? spec.changesBase : QString()) + spec.minorPath);
  xml += QStringLiteral("<key>MajorChangesURL</key><string>%1</string>").arg((spec.majorPath.startsWith('/') ? spec.changesBase : QString()) + spec.majorPath);
  xml += QStringLiteral("<key>DownloadURL</key><string>%1</string>").arg(spec.download);
  if (spec.withPrice) xml += QStringLiteral("<key>MajorUpgradePrice</key><string>$19.99 upgrade</string>");
  xml += QStringLiteral("<key>MinimumOSVersion</key><string>Linux with Qt 6.4</string>");
  // Noon UTC is the same calendar day at offsets from -12 up to just under +12 hours, which keeps
  // the expected dates steady across those zones.
  xml += QStringLiteral("<key>MajorReleaseDate</key><date>2026-03-01T12:00:00Z</date>");
  xml += QStringLiteral("<key>MinorReleaseDate</key><date>2026-02-14T12:00:00Z</date>");
  xml += QStringLiteral("</dict>");
  return xml.toUtf8();
}

// The feed also holds an entry for another product with a release line of its own, so the updater
// has to look up its product by name. Passing a different product gives a well-formed feed without
// a matching entry.
QByteArray feedXml(const QList<LineSpec>& lines, const QString& product = QStringLiteral("Brimwald")) {
  QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>Other</key><dict><key>1</key><dict/></dict><key>" + product.toUtf8() + "</key><dict>";
  for (const LineSpec& line : lines) xml += lineXml(line);
  return xml + "</dict></dict></plist>";
}

// What the dialog showed.
struct Shown {
  // Plain copies of the texts, which can still be compared when the dialog is gone. The underscore
  // is there because requires is a keyword from C++20 on.
  QString title, version, cost, releaseDate, requires_, changes;
};

// Runs an Updater as version 2.4 against the local server, with scripted alerts and dialogs and a
// desktop that records opened addresses. A test sets up the feed, scripts the answers it expects,
// then calls check().
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The servers here speak plain http, which the updater refuses without this allowance.
    seams::answer(seams::Point::localHttpIsSafe, true);
    defaults_ = std::make_unique<UserDefaults>(dir_.filePath(QStringLiteral("defaults.conf")));
    setupDefaults(*defaults_);
    server_.set("/minor.rtf", kChangesRtf);
    server_.set("/major.rtf", "{\\rtf1\\ansi Everything is new.}");
    UpdaterSettings settings;
    settings.feedAddress = server_.url(QStringLiteral("/feed.plist"));
    settings.runningVersion = QStringLiteral("2.4");
    // The updater gets a raw pointer. defaults_ is declared before updater_ and so is destroyed
    // after it.
    settings.defaults = defaults_.get();
    updater_ = std::make_unique<Updater>(settings);
  }
  // Withdraws the allowance, so that it does not carry over to the next test in the same process.
  void TearDown() override { seams::answer(seams::Point::localHttpIsSafe, std::nullopt); }

  LineSpec line() const {
    LineSpec spec;
    spec.changesBase = server_.url(QString());
    return spec;
  }
  void serveFeed(const QList<LineSpec>& lines) { server_.set("/feed.plist", feedXml(lines)); }

  // Scripts the dialog's answer and keeps what it showed.
  void answerDialog(int code) {
    // The lambda runs later, when the updater shows its dialog during check(), and its return
    // value is the dialog's answer.
    alerts_->answerDialog([this, code](QDialog& dialog) {
      auto* info = dynamic_cast<UpdateInfoDialog*>(&dialog);
      EXPECT_NE(info, nullptr);
      // The expectation above only records the failure. Returning here keeps the code below from
      // using a null pointer.
      if (!info) return 0;
      // Pictures are saved only when the environment variable names a folder, one per offered
      // version, such as update-dialog-2.5.png.
      if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
        QDir().mkpath(folder);
        // Settles the layout before the grab, so that the fields have their final sizes in the
        // picture.
        if (dialog.layout()) dialog.layout()->activate();
        dialog.grab().save(folder + QStringLiteral("/update-dialog-") + info->versionField()->text() + QStringLiteral(".png"));
      }
      shown_ = Shown{info->titleField()->text(), info->versionField()->text(), info->costField()->text(),
                     info->releaseDateField()->text(), info->requiresField()->text(),
                     info->changesTextView()->toPlainText()};
      return code;
    });
  }

  // Runs one check to its end. Waiting spins the event loop, which drives both the updater's
  // transfer and the local server in this thread.
  Updater::Outcome check(bool manual) {
    // The spy is set up before the check starts, so a result signalled during the call itself is
    // caught too.
    QSignalSpy finished(updater_.get(), &Updater::checkFinished);
    updater_->checkForUpdates(manual);
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 10000));
    // After a timeout the expectation above has already failed the test, so this value cannot pass
    // for a real failed outcome.
    if (finished.isEmpty()) return Updater::Outcome::failed;
    return finished.front().front().value<Updater::Outcome>();
  }

  QTemporaryDir dir_;
  LocalHttpServer server_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<Updater> updater_;
  // Messages the runner hands to this callback become test failures.
  std::shared_ptr<ScriptedModalRunner> alerts_ =
      std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
  // Declared after the runner it refers to, so it is destroyed first; the same holds for
  // desktopScope_ below.
  ModalRunner::Scope alertScope_{alerts_};
  std::shared_ptr<RecordingDesktopServices> desktop_ = std::make_shared<RecordingDesktopServices>();
  DesktopServices::Scope desktopScope_{desktop_};
  // Empty until the scripted dialog has run, which lets a test tell that no dialog appeared.
  std::optional<Shown> shown_;
};

TEST_F(UpdateCheckTest, TheDecisionOnATableOfFeeds) {
  struct Case {
    const char* name;
    QString current;
    QString key;
    bool manual;
    Updater::Outcome outcome;
    const char* changesPath;  // requested after the feed; null: none
    bool major;
  };
  // All rows run as version 2.4. The last one shows that the decision is "different", not "newer":
  // 2.3 is offered as well. 3.0 is major because its first component, 3, differs from 2.
  const Case cases[] = {
      {"same version, manual", "2.4", "2", true, Updater::Outcome::upToDate, nullptr, false},
      {"same version, automatic", "2.4", "2", false, Updater::Outcome::upToDate, nullptr, false},
      {"minor update", "2.5", "2", false, Updater::Outcome::dialogAnswered, "/minor.rtf", false},
      {"major upgrade", "3.0", "3", true, Updater::Outcome::dialogAnswered, "/major.rtf", true},
      {"older version still offered as minor", "2.3", "2", false, Updater::Outcome::dialogAnswered, "/minor.rtf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are cleared for each row, since the fixture is shared by the whole table.
    server_.requests.clear();
    shown_.reset();
    LineSpec spec = line();
    spec.current = c.current;
    spec.key = c.key;
    serveFeed({spec});
    const bool expectDialog = c.outcome == Updater::Outcome::dialogAnswered;
    const bool expectAlert = c.outcome == Updater::Outcome::upToDate && c.manual;
    // Answers are scripted just for the rows that should ask something.
    if (expectDialog) answerDialog(UpdateInfoDialog::cancelCode);
    if (expectAlert) alerts_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Brimwald is up-to-date."));
    // The list of alerts grows over the whole test, so each row compares the difference.
    const size_t alertsBefore = alerts_->shownAlerts().size();

    EXPECT_EQ(check(c.manual), c.outcome);

    EXPECT_EQ(alerts_->shownAlerts().size() - alertsBefore, expectAlert ? 1u : 0u);
    QStringList expectedRequests{QStringLiteral("/feed.plist")};
    if (c.changesPath) expectedRequests << QString::fromLatin1(c.changesPath);
    // The exact list also checks that an up-to-date answer ends after the feed, without fetching a
    // changes document.
    EXPECT_EQ(server_.requests, expectedRequests);
    // Has to be an ASSERT, because the lines below read shown_.
    ASSERT_EQ(shown_.has_value(), expectDialog);
    if (!expectDialog) continue;
    EXPECT_EQ(shown_->version, c.current);
    EXPECT_EQ(shown_->requires_, QStringLiteral("Linux with Qt 6.4"));
    if (c.major) {
      EXPECT_EQ(shown_->title, QStringLiteral("MAJOR UPGRADE ALERT: An upgrade is now available. You are currently using "
                                              "version 2.4 of the software."));
      EXPECT_EQ(shown_->cost, QStringLiteral("$19.99 upgrade"));
      EXPECT_EQ(shown_->releaseDate, QStringLiteral("Mar 1, 2026"));
      EXPECT_EQ(shown_->changes, QStringLiteral("Everything is new."));
    } else {
      EXPECT_EQ(shown_->title, QStringLiteral("MINOR UPDATE ALERT: A maintenance update is now available. You are "
                                              "currently using version 2.4 of the software."));
      // The feed carries the $19.99 price in this row too, but a minor update is shown as free.
      EXPECT_EQ(shown_->cost, QStringLiteral("FREE for licensed 2.x customers"));
      EXPECT_EQ(shown_->releaseDate, QStringLiteral("Feb 14, 2026"));
      EXPECT_EQ(shown_->changes, QStringLiteral("Fixed the sync of large notes."));
    }
  }
  // Every dialog above was answered with cancel, which opens no page.
  EXPECT_TRUE(desktop_->openedUrls.empty());
}

TEST_F(UpdateCheckTest, TheReleaseLineWithTheGreatestKeyInStringOrderWins) {
  LineSpec nine = line();
  nine.key = QStringLiteral("9");
  nine.current = QStringLiteral("2.4");  // up to date on line 9
  LineSpec ten = line();
  ten.key = QStringLiteral("10");
  ten.current = QStringLiteral("10.0");
  serveFeed({ten, nine});
  alerts_->answerAlert(kAlertFirstButtonReturn);
  EXPECT_EQ(check(true), Updater::Outcome::upToDate);

  // Keys ordering below "0" are never chosen; a non-dictionary best key leaves no line.
  EXPECT_FALSE(Updater::chooseReleaseLine({{QStringLiteral("-1"), QVariantMap{{"CurrentVersion", "9"}}}}).has_value());
  // The greatest key is "2", whose value is a string. The choice does not fall back to the usable
  // "1".
  EXPECT_FALSE(Updater::chooseReleaseLine({{QStringLiteral("1"), QVariantMap{}}, {QStringLiteral("2"), QStringLiteral("x")}})
                   .has_value());
  // "0" itself is still allowed, and an empty dictionary counts as a line here; whether its
  // entries are complete is judged separately.
  EXPECT_TRUE(Updater::chooseReleaseLine({{QStringLiteral("0"), QVariantMap{}}}).has_value());

  // Only the part before the first dot is compared, so 2.4 and 2.10.1 both count as 2. A version
  // without a dot is its own major component.
  EXPECT_TRUE(Updater::isSameMajorVersion(QStringLiteral("2.4"), QStringLiteral("2.10.1")));
  EXPECT_TRUE(Updater::isSameMajorVersion(QStringLiteral("2"), QStringLiteral("2.0")));
  EXPECT_FALSE(Updater::isSameMajorVersion(QStringLiteral("2.4"), QStringLiteral("3.0")));
  EXPECT_EQ(Updater::majorVersionComponent(QStringLiteral("12.5.1")), QStringLiteral("12"));
  EXPECT_EQ(Updater::majorVersionComponent(QStringLiteral("7")), QStringLiteral("7"));
  EXPECT_EQ(Updater::majorVersionComponent(QString()), QString());
}

// A manual check does speak up when it is up to date or fails to load. These content errors end
// without a word even then, which is why every row passes true.
TEST_F(UpdateCheckTest, SilentEndsEvenWhenManual) {
  struct Case {
    const char* name;
    QByteArray feed;
    Updater::Outcome outcome;
  };
  LineSpec noPrice = line();
  noPrice.withPrice = false;
  LineSpec notRtf = line();
  // The text is served with status 200, so the transfer succeeds and only the content can end the
  // check.
  notRtf.minorPath = QStringLiteral("/plain.txt");
  server_.set("/plain.txt", "just text, no RTF");
  const Case cases[] = {
      {"not a property list", "<html>oops</html>", Updater::Outcome::malformedFeed},
      {"root is an array", "<plist><array/></plist>", Updater::Outcome::malformedFeed},
      {"no entry for the product", feedXml({line()}, QStringLiteral("Someone Else")), Updater::Outcome::noEntry},
      {"no MajorUpgradePrice", feedXml({noPrice}), Updater::Outcome::incompleteReleaseLine},
      {"changes not RTF", feedXml({notRtf}), Updater::Outcome::notRtf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/feed.plist", c.feed);
    EXPECT_EQ(check(true), c.outcome);
  }
  EXPECT_TRUE(alerts_->shownAlerts().empty());
  EXPECT_EQ(alerts_->dialogCount(), 0);
}

TEST_F(UpdateCheckTest, IgnoringWritesOnlyItsOwnKeyAndSilencesThatVersion) {
  serveFeed({line()});
  answerDialog(UpdateInfoDialog::ignoreCode);
  EXPECT_EQ(check(false), Updater::Outcome::dialogAnswered);
  EXPECT_EQ(defaults_->string(UserDefaultsKeys::UpdaterIgnoreMinorVersion), std::optional<QString>(QStringLiteral("2.5")));
  // The first comparison accepts an unset or an empty value. The second insists that nothing was
  // stored under the major key.
  EXPECT_EQ(defaults_->string(UserDefaultsKeys::UpdaterIgnoreMajorVersion).value_or(QString()), QString());
  EXPECT_FALSE(defaults_->hasStoredValue(UserDefaultsKeys::UpdaterIgnoreMajorVersion));

  server_.requests.clear();
  // Even a manual check respects the ignored version. That is decided from the feed alone, so the
  // changes document is not requested.
  EXPECT_EQ(check(true), Updater::Outcome::ignored);
  EXPECT_EQ(server_.requests, QStringList{QStringLiteral("/feed.plist")});
  EXPECT_TRUE(alerts_->shownAlerts().empty());

  // A newer version is offered again; downloading opens the download page.
  LineSpec newer = line();
  // The stored 2.5 silences that version only; 2.6 does not match it.
  newer.current = QStringLiteral("2.6");
  serveFeed({newer});
  answerDialog(UpdateInfoDialog::downloadCode);
  EXPECT_EQ(check(false), Updater::Outcome::dialogAnswered);
  // Stops the test before front() is called on an empty list.
  ASSERT_EQ(desktop_->openedUrls.size(), 1u);
  EXPECT_EQ(desktop_->openedUrls.front(), QUrl(QStringLiteral("https://www.example.org/download")));

  // Ignoring a major upgrade leaves the minor key alone.
  LineSpec major = line();
  // The key is still "2". What makes this a major upgrade is 3.0 against the running 2.4, so the
  // version decides and not the key.
  major.current = QStringLiteral("3.0");
  serveFeed({major});
  answerDialog(UpdateInfoDialog::ignoreCode);
  EXPECT_EQ(check(false), Updater::Outcome::dialogAnswered);
  EXPECT_EQ(defaults_->string(UserDefaultsKeys::UpdaterIgnoreMajorVersion), std::optional<QString>(QStringLiteral("3.0")));
  EXPECT_EQ(defaults_->string(UserDefaultsKeys::UpdaterIgnoreMinorVersion), std::optional<QString>(QStringLiteral("2.5")));
}

TEST_F(UpdateCheckTest, ADeadServerGivesOneFailureAlertOnlyWhenManual) {
  // Listening and closing again yields a port number on which nothing answers, so the connection
  // fails quickly.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  probe.close();
  UpdaterSettings settings;
  settings.feedAddress = QStringLiteral("http://127.0.0.1:%1/feed.plist").arg(port);
  settings.runningVersion = QStringLiteral("2.4");
  settings.defaults = defaults_.get();
  // check() works on updater_, so the fixture's updater is replaced by one with the dead address.
  updater_ = std::make_unique<Updater>(settings);

  EXPECT_EQ(check(false), Updater::Outcome::failed);
  EXPECT_TRUE(alerts_->shownAlerts().empty());

  alerts_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("An error occurred checking for updates."));
  EXPECT_EQ(check(true), Updater::Outcome::failed);
  EXPECT_EQ(alerts_->shownAlerts().size(), 1u);

  // A server error on the changes document is a failure too.
  server_.set("/feed.plist", feedXml({line()}));
  // The 500 reply has a body, so this shows that the status counts and not just whether data came.
  server_.set("/minor.rtf", "gone", 500);
  settings.feedAddress = server_.url(QStringLiteral("/feed.plist"));
  updater_ = std::make_unique<Updater>(settings);
  alerts_->answerAlert(kAlertFirstButtonReturn);
  EXPECT_EQ(check(true), Updater::Outcome::failed);
  // The count runs over the whole test: one alert for the dead server and one for the 500.
  EXPECT_EQ(alerts_->shownAlerts().size(), 2u);
}

TEST_F(UpdateCheckTest, AddressesThatAreNotHttpsAreRefused) {
  // Without the tests' allowance plain http is refused, feed and changes alike.
  seams::answer(seams::Point::localHttpIsSafe, std::nullopt);
  alerts_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("An error occurred checking for updates."));
  // A refused feed address has an outcome of its own, yet a manual check reports it with the
  // general failure alert. The empty request list shows that it was refused before any connection
  // was made.
  EXPECT_EQ(check(true), Updater::Outcome::refusedAddress);
  EXPECT_TRUE(server_.requests.isEmpty());
  // The cases below need the local feed to load, so that only the address inside it is refused.
  seams::answer(seams::Point::localHttpIsSafe, true);

  struct Case {
    const char* name;
    LineSpec spec;
  };
  LineSpec fileChanges = line();
  fileChanges.minorPath = QStringLiteral("file:///etc/passwd");
  // The allowance covers the local server only; plain http to another host stays refused.
  LineSpec remoteHttp = line();
  remoteHttp.minorPath = QStringLiteral("http://www.example.org/minor.rtf");
  LineSpec customScheme = line();
  customScheme.minorPath = QStringLiteral("x-run://xterm");
  for (const LineSpec& spec : {fileChanges, remoteHttp, customScheme}) {
    server_.requests.clear();
    serveFeed({spec});
    EXPECT_EQ(check(false), Updater::Outcome::refusedAddress) << spec.minorPath.toStdString();
    // The feed was read and nothing after it, so the refused address was not fetched from this
    // server.
    EXPECT_EQ(server_.requests, QStringList{QStringLiteral("/feed.plist")});
  }

  // A download page that is not https is never offered.
  for (const char* download : {"file:///usr/bin/xterm", "http://www.example.org/download"}) {
    LineSpec spec = line();
    // A refused download address makes the whole release line count as incomplete, the same result
    // as a missing price.
    spec.download = QString::fromLatin1(download);
    serveFeed({spec});
    EXPECT_EQ(check(false), Updater::Outcome::incompleteReleaseLine) << download;
  }
  EXPECT_EQ(alerts_->dialogCount(), 0);
  EXPECT_TRUE(desktop_->openedUrls.empty());
}

TEST_F(UpdateCheckTest, TheChangesDocumentIsBoundedAndLosesItsAttachments) {
  // A tiny PNG made in memory, so the test needs no picture file.
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // RTF holds picture data as hex digits, hence toHex().
  const QByteArray withPicture = "{\\rtf1\\ansi before{\\pict\\pngblip\\picw4\\pich4 " + png.toHex() + "}after}";
  // These two checks show that the general RTF reader keeps the picture, so its absence below is
  // the work of changesDocument().
  ASSERT_TRUE(attributedStringFromRtf(withPicture).has_value());
  ASSERT_TRUE(attributedStringFromRtf(withPicture)->containsAttachments());
  const auto changes = Updater::changesDocument(withPicture);
  ASSERT_TRUE(changes.has_value());
  EXPECT_FALSE(changes->containsAttachments());
  // The two texts meet directly: no placeholder character stays where the picture was.
  EXPECT_EQ(changes->string(), QStringLiteral("beforeafter"));

  // The same document once more, through the whole path from the server to the dialog's text view.
  server_.set("/minor.rtf", withPicture);
  serveFeed({line()});
  answerDialog(UpdateInfoDialog::cancelCode);
  EXPECT_EQ(check(false), Updater::Outcome::dialogAnswered);
  EXPECT_EQ(shown_->changes, QStringLiteral("beforeafter"));

  // Over 1 MB: cut off, silent even when manual.
  server_.set("/minor.rtf", "{\\rtf1\\ansi " + QByteArray(Updater::kMaximumChangesSize, 'a') + "}");
  // The body is valid RTF, 13 bytes over the limit because of the markup around the letters, so it
  // is the size that ends the check and not the format.
  EXPECT_EQ(check(true), Updater::Outcome::changesTooLarge);
  EXPECT_TRUE(alerts_->shownAlerts().empty());
  EXPECT_FALSE(Updater::changesDocument(QByteArray(Updater::kMaximumChangesSize + 1, 'a')).has_value());
}

// Answers that never end are cut off while they arrive, as soon as they pass the limit: the feed
// at 1 MB, the changes document at 1 MB. Silent even when manual.
TEST_F(UpdateCheckTest, AnAnswerWithoutEndIsCutOffAtTheLimitWhileItArrives) {
  struct Case {
    const char* name;
    bool endlessFeed;
    Updater::Outcome outcome;
  };
  for (const Case& c : {Case{"feed", true, Updater::Outcome::feedTooLarge},
                        Case{"changes document", false, Updater::Outcome::changesTooLarge}}) {
    SCOPED_TRACE(c.name);
    StreamingHttpServer endless(true);
    LineSpec spec = line();
    // Only one of the two documents is endless in each case. For the changes document the feed
    // comes complete from the ordinary server.
    if (!c.endlessFeed) spec.changesBase = endless.url(QString());
    serveFeed({spec});
    UpdaterSettings settings;
    settings.feedAddress = c.endlessFeed ? endless.url(QStringLiteral("/feed.plist")) : server_.url(QStringLiteral("/feed.plist"));
    settings.runningVersion = QStringLiteral("2.4");
    settings.defaults = defaults_.get();
    updater_ = std::make_unique<Updater>(settings);
    EXPECT_EQ(check(true), c.outcome);
    // The server learns of the hang-up through the event loop, possibly after the check has
    // finished, so it is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return endless.hungUp; }, 60'000));
    // What was sent past the limit is at most what the sockets held on the way.
    EXPECT_LT(endless.sent, 16 * 1024 * 1024);
  }
  EXPECT_TRUE(alerts_->shownAlerts().empty());
}

// A transfer is abandoned once it brought fewer than 1 KB in 30 s (one that hangs after its
// headers, one that trickles a byte every 5 s), and in any case 60 s after it started (one that
// brings 2 KB every 20 s for ever keeps the stall timer quiet); one that brings 2 KB every 20 s
// and ends within the minute is read to its end.
TEST_F(UpdateCheckTest, ATransferThatStopsOrTricklesIsAbandonedAtItsStallTimeOrDeadline) {
  // Time on this queue moves only through advance(), so a minute of timeouts passes at once. The
  // sockets still work in real time, hence the waits on real events between the steps.
  auto queue = std::make_shared<ManualMainQueue>();
  const std::shared_ptr<MainQueue> previous = MainQueue::setInstance(queue);
  // Puts the previous queue back on every way out, including the early return of a failed ASSERT.
  struct Restore {
    std::shared_ptr<MainQueue> previous;
    ~Restore() { MainQueue::setInstance(previous); }
  } restore{previous};
  LineSpec upToDate = line();
  upToDate.current = QStringLiteral("2.4");
  // At least one step of progress: the feed and whitespace after its end.
  const QByteArray feed = feedXml({upToDate}) + QByteArray(Updater::kProgressBytes, ' ');

  struct Case {
    const char* name;
    QByteArray piece;  // sent at each step; empty: nothing after the headers
    qint64 stepMs;
    qint64 endsAfterMs;  // the server ends the transfer then; 0: never
    Updater::Outcome outcome;
    qint64 cutAtMs;      // when a failed one is abandoned
  };
  // The trickle brings about 6 bytes in 30 s, far below 1 KB, so it ends at the stall time. 2 KB
  // every 20 s restarts the 30 s timer each time, so only the deadline at 60 s stops it. The last
  // row ends at 40 s, before either limit.
  const Case cases[] = {
      {"hangs after its headers", {}, 5'000, 0, Updater::Outcome::failed, Updater::kStallMs},
      {"trickles a byte every 5 s", " ", 5'000, 0, Updater::Outcome::failed, Updater::kStallMs},
      {"brings 2 KB every 20 s for ever", QByteArray(2048, ' '), 20'000, 0, Updater::Outcome::failed,
       Updater::kDeadlineMs},
      {"brings 2 KB every 20 s and ends after 40 s", QByteArray(2048, ' '), 20'000, 40'000,
       Updater::Outcome::upToDate, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingHttpServer slow(false);
    UpdaterSettings settings;
    settings.feedAddress = slow.url(QStringLiteral("/feed.plist"));
    settings.runningVersion = QStringLiteral("2.4");
    settings.defaults = defaults_.get();
    updater_ = std::make_unique<Updater>(settings);
    QSignalSpy finished(updater_.get(), &Updater::checkFinished);
    updater_->checkForUpdates(false);
    // send() drops its bytes until the request has arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return slow.client != nullptr; }, 60'000));
    // The feed itself first (progress: wait until the transfer took it, its stall timer starts
    // again), then the pieces (whitespace after its end).
    if (!c.piece.isEmpty()) {
      // The count is taken before sending, because a restarted stall timer shows as one more
      // pending entry.
      const int timers = queue->pendingCount();
      slow.send(feed);
      // Without this wait the clock could move on before the transfer has read the bytes, and the
      // stall time would be measured from too early a point.
      ASSERT_TRUE(QTest::qWaitFor([&] { return queue->pendingCount() > timers; }, 60'000));
    }
    qint64 elapsed = 0;
    // The 90 s bound lies beyond the deadline, so a transfer that is never abandoned fails the
    // checks below instead of looping for ever.
    while (finished.isEmpty() && elapsed < 90'000) {
      // Checked before sending: with 20 s steps, pieces go out at 0 and 20 s and the loop leaves
      // at 40 s.
      if (c.endsAfterMs > 0 && elapsed >= c.endsAfterMs) break;
      if (!c.piece.isEmpty()) {
        const int timers = queue->pendingCount();
        slow.send(c.piece);
        // A piece of 1 KB or more is progress: wait until the transfer took it (its stall
        // timer starts again).
        if (c.piece.size() >= Updater::kProgressBytes) {
          ASSERT_TRUE(QTest::qWaitFor([&] { return queue->pendingCount() > timers; }, 60'000));
        }
      }
      queue->advance(c.stepMs);
      elapsed += c.stepMs;
      // Small pieces are not waited for above, so this gives the sockets a chance to deliver them.
      QCoreApplication::processEvents();
    }
    if (c.outcome == Updater::Outcome::failed) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 60'000));
      // Time moves in whole steps, so the end may be noticed up to one step late: 30 to 35 s for a
      // stall with 5 s steps, 60 to 80 s for the deadline with 20 s steps.
      EXPECT_GE(elapsed, c.cutAtMs);
      EXPECT_LE(elapsed, c.cutAtMs + c.stepMs);
      EXPECT_TRUE(QTest::qWaitFor([&] { return slow.hungUp; }, 60'000));
    } else {
      EXPECT_TRUE(finished.isEmpty()) << "abandoned after " << elapsed << " ms";
      // Closing the connection completes the body. The feed is then read, whitespace included, and
      // offers 2.4, the running version.
      slow.end();
      ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 60'000));
    }
    EXPECT_EQ(finished.front().front().value<Updater::Outcome>(), c.outcome);
  }
}

// Starts checks through scheduleUpdateCheck() as a launch does, with a clock that moves only when
// a test advances it.
class LaunchPolicyTest : public UpdateCheckTest {
 protected:
  void launch() { scheduleUpdateCheck(*defaults_, clock_, *updater_); }
  // In the same unit as the stored last-checked time, so the two can be compared directly.
  double now() const { return secondsSinceReferenceDate(clock_.now()); }

  ManualClock clock_{QDateTime(QDate(2026, 12, 14), QTime(9, 0), QTimeZone::utc())};
};

TEST_F(LaunchPolicyTest, ThePermissionAnswers) {
  LineSpec upToDate = line();
  upToDate.current = QStringLiteral("2.4");
  serveFeed({upToDate});
  struct Case {
    int response;
    bool checks;
    qint64 frequency;
  };
  // Later starts no check but keeps the 7 days, so checks go on after that time. Never Check
  // stores 0, which turns the automatic check off.
  const Case cases[] = {
      {kAlertFirstButtonReturn, true, 7},   // Check Now
      {kAlertSecondButtonReturn, false, 0},  // Never Check
      {kAlertThirdButtonReturn, false, 7},  // Later
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // Makes each row a first launch again, so the question is asked anew.
    defaults_->revertToInitialValues();
    server_.requests.clear();
    alerts_->answerAlert(c.response, false, QStringLiteral("Do you want to check for an updated version?"));
    QSignalSpy finished(updater_.get(), &Updater::checkFinished);
    launch();
    const Alert& alert = alerts_->shownAlerts().back();
    EXPECT_EQ(alert.informative, QStringLiteral("To ensure that you are using the latest version, this software can "
                                                "automatically check for updates.\r\rNo personal information will be "
                                                "transmitted."));
    EXPECT_EQ(alert.effectiveButtons(), (QStringList{"Check Now", "Never Check", "Later"}));
    if (c.checks) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 10000));
      EXPECT_EQ(server_.requests, QStringList{QStringLiteral("/feed.plist")});
    } else {
      EXPECT_TRUE(server_.requests.isEmpty());
    }
    EXPECT_TRUE(defaults_->boolValue(UserDefaultsKeys::UpdaterAskedForPermission));
    // All three answers record the time, also those that check nothing. Exact equality of the
    // doubles holds because the clock stands still.
    EXPECT_EQ(defaults_->doubleValue(UserDefaultsKeys::UpdaterLastChecked), now());
    EXPECT_EQ(defaults_->integer(UserDefaultsKeys::UpdaterFrequency), c.frequency);
  }
}

TEST_F(LaunchPolicyTest, ChecksOnlyAfterMoreThanTheFrequency) {
  LineSpec upToDate = line();
  upToDate.current = QStringLiteral("2.4");
  serveFeed({upToDate});
  // With permission already asked, the launch goes straight to comparing times.
  defaults_->set(UserDefaultsKeys::UpdaterAskedForPermission, true);
  // The last check lies 604800 seconds back, exactly the frequency of 7 days.
  const double last = now() - 7 * 86400.0;
  defaults_->set(UserDefaultsKeys::UpdaterLastChecked, last);

  launch();  // exactly 7 days: no check
  EXPECT_EQ(defaults_->doubleValue(UserDefaultsKeys::UpdaterLastChecked), last);
  EXPECT_TRUE(server_.requests.isEmpty());

  clock_.advance(1000);  // 7 days + 1 s
  QSignalSpy finished(updater_.get(), &Updater::checkFinished);
  launch();
  // Read before the answer is waited for: the time is recorded when the check starts, whatever its
  // result.
  EXPECT_EQ(defaults_->doubleValue(UserDefaultsKeys::UpdaterLastChecked), now());
  EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 10000));
  EXPECT_EQ(server_.requests, QStringList{QStringLiteral("/feed.plist")});
  EXPECT_TRUE(alerts_->shownAlerts().empty());  // automatic: up to date says nothing

  // A manual check never moves the last-checked time; frequency 0 stops the automatic one.
  const double stored = now();
  // 30 days are 2,592,000,000 ms, more than a 32-bit int holds, so the product is computed as long
  // long.
  clock_.advance(30LL * 86400 * 1000);
  alerts_->answerAlert(kAlertFirstButtonReturn);
  EXPECT_EQ(check(true), Updater::Outcome::upToDate);
  EXPECT_EQ(defaults_->doubleValue(UserDefaultsKeys::UpdaterLastChecked), stored);
  // The last automatic check is 30 days back by now, so only the 0 can keep the launch from
  // checking.
  defaults_->set(UserDefaultsKeys::UpdaterFrequency, 0);
  server_.requests.clear();
  launch();
  EXPECT_TRUE(server_.requests.isEmpty());
  EXPECT_EQ(defaults_->doubleValue(UserDefaultsKeys::UpdaterLastChecked), stored);
}

TEST_F(LaunchPolicyTest, WithoutAFeedNothingIsAskedOrChecked) {
  // The feed address is left unset here, and the build may still supply one, in which case the
  // test is skipped below.
  UpdaterSettings settings;
  settings.defaults = defaults_.get();
  settings.runningVersion = QStringLiteral("2.4");
  Updater noFeed(settings);
  if (!updateFeedAddress().isEmpty()) GTEST_SKIP() << "this build has a feed address";
  scheduleUpdateCheck(*defaults_, clock_, noFeed);
  EXPECT_TRUE(alerts_->shownAlerts().empty());
  // The question does not count as asked when there was no feed to check.
  EXPECT_FALSE(defaults_->boolValue(UserDefaultsKeys::UpdaterAskedForPermission));

  // The menu command says the check failed.
  alerts_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("An error occurred checking for updates."));
  // Set up before the call, since a check without an address may finish at once.
  QSignalSpy finished(&noFeed, &Updater::checkFinished);
  noFeed.checkForUpdates(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 10000));
  EXPECT_EQ(alerts_->shownAlerts().size(), 1u);
}

}  // namespace
}  // namespace brimwald
