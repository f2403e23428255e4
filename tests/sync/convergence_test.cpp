// Two and three installations of one account converge: each has its own store, engine and
// view of one shared backend; a seeded random sequence of the user's operations is
// interleaved with syncs (one at a time, two at once, edits during a sync) and with faults
// (lost networks before and after the server committed, cut fetches, limits, retry delays,
// expired tokens, an account change and a switch to another user and back). Once the faults
// stop, every installation makes a last edit, and after two quiet rounds of syncing the
// canonical dumps of all installations must be equal, every note that was never removed by
// emptying a Trash must be there, and every last edit must be there.
//
// Every seed also goes, at fixed steps, through an edit after a push whose answer was lost
// and through a process that ends right after the server committed its push and is started
// again; in both the edit made afterwards must win over the installation's own earlier upload.
//
// Every seed is a test of its own. To repeat one:
//   BRIMWALD_CONVERGENCE_SEED=<seed> BRIMWALD_CONVERGENCE_INSTALLATIONS=<2|3> sync_tests
//       --gtest_filter='Seeds/Convergence.*installations2_seed1592590336'
// (any one test of the suite; BRIMWALD_CONVERGENCE_LOG=1 adds every sync log line).
// What a seed meets depends on how the engines' threads interleave with the test's: to run
// every seed many times as a loaded machine would, `scripts/test --stress-convergence [N]`.
// An interleaving found that way becomes a case of its own at the end of this file.
#include <QProcess>
#include <random>
#include <thread>

#include "sync/ConvergenceSupport.h"
#include "sync/PushTestSupport.h"
#include "support/Seams.h"

using namespace brimwald;
using namespace brimwald::test;
using namespace std::chrono_literals;

namespace {

struct Scenario {
  quint32 seed;
  int installations;
};

class Convergence : public EngineFixture, public ::testing::WithParamInterface<Scenario> {
 protected:
  struct Member {
    QString name;
    Installation* installation = nullptr;
    std::unique_ptr<NoteManager> store;  // the user interface's store
    std::unique_ptr<UserOperations> operations;
    bool joined = false;  // has synced at least once
  };

  Scenario scenario() const {
    Scenario s = GetParam();
    if (const QByteArray seed = qgetenv("BRIMWALD_CONVERGENCE_SEED"); !seed.isEmpty()) s.seed = seed.toUInt();
    if (const QByteArray count = qgetenv("BRIMWALD_CONVERGENCE_INSTALLATIONS"); !count.isEmpty()) s.installations = count.toInt();
    return s;
  }

  static InstallationOptions memberOptions() {
    InstallationOptions options;
    options.operationTimeout = 30s;
    return options;
  }

  Member& addMember() {
    Installation& in = makeInstallation(memberOptions());
    auto member = std::make_unique<Member>();
    member->name = QString(QLatin1Char(char('A' + members_.size())));
    member->installation = &in;
    member->store = std::make_unique<NoteManager>(in.root);
    EXPECT_TRUE(member->store->connectToDatabase(in.databasePassword));
    member->operations = std::make_unique<UserOperations>(*member->store, random_, log_, member->name);
    members_.push_back(std::move(member));
    return *members_.back();
  }

  bool chance(int percent) { return int(random_() % 100) < percent; }
  Member& anyMember() {
    std::vector<Member*> joined;
    for (auto& m : members_)
      if (m->joined) joined.push_back(m.get());
    return *joined[random_() % joined.size()];
  }
  // A step of the test, also marked in every installation's sync log.
  void note(const QString& line) {
    log_.applied << line;
    for (auto& m : members_) m->installation->log.sink()(QStringLiteral("=== ") + line);
  }
  // One of the user's operations on the installation (a random one when none is given).
  void operate(Member& m, const std::function<QString(UserOperations&)>& operation = {}) {
    const QString done = operation ? operation(*m.operations) : m.operations->randomOperation();
    for (auto& other : members_) other->installation->log.sink()(QStringLiteral("=== ") + done);
  }

