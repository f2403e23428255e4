#pragma once
// The update check: the launch policy (scheduleUpdateCheck) and the Updater.
//
// The maker publishes a version feed, an XML property list (foundation/PropertyList.h):
//
//   root (dict)           one entry per product; only the entry named kProductName is read
//   product entry (dict)  one release line per key; the greatest key in string order, starting
//                         from "0" and taking every key not less than the best so far, wins
//                         (so "9" beats "10")
//   release line (dict)   "CurrentVersion", "MinorChangesURL", "MajorChangesURL", "DownloadURL",
//                         "MajorUpgradePrice", "MinimumOSVersion" (strings),
//                         "MajorReleaseDate", "MinorReleaseDate" (dates)
//
// A check: feed -> decision -> changes document (RTF) -> update dialog (UpdateDialog.h).
// Only a manual check (Help > Check for Updates) tells that the application is up to date or
// that the check failed (network or server error); an automatic one stays silent unless it
// has an update to offer. A malformed feed, a missing entry, line or key, a changes document
// that is not RTF and a version the user chose to ignore end the check silently, manual or not.
//
// Everything from outside is untrusted: the feed and the addresses in it must be https (tests
// may allow http://127.0.0.1, DesktopServices.h), redirects are followed only to such
// addresses, the changes document's attachments are dropped before it is shown. Nothing is
// cached: every check asks the server again.
//
// Both downloads are bounded while they arrive: the feed at kMaximumFeedSize bytes, the changes
// document at kMaximumChangesSize (the transfer is cut off the moment it passes, never read to
// its end), and a transfer that brings fewer than kProgressBytes in kStallMs (one that hangs, or
// trickles) is abandoned as a failure, as is one still running kDeadlineMs after it started
// (one that trickles just fast enough to keep the stall timer quiet). Both timers run on the
// main queue, so tests drive them with a ManualMainQueue.
//
// User defaults: "UpdaterAskedForPermission", "UpdaterFrequency" (days; 0 or less: never),
// "UpdaterLastChecked" (seconds since 2001-01-01 UTC; written only by the launch policy),
// "UpdaterIgnoreMinorVersion", "UpdaterIgnoreMajorVersion".
//
// Main thread only: the downloads run asynchronously on the main thread's event loop, alerts
// and the dialog are queued to run after the download's handler has returned.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace brimwald {

class AttributedString;
class Clock;
class UserDefaults;

struct UpdaterSettings {
  QString feedAddress;                 // empty: the build's feed (none: no checks)
  QString productName;                 // empty: kProductName
  QString runningVersion;              // empty: the application's version
  UserDefaults* defaults = nullptr;    // null: UserDefaults::standard()
};

class Updater : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kProductName = "Brimwald";
  static constexpr qint64 kMaximumFeedSize = 1024 * 1024;
  static constexpr qint64 kMaximumChangesSize = 1024 * 1024;
  static constexpr qint64 kStallMs = 30'000;
  static constexpr qint64 kProgressBytes = 1024;
  static constexpr qint64 kDeadlineMs = 60'000;

  // How a check ended.
  enum class Outcome {
    failed,                 // network or server error, a stalled or overlong transfer (alert when manual)
    refusedAddress,         // the feed or changes address is not https (alert when manual)
    feedTooLarge,           // the feed passed kMaximumFeedSize
    malformedFeed,          // not a property list with a dictionary at its root
    noEntry,                // no dictionary under the product's name
    noReleaseLine,          // no release line chosen
    noCurrentVersion,
    upToDate,               // alert when manual
    noChangesAddress,
    ignored,                // the user ignored this version
    changesTooLarge,
    notRtf,
    incompleteReleaseLine,  // a key the dialog needs is missing or of another type
    dialogAnswered,
  };
  Q_ENUM(Outcome)

  // What the feed decides: an update to offer, or why the check ends.
  struct Decision {
    std::optional<Outcome> stop;
    bool major = false;
    QVariantMap line;
    QUrl changesUrl;
  };

  // The application's updater (the build's feed, standard user defaults). Never destroyed.
  static Updater& shared();

  explicit Updater(UpdaterSettings settings = {}, QObject* parent = nullptr);
  ~Updater() override;

  QString feedAddress() const;
  QString productName() const;
  QString runningVersion() const;
  UserDefaults& defaults() const;

  // Starts one check and returns at once; checkFinished tells how it ended.
  void checkForUpdates(bool manual);

  // The steps, public for tests and benchmarks.
  Decision evaluateVersionFeed(const QVariantMap& root) const;
  static Decision decideOnFeedData(const QByteArray& data, const Updater& updater);
  static std::optional<QVariantMap> chooseReleaseLine(const QVariantMap& entry);
  static bool isSameMajorVersion(const QString& a, const QString& b);
  static QString majorVersionComponent(const QString& version);
  // The changes document as shown: RTF read with its attachments dropped; nothing when it is
  // too large or not RTF.
  static std::optional<AttributedString> changesDocument(const QByteArray& data);

  // Fills and runs the update dialog and acts on its answer (download, nothing, ignore).
  // False, and nothing shown, when the line lacks a key the dialog needs.
  bool showUpdateDialog(bool major, const QVariantMap& line, const AttributedString& changes);

  static void showUpToDateAlert(const QString& productName);
  static void showFailureAlert();

 signals:
  void checkFinished(brimwald::Updater::Outcome outcome, bool manual);

 private:
  // How a bounded download ended.
  struct Download {
    enum class Status { complete, failed, tooLarge, stalled };
    Status status = Status::failed;
    QByteArray body;
  };
  // Downloads url, keeping at most `limit` bytes (see above); done runs once, on the main
  // thread.
  void download(const QUrl& url, qint64 limit, std::function<void(Download)> done);
  void handleFeedResponse(const Download& feed, bool manual);
  void handleChangesResponse(const Download& changes, bool manual, bool major, const QVariantMap& line);
  void finish(Outcome outcome, bool manual);

  UpdaterSettings settings_;
  QNetworkAccessManager* network_;
};

// The launch policy: asks for permission once, then checks automatically at most once per
// "UpdaterFrequency" days. Nothing at all without a feed address.
void scheduleUpdateCheck(UserDefaults& defaults, const Clock& clock, Updater& updater);

}  // namespace brimwald
