// Two installations over one cloud folder: the application (A: its real windows offscreen, its
// alerts scripted) and a second installation (B: a store and an engine of its own). A note that
// B edits while offline after A deleted it is kept on both, and the user is told once.
#include "AppTestSupport.h"

#include "app/SyncAlerts.h"
#include "foundation/NotificationCenter.h"
#include "sync/CloudNames.h"

namespace brimwald::test {
namespace {

const QString kTrash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
const QString kOtherPassword = QStringLiteral("battery staple");

class DeletedNoteSyncTest : public AppFixture {
 protected:
  void TearDown() override {
    if (other_) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return other_->syncState() == CloudSycState::idle && !other_->isSyncing(); }, 20000));
      other_.reset();
    }
    finished_.clear();
    waitForIdle();
    AppFixture::TearDown();
  }

  // The application as main.cpp makes it, with the sync alerts installed as it installs them.
  void launchWithAlerts() {
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    AppDependencies deps;
    deps.store = store_.get();
    deps.defaults = defaults_.get();
    deps.engine = [this]() -> Cloud& { return engine(); };
    deps.registry = &registry_;
    deps.commands = &commands_;
    deps.restoration = RestorationStore(dir_.path() + QStringLiteral("/WindowRestoration.json"));
    deps.exitApplication = [this] { ++exits_; };
    deps.databasePasswordChanged = [this](const QString& password) { password_->set(password); };
    deps.showSyncError = [this](const QString& name, const QString& serverMessage) {
      alerts_.showCloudSyncError(name, serverMessage);
    };
    deps.showConflictCopies = [this](const QStringList& titles) { alerts_.showConflictCopies(titles); };
    deps.showDeletedNotesKept = [this](const QStringList& titles) { alerts_.showDeletedNotesKept(titles); };
    app_ = std::make_unique<AppDelegate>(std::move(deps));
    app_->connectBeforeRunLoop();
    app_->openUntitledWindowIfNeeded();
    app_->applicationDidFinishLaunching();
    ASSERT_EQ(app_->viewerWindowControllers().size(), 1u);
    viewer_ = app_->viewerWindowControllers().front();
    finished_.push_back(NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CloudNotificationNames::syncFinished), &engine(), [this](const Notification&) { ++finishedA_; }));
    for (const char* report : {CloudNotificationNames::deletedNotesKept, CloudNotificationNames::conflictCopiesMade}) {
      finished_.push_back(NotificationCenter::defaultCenter().addObserver(
          QString::fromLatin1(report), [this](const Notification& n) { reports_.push_back(n.object); }));
    }
    ASSERT_TRUE(waitForIdle());
  }

  // B: a store made on its own, syncing with the same cloud folder and its key.
  void makeOther() {
    otherRoot_ = dir_.path() + QStringLiteral("/other");
    {
      NoteManager creator(otherRoot_);
      ASSERT_TRUE(creator.createDatabase(kOtherPassword));
    }
    otherDefaults_ = std::make_shared<UserDefaults>(dir_.path() + QStringLiteral("/Other.conf"));
    auto password = std::make_shared<DatabasePasswordHolder>();
    password->set(kOtherPassword);
    EmbeddedCloudOptions options;
    options.secretBackend = cloudKeyring_;
    options.folder = cloudFolder();
    CloudDependencies deps = applicationCloudDependencies(*otherDefaults_, password);
    deps.container = makeEmbeddedCloudContainer(options);
    deps.store.rootFolder = otherRoot_;
    deps.logSink = [](const QString&) {};
    other_ = std::make_unique<Cloud>(deps);
    finished_.push_back(NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CloudNotificationNames::syncFinished), other_.get(), [this](const Notification&) { ++finishedB_; }));
  }
  std::unique_ptr<NoteManager> otherStore() const {
    auto store = std::make_unique<NoteManager>(otherRoot_);
    EXPECT_TRUE(store->connectToDatabase(kOtherPassword));
    return store;
  }

  // One sync run of the engine, to its end (its alerts shown).
  static void runSync(Cloud& cloud, int& finished) {
    const int before = finished;
    cloud.sync(CloudSyncPurpose::userInitiated);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished > before && cloud.syncState() == CloudSycState::idle && !cloud.isSyncing(); },
                                60000));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  void syncA() { runSync(engine(), finishedA_); }
  void syncB() { runSync(*other_, finishedB_); }

  // The note's text saved on B as its editor saves it: the body as it is, a new title.
  void editOnB(const QString& noteIdentifier, const QString& summary) {
    auto store = otherStore();
    std::optional<Note> note = store->noteWithIdentifier(noteIdentifier);
    ASSERT_TRUE(note);
    const auto content = store->contentDataForNote(noteIdentifier);
    ASSERT_TRUE(content);
    note->summary = note->searchable = summary;
    note->dateEdited += 1;
    note->rowId = 0;
    SaveRequest request;
    request.append(SaveTransaction(
        SaveTransactionType::updateNotePackage,
        std::make_shared<NotePackage>(*note, content->contentIdentifier, content->data, std::make_shared<Paperclips>(),
                                      std::make_shared<TagAssignmentLog>())));
    ASSERT_TRUE(store->saveRequest(request));
  }

  // Deletes the note on A as the user does: to the Trash, then the Trash emptied.
  void deleteOnA(const QString& noteIdentifier) {
    SaveRequest toTrash({SaveTransaction(SaveTransactionType::moveNotes, QStringList{noteIdentifier}, kTrash)});
    ASSERT_TRUE(store_->saveRequest(toTrash));
    SaveRequest empty({SaveTransaction(SaveTransactionType::emptyTrash)});
    ASSERT_TRUE(store_->saveRequest(empty));
  }

  static QStringList noteIdentifiers(NoteManager& store) {
    QStringList out;
    for (const Note& note : store.allObjects<Note>()) out.append(note.identifier);
    out.sort();
    return out;
  }

  SyncAlerts alerts_;
  ViewerWindowController* viewer_ = nullptr;
  QString otherRoot_;
  std::shared_ptr<UserDefaults> otherDefaults_;
  std::unique_ptr<Cloud> other_;
  std::vector<ObserverToken> finished_;
  std::vector<const void*> reports_;  // the engines that reported kept notes or copies
  int finishedA_ = 0;
  int finishedB_ = 0;
};