  // Runs the main queue until every engine is idle with nothing left to do. A run that waits
  // for a retry delay gets the clock moved on.
  bool settle() {
    const auto end = std::chrono::steady_clock::now() + 120s;
    int quiet = 0;
    for (;;) {
      const int ran = mainQueue_.queue().runPending();
      bool busy = false, working = false;
      for (auto& m : members_) {
        Cloud& cloud = *m->installation->cloud;
        if (cloud.syncState() != CloudSycState::idle) busy = true;
        if (!cloud.operationQueue().isEmpty()) busy = working = true;
      }
      const int pending = mainQueue_.queue().pendingCount();
      if (!busy && pending == 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      if (ran == 0 && !working && pending > 0) {
        if (++quiet > 5) {
          mainQueue_.queue().advance(1000);
          quiet = 0;
        }
      } else {
        quiet = 0;
      }
      if (ran == 0) std::this_thread::sleep_for(1ms);
    }
  }

  void sync(Member& m) {
    m.joined = true;
    m.installation->cloud->sync(CloudSyncPurpose::userInitiated);
    ASSERT_TRUE(settle()) << "a sync of " << m.name.toStdString() << " never ended";
  }

  // One of the faults, armed for the next sync of the installation.
  void armFault(Member& m) {
    FaultInjectingCloudContainer& f = *m.installation->faults;
    switch (random_() % 12) {
      case 0:
        note(m.name + ": network lost before the push reached the server");
        f.failCalls(CloudCallKind::modifyRecords, CloudErrorCode::networkFailure);
        break;
      case 1:
        note(m.name + ": response of a committed push lost (34)");
        f.loseResponses(CloudCallKind::modifyRecords);
        // What was sent may be removed before it goes up again.
        afterSync_ = [this, &m] { operate(m, [](UserOperations& user) { return user.removeSomething(); }); };
        break;
      case 2: {
        const int records = int(random_() % 6);
        note(m.name + QStringLiteral(": pull cut off after %1 records").arg(records));
        f.cutZoneFetchAfter(records);
        break;
      }
      case 3:
        note(m.name + ": push too large (27)");
        f.failCalls(CloudCallKind::modifyRecords, CloudErrorCode::limitExceeded);
        break;
      case 4: {
        CloudLimits limits;
        limits.maxItemsPerRequest = 1 + int(random_() % 3);
        note(m.name + QStringLiteral(": server takes %1 items per request").arg(limits.maxItemsPerRequest));
        f.setLimits(limits);
        break;
      }
      case 5:
        note(m.name + ": push rate limited (7, retry after 3 s)");
        f.failCalls(CloudCallKind::modifyRecords, CloudErrorCode::requestRateLimited, 3.0);
        break;
      case 6:
        note(m.name + ": pull unavailable (6, retry after 2 s)");
        f.failCalls(CloudCallKind::fetchRecordZoneChanges, CloudErrorCode::serviceUnavailable, 2.0);
        break;
      case 7:
        note(m.name + ": database changes without network");
        f.failCalls(CloudCallKind::fetchDatabaseChanges, CloudErrorCode::networkUnavailable);
        break;
      case 8:
        note(m.name + ": zone change token expired");
        f.forceChangeTokenExpired(CloudCallKind::fetchRecordZoneChanges);
        break;
      case 9:
        note(m.name + ": account changed");
        accountChanged(m);
        break;
      case 10:
        note(m.name + ": server busy with the push (23, retry after 1 s)");
        f.failCalls(CloudCallKind::modifyRecords, CloudErrorCode::zoneBusy, 1.0);
        break;
      default: {
        // The store cannot write blob files during this sync (as when the disk is full):
        // received bodies and attachments cannot be applied.
        note(m.name + ": blob files cannot be written");
        NoteManager& store = *m.store;
        const QString password = store.settingValueForKey(QString::fromLatin1(Settings::blobPassword)).value_or(QString());
        EXPECT_TRUE(Cloud::putSetting(store, QString::fromLatin1(Settings::blobPassword), QString()));
        NoteManager::setCachedBlobPassword(store.databaseBundleURL(), QString());
        afterSync_ = [&store, password] {
          EXPECT_TRUE(Cloud::putSetting(store, QString::fromLatin1(Settings::blobPassword), password));
          NoteManager::setCachedBlobPassword(store.databaseBundleURL(), password);
        };
        break;
      }
    }
  }

  // A note of the member to edit (a new one when it has none), after a sync without faults, so
  // that the server's version of it is the member's own until the member syncs again.
  QString noteToEdit(Member& m) {
    m.installation->faults->clearFaults();
    sync(m);
    // The welcome notes never go up: every installation makes its own.
    auto uploadable = [&] {
      QStringList notes = m.operations->liveNotes();
      notes.removeIf([](const QString& id) { return isHardcodedNoteIdentifier(id); });
      return notes;
    };
    QStringList live = uploadable();
    if (live.isEmpty()) {
      m.operations->addNote();
      sync(m);
      live = uploadable();
      if (live.isEmpty()) return {};
    }
    return live.at(qsizetype(random_() % quint32(live.size())));
  }

  // The member's store and the server hold the edit made last.
  void expectEditSurvived(Member& m, const QString& id, const QString& text, quint32 seed) {
    const auto local = m.store->noteWithIdentifier(id);
    ASSERT_TRUE(local.has_value()) << failureContext(seed).toStdString();
    EXPECT_EQ(local->searchable, text) << failureContext(seed).toStdString();
    const auto onServer = serverRecord(server(), id);
    ASSERT_TRUE(onServer.has_value()) << failureContext(seed).toStdString();
    EXPECT_EQ(onServer->record.stringValue(QStringLiteral("searchable")), text) << failureContext(seed).toStdString();
    EXPECT_TRUE(m.store->allChanges().empty()) << failureContext(seed).toStdString();
  }

  // An edit whose push is answered by nobody (the answer is lost, the pull finds no network),
  // then another edit of the same note, then a sync.
  void editAfterALostAnswer(Member& m, quint32 seed) {
    const QString id = noteToEdit(m);
    ASSERT_FALSE(id.isEmpty()) << failureContext(seed).toStdString();
    note(m.name + ": edit after a lost answer");
    operate(m, [&](UserOperations& user) { return user.editNote(id); });
    FaultInjectingCloudContainer& f = *m.installation->faults;
    f.loseResponses(CloudCallKind::modifyRecords);
    f.failCalls(CloudCallKind::fetchDatabaseChanges, CloudErrorCode::networkUnavailable);
    sync(m);
    f.clearFaults();
    const QString text = QStringLiteral("edited after a lost answer by %1 (seed %2)").arg(m.name).arg(seed);
    operate(m, [&](UserOperations& user) { return user.editNote(id, text); });
    sync(m);
    expectEditSurvived(m, id, text, seed);
  }

  // An edit whose push the server commits while the process ends before it hears the answer;
  // the application starts again, the note is edited again, and the member syncs.
  void killAfterCommitThenEdit(Member& m, quint32 seed) {
    const QString id = noteToEdit(m);
    ASSERT_FALSE(id.isEmpty()) << failureContext(seed).toStdString();
    note(m.name + ": killed after the server committed its push, started again");
    operate(m, [&](UserOperations& user) { return user.editNote(id); });
    Installation& in = *m.installation;
    const int dropped = in.gate->answersDropped();
    in.gate->dropNextModifyRecordsAnswer();
    in.cloud->sync(CloudSyncPurpose::userInitiated);
    ASSERT_TRUE(pumpUntil([&] { return in.gate->answersDropped() > dropped; })) << failureContext(seed).toStdString();
    startEngine(in, memberOptions());
    const QString text = QStringLiteral("edited after a restart by %1 (seed %2)").arg(m.name).arg(seed);
    operate(m, [&](UserOperations& user) { return user.editNote(id, text); });
    sync(m);
    expectEditSurvived(m, id, text, seed);
  }

  void accountChanged(Member& m) {
    m.installation->faults->fireAccountChanged();
    ASSERT_TRUE(pumpUntil([&] { return m.installation->cloud->forceSyncToStartFromScratch(); }));
  }

  // Another user signs in, syncs, and the first user comes back: two resets of everything.
  void switchUserAndBack(Member& m) {
    note(m.name + ": another user signs in and out again");
    m.installation->faults->setUserRecordName(QStringLiteral("_0123456789abcdef0123456789abcdef"));
    accountChanged(m);
    sync(m);
    if (chance(50)) operate(m);
    m.installation->faults->setUserRecordName(std::nullopt);
    accountChanged(m);
    sync(m);
  }

  void clearFaults() {
    for (auto& m : members_) {
      m->installation->faults->clearFaults();
      m->installation->faults->setLimits(std::nullopt);
      m->installation->faults->setUserRecordName(std::nullopt);
    }
  }

  QString failureContext(quint32 seed) const {
    QString out = QStringLiteral("seed %1 with %2 installations; repeat with BRIMWALD_CONVERGENCE_SEED=%1 "
                                 "BRIMWALD_CONVERGENCE_INSTALLATIONS=%2\n")
                      .arg(seed)
                      .arg(members_.size());
    if (!qgetenv("BRIMWALD_CONVERGENCE_LOG").isEmpty()) {
      for (const auto& m : members_)
        for (const QString& line : m->installation->log.lines()) out += m->name + QStringLiteral("| ") + line + QLatin1Char('\n');
    }
    const QStringList& steps = log_.applied;
    for (qsizetype i = std::max<qsizetype>(0, steps.size() - 80); i < steps.size(); ++i) out += steps[i] + QLatin1Char('\n');
    return out;
  }

  std::mt19937 random_;
  OperationLog log_;
  // Undoes or follows up the fault of the sync that just ended.
  std::function<void()> afterSync_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_P(Convergence, InstallationsAgreeAfterFaultsAndTwoQuietRounds) {
  const Scenario s = scenario();
  random_.seed(s.seed);
  for (int i = 0; i < s.installations; ++i) addMember();
  // Notes made before the first contact: each installation has a blob password of its own.
  for (auto& m : members_) {
    const int count = int(random_() % 3);
    for (int i = 0; i < count; ++i) operate(*m);
  }
  sync(*members_[0]);
  const int steps = 48;
  const int lateJoin = s.installations > 2 ? steps / 3 : 0;
  for (auto& m : members_)
    if (m.get() != members_.back().get() || !lateJoin) sync(*m);

  for (int step = 0; step < steps; ++step) {
    if (lateJoin && step == lateJoin) {
      note(members_.back()->name + ": first sync");
      sync(*members_.back());
    }
    Member& m = anyMember();
    if (step == steps / 4) editAfterALostAnswer(m, s.seed);
    if (step == steps / 2) killAfterCommitThenEdit(m, s.seed);
    if (HasFatalFailure()) return;
    const int pick = int(random_() % 100);
    if (pick < 45) {
      operate(m);
    } else if (pick < 72) {
      if (chance(45)) armFault(m);
      note(m.name + ": sync");
      sync(m);
      if (afterSync_) std::exchange(afterSync_, nullptr)();
    } else if (pick < 82) {
      Member& other = anyMember();
      note(m.name + " and " + other.name + ": sync at once");
      m.installation->cloud->sync(CloudSyncPurpose::userInitiated);
      other.installation->cloud->sync(CloudSyncPurpose::userInitiated);
      ASSERT_TRUE(settle()) << failureContext(s.seed).toStdString();
    } else if (pick < 95) {
      note(m.name + ": edit while syncing");
      m.installation->cloud->sync(CloudSyncPurpose::userInitiated);
      std::this_thread::sleep_for(std::chrono::microseconds(random_() % 3000));
      operate(m);
      ASSERT_TRUE(settle()) << failureContext(s.seed).toStdString();
    } else {
      switchUserAndBack(m);
    }
    // Faults not used up stay armed for a while, but the limits go with the sync.
    m.installation->faults->setLimits(std::nullopt);
    if (HasFatalFailure()) return;
  }

  // The faults stop; every installation makes one more edit that must survive.
  clearFaults();
  QStringList lastEdits;
  for (auto& m : members_) {
    const QString marker = QStringLiteral("last note of %1 (seed %2)").arg(m->name).arg(s.seed);
    m->operations->addNote(marker);
    lastEdits << marker;
  }
  for (int round = 0; round < 2; ++round)
    for (auto& m : members_) {
      note(m->name + QStringLiteral(": quiet round %1").arg(round + 1));
      sync(*m);
      if (HasFatalFailure()) return;
    }

  const QStringList reference = canonicalDump(*members_[0]->store);
  for (size_t i = 1; i < members_.size(); ++i) {
    const QStringList dump = canonicalDump(*members_[i]->store);
    EXPECT_EQ(dump.size(), reference.size()) << failureContext(s.seed).toStdString();
    EXPECT_TRUE(dump == reference) << dumpDifference(reference, dump, members_[0]->name, members_[i]->name).toStdString()
                                   << failureContext(s.seed).toStdString();
  }
  const QString joined = reference.join(QLatin1Char('\n'));
  for (const QString& id : log_.createdNotes) {
    if (log_.destroyedNotes.contains(id)) continue;
    EXPECT_TRUE(members_[0]->store->noteWithIdentifier(id)) << "note lost: " << id.toStdString() << "\n"
                                                            << failureContext(s.seed).toStdString();
    EXPECT_TRUE(members_[0]->store->contentForNote(id)) << "body lost: " << id.toStdString() << "\n"
                                                        << failureContext(s.seed).toStdString();
  }
  for (const QString& marker : lastEdits)
    EXPECT_TRUE(joined.contains(marker)) << marker.toStdString() << "\n" << failureContext(s.seed).toStdString();
  for (const QString& line : reference)
    EXPECT_FALSE(line.contains(QLatin1String("<unreadable>"))) << line.left(200).toStdString();
  // Nothing is left to send.
  for (auto& m : members_) EXPECT_TRUE(m->store->allChanges().empty()) << m->name.toStdString();
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  for (quint32 i = 0; i < 14; ++i) out.push_back({0x5EED0000u + i * 7919u, 2});
  for (quint32 i = 0; i < 6; ++i) out.push_back({0x7AB10000u + i * 104729u, 3});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::ValuesIn(scenarios()), [](const auto& info) {
  return QStringLiteral("installations%1_seed%2").arg(info.param.installations).arg(info.param.seed).toStdString();
});

// ---- interleavings that seeds ran into, each as a case of its own -----------------------------

// A local save commits its rows and queue entries first and puts its blob files in place right
// after. A push that starts in between reads the save's queue entries, and what it uploads for
// them must be the save's files: with the files of that moment it sent the body that the edit
// replaced (the server and the other installations kept that body while this one showed the
// edit) or, for a new attachment, found no file and dropped the attachment's upload for good.
class SaveMeetsPush : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    a_ = &makeInstallation();
    b_ = &makeInstallation();
    ASSERT_TRUE(runSync(*a_));
    ASSERT_TRUE(runSync(*b_));
  }
  void TearDown() override {
    seams::runAt(seams::Point::blobFilesCommitted, nullptr);
    seams::runAt(seams::Point::blobReaderWaits, nullptr);
    EngineFixture::TearDown();
  }

