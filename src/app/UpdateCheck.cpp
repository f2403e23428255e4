/*
 * Runs an update check as a chain of asynchronous steps, and decides at launch whether to start
 * one. checkForUpdates downloads the feed, handleFeedResponse turns it into a Decision and either
 * ends the check or starts a second download for the changes document, whose handler queues the
 * dialog. The ways out lead through finish, which chooses between an alert and silence and emits
 * checkFinished. The Updater holds no state of a running check: the manual flag, the major flag
 * and the release line travel in the callbacks. One check influences a later one through the user
 * defaults, where showUpdateDialog stores an ignored version and evaluateVersionFeed looks it up.
 */
#include "app/UpdateCheck.h"

#include "app/DesktopServices.h"
#include "app/UpdateDialog.h"
#include "app/UserDefaultsKeys.h"
#include "foundation/Clock.h"
#include "foundation/PropertyList.h"
#include "foundation/ReferenceDate.h"
#include "kit/KitTimer.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"
#include "richtext/AttributedString.h"
#include "richtext/Rtf.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace brimwald {

namespace {

// The key has to be Latin-1, while the English text and the comment may hold any UTF-8.
QString updaterText(const char* key, const char* english, const char* comment) {
  return L(QStringLiteral("Updater"), QString::fromLatin1(key), QString::fromUtf8(english), QString::fromUtf8(comment));
}

QString okTitle() { return L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK")); }

// Fills "%@" (the format's one placeholder) with the argument.
QString formatWith(const QString& format, const QString& argument) {
  // Works on a copy and replaces by position, so an argument that itself contains "%@" is not
  // expanded again. A translation without the placeholder comes back unchanged. Example: "%@ is
  // up-to-date." with "Brimwald" gives "Brimwald is up-to-date."
  QString text = format;
  const qsizetype at = text.indexOf(QStringLiteral("%@"));
  if (at >= 0) text.replace(at, 2, argument);
  return text;
}

// A key of another type counts as missing. The exact type test is needed because
// QVariant::toString would convert: a number 2 in the feed would otherwise pass as the text "2".
std::optional<QString> stringValue(const QVariantMap& line, const char* key) {
  const auto it = line.constFind(QString::fromLatin1(key));
  if (it == line.constEnd() || it->typeId() != QMetaType::QString) return std::nullopt;
  return it->toString();
}

// As with stringValue, the type must match exactly, so a date written as a string in the feed is
// not parsed but counts as missing.
std::optional<QDateTime> dateValue(const QVariantMap& line, const char* key) {
  const auto it = line.constFind(QString::fromLatin1(key));
  if (it == line.constEnd() || it->typeId() != QMetaType::QDateTime) return std::nullopt;
  return it->toDateTime();
}

// Strict parsing keeps QUrl from repairing a malformed address. evaluateVersionFeed builds the URL
// it downloads with the same mode, so the address tested is the address used.
bool allowedAddress(const QString& address) { return isAllowedWebAddress(QUrl(address, QUrl::StrictMode)); }

}  // namespace

// Created on the first call. As the object is on the heap and only the pointer is static, no
// destructor runs at program exit, when the application object may already be gone.
Updater& Updater::shared() {
  static Updater* updater = new Updater();
  return *updater;
}

// The network manager is a child of this object, so QObject's destructor deletes it and network_
// needs no cleanup of its own.
Updater::Updater(UpdaterSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), network_(new QNetworkAccessManager(this)) {
  // Redirects are followed only to addresses the check would accept itself.
  network_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

Updater::~Updater() = default;

// This getter and the next three resolve their fallback on each call, not in the constructor, so a
// setting left empty follows the current default.
QString Updater::feedAddress() const {
  return settings_.feedAddress.isEmpty() ? updateFeedAddress() : settings_.feedAddress;
}
QString Updater::productName() const {
  return settings_.productName.isEmpty() ? QString::fromLatin1(kProductName) : settings_.productName;
}
QString Updater::runningVersion() const {
  return settings_.runningVersion.isEmpty() ? applicationShortVersion() : settings_.runningVersion;
}
// The pointer in the settings is not owned: the user defaults passed in must outlive the Updater.
UserDefaults& Updater::defaults() const { return settings_.defaults ? *settings_.defaults : UserDefaults::standard(); }

// The reply's signals and two timers share one State. Data is taken as it arrives; passing the
// limit or running out of time sets cut and aborts the reply. Success, error and abort all arrive
// at the finished handler, which is the one place that calls done.
void Updater::download(const QUrl& url, qint64 limit, std::function<void(Download)> done) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  QNetworkReply* reply = network_->get(request);
  // Qt reads no further ahead of what was taken than this.
  reply->setReadBufferSize(64 * 1024);
  // Under the user-verified policy the reply waits for redirectAllowed before it follows a
  // redirect. Refusing one aborts without setting cut, so the download ends as failed.
  connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
    if (isAllowedWebAddress(target)) emit reply->redirectAllowed();
    else reply->abort();
  });
  // Shared by the callbacks of one transfer. Once cut is set, it decides the result, and later
  // data or timers leave the state alone.
  struct State {
    QByteArray body;
    qint64 progressMark = 0;      // the size at the last progress
    KitTimer stall;
    KitTimer deadline;
    std::optional<Download::Status> cut;  // why the transfer was cut off
  };
  // The take and finished callbacks own the state and live as long as their connections to the
  // reply. The timers are stored inside the state, so their callbacks hold it weakly; a strong
  // pointer there would form a cycle and the state would never be freed.
  auto state = std::make_shared<State>();
  // However steadily it trickles, the whole transfer ends at its deadline.
  state->deadline = KitTimer::singleShot(kDeadlineMs, reply, [reply, weak = std::weak_ptr<State>(state)] {
    const std::shared_ptr<State> state = weak.lock();
    if (!state || state->cut) return;
    // The reason must be set before abort, because abort emits finished and the handler there
    // reads cut.
    state->cut = Download::Status::stalled;
    reply->abort();
  });
  // Each kProgressBytes that arrive give the transfer another kStallMs.
  auto armStall = [reply, weak = std::weak_ptr<State>(state)] {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    // The timer runs only while the reply exists; it holds the state weakly (the state holds it).
    state->stall = KitTimer::singleShot(kStallMs, reply, [reply, weak] {
      const std::shared_ptr<State> state = weak.lock();
      if (!state || state->cut) return;
      state->cut = Download::Status::stalled;
      reply->abort();
    });
  };
  // Armed before any data arrives, so a server that accepts the request but sends nothing also
  // runs into the stall limit.
  armStall();
  auto take = [reply, state, limit, armStall] {
    if (state->cut) return;
    // Asks for one byte more than the limit allows, which is how an oversized body is noticed
    // without reading it all. With a limit of 1048576 and 1048000 bytes held, at most 577 are
    // read; if all 577 come, the size is 1048577 and the transfer is cut. A body of exactly the
    // limit passes.
    state->body += reply->read(limit + 1 - state->body.size());
    if (state->body.size() > limit) {
      state->cut = Download::Status::tooLarge;
      reply->abort();
      return;
    }
    // Progress is counted from the last mark, not per signal. With a step of 1024, chunks of 700
    // and 700 bytes re-arm the timer at 1400, and the next re-arming needs a size of at least
    // 2424.
    if (state->body.size() - state->progressMark >= kProgressBytes) {
      state->progressMark = state->body.size();
      armStall();
    }
  };
  connect(reply, &QNetworkReply::readyRead, reply, take);
  // The Updater is the context of this connection, so done, which usually captures it, does not
  // run after it has been destroyed.
  connect(reply, &QNetworkReply::finished, this, [reply, state, take, done = std::move(done)] {
    reply->deleteLater();
    // Takes what is still in the reply's buffer when it finishes. This last read can itself pass
    // the limit and set cut, so cut is examined again below.
    if (!state->cut && reply->error() == QNetworkReply::NoError) take();
    state->stall.cancel();
    state->deadline.cancel();
    Download result;
    // cut is tested before the reply's error because abort leaves an error too; in the other order
    // an oversized body would be reported as failed.
    if (state->cut) result.status = *state->cut;
    else if (reply->error() != QNetworkReply::NoError) result.status = Download::Status::failed;
    else {
      result.status = Download::Status::complete;
      result.body = std::move(state->body);
    }
    done(std::move(result));
  });
}