// "What Brimwald does for you" deleted on A (the Trash emptied), edited on B while offline,
// then both sync a few rounds: both hold B's edit, A lists it again and told the user once;
// both hold the same notes. An ordinary note the same way: B, where the edit meets the
// deletion, keeps its text as a new note and tells once; A gets it.
struct DeletedCase {
  const char* name;
  bool welcome;
  const char* expectedAlert;
};

class DeletedOnAEditedOnB : public DeletedNoteSyncTest, public ::testing::WithParamInterface<DeletedCase> {};

TEST_P(DeletedOnAEditedOnB, TheEditIsKeptOnBothWithOneAlert) {
  launchWithAlerts();
  makeOther();
  QString note = QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits);
  if (!GetParam().welcome) {
    note = newIdentifier(IdentifierPrefixes::note);
    Note row;
    row.identifier = note;
    row.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    row.summary = row.searchable = QStringLiteral("Roses");
    const auto body = store_->contentDataForNote(QString::fromLatin1(HardcodedNoteIdentifiers::welcome));
    ASSERT_TRUE(body);
    SaveRequest add({SaveTransaction(SaveTransactionType::addNotePackage,
                                     std::make_shared<NotePackage>(row, std::nullopt, body->data,
                                                                   std::make_shared<Paperclips>(),
                                                                   std::make_shared<TagAssignmentLog>()))});
    ASSERT_TRUE(store_->saveRequest(add));
  }
  syncA();
  syncB();
  const int listedBefore = listedNotes(viewer_);
  ASSERT_GT(listedBefore, 0);

  deleteOnA(note);
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer_) == listedBefore - 1; }, 5000));
  syncA();
  const QString edit = GetParam().welcome ? QStringLiteral("What Brimwald does for you\nmy own notes on it")
                                          : QStringLiteral("Roses\nprune in March");
  editOnB(note, edit);

  modal_->answerAlert(kAlertFirstButtonReturn, false, QString::fromUtf8(GetParam().expectedAlert));
  syncB();
  syncA();
  syncB();
  syncA();
  // Exactly one report, from the installation where the edit met the deletion: A for the
  // welcome note (B's upload went through), B for the ordinary note (its upload met the
  // deletion). Both engines run in this process, so B's report shows here too; one alert
  // (an unscripted one fails the test).
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_.front(), GetParam().welcome ? static_cast<const void*>(&engine()) : other_.get());
  ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == 1; }, 5000));
  EXPECT_EQ(modal_->shownAlerts().front().message, QString::fromUtf8(GetParam().expectedAlert));
  EXPECT_EQ(modal_->shownAlerts().front().effectiveButtons(), QStringList{QStringLiteral("OK")});

  // A lists B's text again; both hold the same notes.
  EXPECT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer_) == listedBefore; }, 5000));
  auto b = otherStore();
  EXPECT_EQ(noteIdentifiers(*store_), noteIdentifiers(*b));
  QStringList summariesA;
  for (const Note& row : store_->allObjects<Note>()) summariesA.append(row.summary);
  EXPECT_EQ(summariesA.filter(edit.section(QLatin1Char('\n'), 1)).size(), 1) << summariesA.join(QLatin1Char('|')).toStdString();
  if (GetParam().welcome) {
    const std::optional<Note> kept = store_->noteWithIdentifier(note);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->summary, edit);
  }
  saveScreenshot(viewer_->window(), QStringLiteral("deleted-note-kept-%1").arg(QLatin1String(GetParam().name)));
}