  // Runs `save` on this thread. Right after its commit, before its blob files are in place,
  // installation A starts a sync; the save goes on once A's push has built its batch, or once
  // the push waits for the save's files.
  void saveWhilePushBuilds(const std::function<void()>& save) {
    const auto saving = std::this_thread::get_id();
    const qsizetype built = a_->log.linesStartingWith(QStringLiteral("SYNC > Push > Actual")).size();
    std::atomic<bool> pushWaits{false};
    bool syncStarted = false;
    seams::runAt(seams::Point::blobFilesCommitted, [&] {
      if (std::this_thread::get_id() != saving || std::exchange(syncStarted, true)) return;
      a_->cloud->sync(CloudSyncPurpose::userInitiated);
      EXPECT_TRUE(pumpUntil([&] {
        return pushWaits || a_->log.linesStartingWith(QStringLiteral("SYNC > Push > Actual")).size() > built;
      }));
    });
    seams::runAt(seams::Point::blobReaderWaits, [&] { pushWaits = true; });
    save();
    seams::runAt(seams::Point::blobFilesCommitted, nullptr);
    seams::runAt(seams::Point::blobReaderWaits, nullptr);
    ASSERT_TRUE(syncStarted);
    ASSERT_TRUE(waitUntilIdle(*a_));
  }