void Updater::checkForUpdates(bool manual) {
  const QUrl feed(feedAddress(), QUrl::StrictMode);
  // The refusal is queued, so checkFinished is not emitted before checkForUpdates has returned,
  // just as with a real download.
  if (!isAllowedWebAddress(feed)) {
    // No feed in this build, or one the check refuses: the menu command says it failed.
    QMetaObject::invokeMethod(this, [this, manual] { finish(Outcome::refusedAddress, manual); }, Qt::QueuedConnection);
    return;
  }
  download(feed, kMaximumFeedSize, [this, manual](const Download& result) { handleFeedResponse(result, manual); });
}

// A stalled transfer and a network error both end as failed; only an oversized feed has an outcome
// of its own.
void Updater::handleFeedResponse(const Download& feed, bool manual) {
  if (feed.status == Download::Status::tooLarge) {
    finish(Outcome::feedTooLarge, manual);
    return;
  }
  if (feed.status != Download::Status::complete) {
    finish(Outcome::failed, manual);
    return;
  }
  const Decision decision = decideOnFeedData(feed.body, *this);
  if (decision.stop) {
    finish(*decision.stop, manual);
    return;
  }
  // Copied out of the local decision, because the callback runs long after this method has
  // returned.
  const bool major = decision.major;
  const QVariantMap line = decision.line;
  download(decision.changesUrl, kMaximumChangesSize, [this, manual, major, line](const Download& result) {
    handleChangesResponse(result, manual, major, line);
  });
}