INSTANTIATE_TEST_SUITE_P(
    Notes, DeletedOnAEditedOnB,
    ::testing::Values(DeletedCase{"WelcomeNote", true, "\u201cWhat Brimwald does for you\u201d, which you deleted, is back."},
                      DeletedCase{"OrdinaryNote", false, "Your edit of \u201cRoses\u201d was kept as a conflict copy."}),
    [](const auto& info) { return std::string(info.param.name); });

// The alert names the notes that came back, each once (one without a title by the list's name
// for it), after every run that brought some.
TEST_F(DeletedNoteSyncTest, TheAlertNamesTheNotesThatCameBack) {
  launchWithAlerts();
  const QString name = QString::fromLatin1(CloudNotificationNames::deletedNotesKept);
  const QString key = QString::fromLatin1(CloudUserInfoKeys::keptNoteTitles);
  struct Case {
    QStringList titles;
    QString message;
    QString informativePart;
  };
  const std::vector<Case> cases = {
      {{QStringLiteral("Shopping")}, QStringLiteral("\u201cShopping\u201d, which you deleted, is back."),
       QStringLiteral("delete it again")},
      {{QStringLiteral("Roses"), QString(), QStringLiteral("Roses")},
       QStringLiteral("Several notes that you deleted are back."),
       QStringLiteral("\u201cRoses\u201d, \u201cNew Note\u201d.")},
  };
  size_t shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    modal_->answerAlert(kAlertFirstButtonReturn, false, c.message);
    NotificationCenter::defaultCenter().post(name, &engine(), {{key, c.titles}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == shown + 1; }, 5000));
    ++shown;
    const auto& alert = modal_->shownAlerts().back();
    EXPECT_EQ(alert.message, c.message);
    EXPECT_TRUE(alert.informative.contains(c.informativePart)) << alert.informative.toStdString();
  }
}

}  // namespace
}  // namespace brimwald::test