  // After B's sync both installations hold the same, and A has nothing left to send.
  void expectBothAgree() {
    ASSERT_TRUE(runSync(*b_));
    const QStringList onA = canonicalDump(*a_->openStore());
    const QStringList onB = canonicalDump(*b_->openStore());
    EXPECT_TRUE(onA == onB) << dumpDifference(onA, onB, QStringLiteral("A"), QStringLiteral("B")).toStdString();
    EXPECT_TRUE(pendingNames(*a_).isEmpty());
  }

  Installation* a_ = nullptr;
  Installation* b_ = nullptr;
};

TEST_F(SaveMeetsPush, AnEditedBodyGoesUpAsEdited) {
  const QString note = a_->addNote(QStringLiteral("first body"));
  ASSERT_TRUE(runSync(*a_));
  ASSERT_TRUE(runSync(*b_));
  saveWhilePushBuilds([&] { editNote(*a_, note, QStringLiteral("second body")); });
  expectBothAgree();
  const auto content = a_->openStore()->contentDataForNote(note);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->data, QByteArray("body: second body"));
}

// A welcome note that the user changes (here: an attachment added) is the user's from then on
// and goes up whole, body and attachment, while the push is being built.
TEST_F(SaveMeetsPush, AnAttachmentAddedToAWelcomeNoteGoesUp) {
  const QString welcome = QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits);
  const QString attachment = newIdentifier(IdentifierPrefixes::attachment);
  saveWhilePushBuilds([&] {
    auto store = a_->openStore();
    std::optional<Note> note = store->noteWithIdentifier(welcome);
    ASSERT_TRUE(note.has_value());
    auto paperclips = std::make_shared<Paperclips>();
    paperclips->append(Paperclip(attachment, QStringLiteral("file.png"), QStringLiteral("public.png"), "picture", "thumb",
                                 "large thumb", PaperclipStatus::new_));
    SaveRequest request;
    request.append(SaveTransaction(
        SaveTransactionType::updateNotePackage,
        std::make_shared<NotePackage>(*note, QString::fromLatin1(HardcodedContentIdentifiers::welcomeBenefits),
                                      QByteArray("welcome body"), paperclips, std::make_shared<TagAssignmentLog>())));
    ASSERT_TRUE(store->saveRequest(request));
  });
  expectBothAgree();
  EXPECT_TRUE(b_->openStore()->attachmentWithIdentifier(attachment).has_value());
  const auto body = b_->openStore()->contentDataForNote(welcome);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->data, QByteArray("welcome body"));
}

}  // namespace