// Parsing needs no instance; the updater is passed for its product name, running version and user
// defaults, which evaluateVersionFeed reads.
Updater::Decision Updater::decideOnFeedData(const QByteArray& data, const Updater& updater) {
  Decision decision;
  const auto root = PropertyList::read(data);
  if (!root || root->typeId() != QMetaType::QVariantMap) {
    decision.stop = Outcome::malformedFeed;
    return decision;
  }
  return updater.evaluateVersionFeed(root->toMap());
}

std::optional<QVariantMap> Updater::chooseReleaseLine(const QVariantMap& entry) {
  QString best = QStringLiteral("0");
  std::optional<QVariantMap> line;
  // QVariantMap iterates in ascending key order, so the last key not below "0" wins. With "1",
  // "10" and "9" the result is the entry under "9". If the winning key holds something other than
  // a dictionary, the line found earlier is dropped and nothing is returned.
  for (auto it = entry.constBegin(); it != entry.constEnd(); ++it) {
    if (it.key().compare(best) < 0) continue;
    best = it.key();
    if (it->typeId() == QMetaType::QVariantMap) line = it->toMap();
    else line.reset();
  }
  return line;
}

// The tests run in a fixed order and the first that fails sets stop. major and line may already be
// filled in a decision that stops later, so callers must look at stop first.
Updater::Decision Updater::evaluateVersionFeed(const QVariantMap& root) const {
  Decision decision;
  const auto entry = root.constFind(productName());
  if (entry == root.constEnd() || entry->typeId() != QMetaType::QVariantMap) {
    decision.stop = Outcome::noEntry;
    return decision;
  }
  const auto line = chooseReleaseLine(entry->toMap());
  if (!line) {
    decision.stop = Outcome::noReleaseLine;
    return decision;
  }
  const auto current = stringValue(*line, "CurrentVersion");
  if (!current) {
    decision.stop = Outcome::noCurrentVersion;
    return decision;
  }
  const QString version = runningVersion();
  // Versions are compared as whole strings, not by order: "2.1" and "2.1.0" count as different.
  if (*current == version) {
    decision.stop = Outcome::upToDate;
    return decision;
  }
  const auto minorUrl = stringValue(*line, "MinorChangesURL");
  const auto majorUrl = stringValue(*line, "MajorChangesURL");
  // Both addresses are required, although only the one matching the kind of update is used.
  if (!minorUrl || !majorUrl) {
    decision.stop = Outcome::noChangesAddress;
    return decision;
  }
  decision.major = !isSameMajorVersion(version, *current);
  decision.line = *line;
  const QString changes = decision.major ? *majorUrl : *minorUrl;
  // Major and minor updates have separate keys, each holding a single version. Skipping 2.2 hides
  // just 2.2; when the feed moves on to 2.3, the update is offered again. This test precedes the
  // address test, so a skipped version ends as ignored whatever its address.
  const QString ignored = defaults()
                              .string(decision.major ? UserDefaultsKeys::UpdaterIgnoreMajorVersion
                                                     : UserDefaultsKeys::UpdaterIgnoreMinorVersion)
                              .value_or(QString());
  if (ignored == *current) {
    decision.stop = Outcome::ignored;
    return decision;
  }
  if (!allowedAddress(changes)) {
    decision.stop = Outcome::refusedAddress;
    return decision;
  }
  decision.changesUrl = QUrl(changes, QUrl::StrictMode);
  return decision;
}

void Updater::handleChangesResponse(const Download& download, bool manual, bool major, const QVariantMap& line) {
  if (download.status == Download::Status::tooLarge) {
    finish(Outcome::changesTooLarge, manual);
    return;
  }
  if (download.status != Download::Status::complete) {
    finish(Outcome::failed, manual);
    return;
  }
  // The text is converted before anything is queued, so a document that is not RTF ends the check
  // without a dialog.
  auto changes = changesDocument(download.body);
  if (!changes) {
    finish(Outcome::notRtf, manual);
    return;
  }
  // The dialog runs its own event loop: it starts once this handler has returned.
  QPointer<Updater> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, manual, major, line, text = std::move(*changes)] {
        if (!self) return;
        const bool shown = self->showUpdateDialog(major, line, text);
        self->finish(shown ? Outcome::dialogAnswered : Outcome::incompleteReleaseLine, manual);
      },
      Qt::QueuedConnection);
}

std::optional<AttributedString> Updater::changesDocument(const QByteArray& data) {
  // The download already keeps to this limit; the test serves callers that pass their own data.
  if (data.size() > kMaximumChangesSize) return std::nullopt;
  auto text = attributedStringFromRtf(data);
  if (!text) return std::nullopt;
  // Attachments of a downloaded document are never shown: drop their characters.
  const auto attachments = text->attachments();
  // Deletes from the back so that the remaining positions stay valid. With attachments at 3 and 8,
  // removing 8 first leaves 3 in place, while removing 3 first would move the other to 7.
  for (auto it = attachments.rbegin(); it != attachments.rend(); ++it) text->deleteCharacters({it->position, 1});
  return text;
}

// Compares the text before the first dot: "3.2" and "3.10" match, as do "3" and "3.1", but "3" and
// "03" do not.
bool Updater::isSameMajorVersion(const QString& a, const QString& b) {
  const QStringList first = a.split(QLatin1Char('.'));
  const QStringList second = b.split(QLatin1Char('.'));
  if (first.isEmpty() || second.isEmpty()) return false;
  return first.front() == second.front();
}

// "4.2.1" gives "4"; a version without a dot is returned whole.
QString Updater::majorVersionComponent(const QString& version) {
  const qsizetype dot = version.indexOf(QLatin1Char('.'));
  return dot < 0 ? version : version.left(dot);
}

// All six keys must be present even though a minor update uses neither the price nor the major
// date. The caller reports false as incompleteReleaseLine, also when the download address is
// refused.
bool Updater::showUpdateDialog(bool major, const QVariantMap& line, const AttributedString& changes) {
  const auto download = stringValue(line, "DownloadURL");
  const auto current = stringValue(line, "CurrentVersion");
  const auto price = stringValue(line, "MajorUpgradePrice");
  const auto requires_ = stringValue(line, "MinimumOSVersion");
  const auto majorDate = dateValue(line, "MajorReleaseDate");
  const auto minorDate = dateValue(line, "MinorReleaseDate");
  if (!download || !current || !price || !requires_ || !majorDate || !minorDate) return false;
  // A download address that is not https is never offered.
  if (!allowedAddress(*download)) return false;

  // The headline names the running version, while the version field of the dialog shows the new
  // one.
  const QString version = runningVersion();
  QString headline, releaseDate, cost;
  if (major) {
    headline = formatWith(
        updaterText("updater-window-major.title",
                    "MAJOR UPGRADE ALERT: An upgrade is now available. You are currently using version %@ of the software.",
                    "Inform the user a major upgrade is available for {App Name}."),
        version);
    releaseDate = mediumDateString(*majorDate);
    cost = *price;
  } else {
    headline = formatWith(
        updaterText("updater-window-minor.title",
                    "MINOR UPDATE ALERT: A maintenance update is now available. You are currently using version %@ of "
                    "the software.",
                    "Inform the user a minor update is available for {App Name}."),
        version);
    releaseDate = mediumDateString(*minorDate);
    cost = formatWith(updaterText("updater-window.cost", "FREE for licensed %@.x customers",
                                  "Inform the user the update is free for licensed {Version.x} customers."),
                      majorVersionComponent(*current));
  }

  UpdateInfoDialog dialog;
  dialog.specifyWithTitle(headline);
  dialog.specifyWithVersion(*current);
  dialog.specifyWithCost(cost);
  dialog.specifyWithReleaseDate(releaseDate);
  dialog.specifyWithRequires(*requires_);
  dialog.specifyWithChanges(changes);
  // Blocks in a nested event loop until one of the dialog's actions supplies a stop code.
  const int code = ModalRunner::current().run(dialog);
  dialog.close();
  // Stores the exact version under the key evaluateVersionFeed reads for this kind of update. Not
  // Now stores nothing, so the next check offers the same version again.
  if (code == UpdateInfoDialog::ignoreCode) {
    defaults().set(major ? UserDefaultsKeys::UpdaterIgnoreMajorVersion : UserDefaultsKeys::UpdaterIgnoreMinorVersion,
                   *current);
  } else if (code == UpdateInfoDialog::downloadCode) {
    openWebAddressOrShowIt(*download, L({}, QStringLiteral("Could Not Open the Download Page"),
                                         QStringLiteral("Could Not Open the Download Page")));
  }
  return true;
}

void Updater::showUpToDateAlert(const QString& productName) {
  Alert alert;
  alert.message = formatWith(updaterText("updater-up-to-date.question", "%@ is up-to-date.",
                                         "Inform the user the {App Name} is up-to-date."),
                             productName);
  alert.informative = updaterText(
      "updater-up-to-date.information",
      "You are using the latest version of the software. No further action is necessary at this time.",
      "Inform the user the software is up to date and no further action is necessary.");
  alert.buttons = {okTitle()};
  alert.style = AlertStyle::Informational;
  ModalRunner::current().runAlert(alert);
}

// Serves both a failed transfer and a refused address, which is why the text names no particular
// cause.
void Updater::showFailureAlert() {
  Alert alert;
  alert.message = updaterText("updater-failure-alert.question", "An error occurred checking for updates.",
                              "Inform the user an error occurred while checking for updates.");
  alert.informative = updaterText("updater-failure-alert.information",
                                  "The server may be temporarily unavailable. Please try again later.",
                                  "Explain that the server may be temporarily unavailable and try again later.");
  alert.buttons = {okTitle()};
  ModalRunner::current().runAlert(alert);
}

void Updater::finish(Outcome outcome, bool manual) {
  // Every other outcome, and every automatic check, emits checkFinished directly. When an alert is
  // due, the signal follows only after the user has closed it.
  const bool alertUpToDate = manual && outcome == Outcome::upToDate;
  const bool alertFailure = manual && (outcome == Outcome::failed || outcome == Outcome::refusedAddress);
  if (!alertUpToDate && !alertFailure) {
    emit checkFinished(outcome, manual);
    return;
  }
  // The alert runs its own event loop: it starts once the download's handler has returned.
  QPointer<Updater> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, outcome, manual, alertUpToDate] {
        if (!self) return;
        if (alertUpToDate) showUpToDateAlert(self->productName());
        else showFailureAlert();
        emit self->checkFinished(outcome, manual);
      },
      Qt::QueuedConnection);
}

void scheduleUpdateCheck(UserDefaults& defaults, const Clock& clock, Updater& updater) {
  // A build without a feed neither asks nor checks.
  if (updater.feedAddress().isEmpty()) return;
  // Read once before the question is shown, so the stored time is that of the launch, not of the
  // answer.
  const double now = secondsSinceReferenceDate(clock.now());
  if (defaults.boolValue(UserDefaultsKeys::UpdaterAskedForPermission)) {
    const qint64 days = defaults.integer(UserDefaultsKeys::UpdaterFrequency);
    if (days <= 0) return;
    const double last = defaults.doubleValue(UserDefaultsKeys::UpdaterLastChecked);
    // At a frequency of 7 the difference must exceed 604800 seconds; exactly 7 days is not enough.
    // The time is stored as soon as the check has started, whatever its result, so a failed check
    // also waits for the next interval.
    if (now - last > double(days) * 86400.0) {
      updater.checkForUpdates(false);
      defaults.set(UserDefaultsKeys::UpdaterLastChecked, now);
    }
    return;
  }
  Alert alert;
  alert.message = QStringLiteral("Do you want to check for an updated version?");
  alert.informative = QStringLiteral(
      "To ensure that you are using the latest version, this software can automatically check for updates.\r\r"
      "No personal information will be transmitted.");
  alert.buttons = {QStringLiteral("Check Now"), QStringLiteral("Never Check"), QStringLiteral("Later")};
  alert.style = AlertStyle::Informational;
  const int response = ModalRunner::current().runAlert(alert);
  // A frequency of 0 is what stops later launches at the days test above. Later starts no check
  // and leaves the frequency alone.
  if (response == kAlertSecondButtonReturn) defaults.set(UserDefaultsKeys::UpdaterFrequency, 0);
  else if (response == kAlertFirstButtonReturn) updater.checkForUpdates(false);
  // Stored after every answer, so the question is not asked again and the interval counts from
  // this launch.
  defaults.set(UserDefaultsKeys::UpdaterLastChecked, now);
  defaults.set(UserDefaultsKeys::UpdaterAskedForPermission, true);
}

}  // namespace brimwald
