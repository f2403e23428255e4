// Window order and the restoration file.
#include "kit/RestorationStore.h"
#include "kit/WindowRegistry.h"

#include "support/TestEnvironment.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brimwald {
namespace {

// Writes window lists with RestorationStore in a scratch environment and reads them back, then
// follows WindowRegistry while windows are shown, activated, closed and destroyed. The sample list
// has one entry with geometry and state, one with neither and one with state only, so the round
// trip covers absent parts too. Tests that write files create the scoped environment before the
// store, because the default path lies under its state folder. The registry tests use live widgets
// and events and need no file.
std::vector<WindowRestoration> sampleWindows() {
  return {
      {"ViewerWindow:6F1C0A2E-0000-4000-8000-000000000001", QByteArray("\x01\xd9\xd0\xcb geometry", 13),
       {{"SelectedFolder", "ALL-840D1DFE-A94C-423F-AE56-16552475B1C3"},
        {"SortTag", 1},
        {"ExpandedFolders", QStringList{"Folder-A", "Folder-B"}}}},
      {"NoteWindow:Note-0D3F1A2B-0000-4000-8000-000000000002", {}, {}},
      {"PreferencesWindow:", {}, {{"SelectedTab", "Sync"}}},
  };
}

// Keeps only the permission bits. A failed stat gives 0, which matches neither 0600 nor 0700, so a
// missing path fails the comparison.
mode_t modeOf(const QString& path) {
  struct stat info {};
  return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST(RestorationStore, SavesFrontToBackAndReadsItBack) {
  test::ScopedXdgEnvironment environment;
  RestorationStore store;
  EXPECT_EQ(store.filePath(), environment.stateHome() + "/Brimwald/WindowRestoration.json");
  EXPECT_TRUE(store.load().empty());  // nothing saved yet

  ASSERT_TRUE(store.save(sampleWindows()));
  EXPECT_EQ(store.load(), sampleWindows());
  EXPECT_EQ(modeOf(store.filePath()), 0600u);
  EXPECT_EQ(modeOf(environment.stateHome() + "/Brimwald"), 0700u);

  // Saving again replaces the list and leaves no temporary file behind.
  ASSERT_TRUE(store.save({sampleWindows()[2]}));
  EXPECT_EQ(store.load(), std::vector<WindowRestoration>{sampleWindows()[2]});
  // The one entry is the restoration file itself. QDir::Hidden matters because the temporary names
  // start with a dot and would otherwise go uncounted.
  EXPECT_EQ(QDir(environment.stateHome() + "/Brimwald").entryList(QDir::Files | QDir::Hidden).size(), 1);
  store.clear();
  EXPECT_TRUE(store.load().empty());
}

TEST(RestorationStore, ValuesOfOtherKindsAreLeftOut) {
  test::ScopedXdgEnvironment environment;
  RestorationStore store;
  WindowRestoration window{"ViewerWindow:X", {}, {{"Fraction", 0.5}, {"Flag", true}, {"Map", QVariantMap{}},
                                                   {"Kept", 3}}};
  // The second window has an empty identifier. It is dropped without making the save fail, so one
  // of the two windows comes back.
  ASSERT_TRUE(store.save({window, WindowRestoration{"", {}, {}}}));
  const auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].state, (QVariantMap{{"Kept", qint64(3)}}));
}

TEST(RestorationStore, DamagedFilesAndEntriesReadAsNothing) {
  test::ScopedXdgEnvironment environment;
  RestorationStore store;
  ASSERT_TRUE(store.save(sampleWindows()));
  QFile file(store.filePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Real saved bytes are kept so that half of them makes a file broken off in the middle.
  const QByteArray good = file.readAll();
  file.close();

  // Writes past the store, straight into its file. The QFile closes when the lambda ends, so the
  // bytes are on disk before the next load(). A failed ASSERT_TRUE here leaves the lambda only,
  // not the test.
  auto write = [&](const QByteArray& bytes) {
    QFile out(store.filePath());
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
  };
  // The length 11 keeps the leading zero byte; without it the QByteArray would end there and be
  // empty. The later cases are valid JSON of the wrong shape: an array at the top, version 2,
  // windows as an object, and no version.
  const QByteArray damagedFiles[] = {
      good.left(good.size() / 2), QByteArray(), QByteArray("\x00\xff\xfe garbage", 11), "[]", "{\"version\":2,\"windows\":[]}",
      "{\"version\":1,\"windows\":{}}", "{\"windows\":[]}",
  };
  for (const QByteArray& bytes : damagedFiles) {
    write(bytes);
    EXPECT_TRUE(store.load().empty()) << bytes.toStdString();
  }

  // Damaged entries are skipped, the good ones kept; damaged values are dropped.
  write(R"({"version":1,"windows":[
      7, {"identifier": ""}, {"identifier": 12}, {"state": {}},
      {"identifier": "ViewerWindow:A", "geometry": "!!not base64!!",
       "state": {"a": 1.5, "b": ["x", 2], "c": "ok", "d": 4, "e": null}},
      {"identifier": "NoteWindow:Note-B", "state": "not an object"}]})");
  // Of six entries, the number 7, the empty identifier, the numeric identifier and the entry with
  // none are skipped, which leaves two.
  const auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].identifier, "ViewerWindow:A");
  // Geometry that is not base64 costs the entry its geometry only; the identifier and the state
  // survive.
  EXPECT_TRUE(loaded[0].geometry.isEmpty());
  // 1.5 is no whole number, the list holds a number beside its string, and null is no value, so a,
  // b and e go while c and d stay.
  EXPECT_EQ(loaded[0].state, (QVariantMap{{"c", "ok"}, {"d", qint64(4)}}));
  EXPECT_EQ(loaded[1].identifier, "NoteWindow:Note-B");
  EXPECT_TRUE(loaded[1].state.isEmpty());
}

TEST(RestorationStore, AFailedWriteKeepsTheOldFile) {
  test::ScopedXdgEnvironment environment;
  RestorationStore store;
  ASSERT_TRUE(store.save(sampleWindows()));
  // The file's place is taken by a folder that cannot be replaced by a file.
  const QString blocked = environment.root() + "/blocked.json";
  // The inner folder keeps blocked.json from being empty, so removing it as an empty folder would
  // fail as well.
  ASSERT_TRUE(QDir().mkpath(blocked + "/inside"));
  EXPECT_FALSE(RestorationStore(blocked).save(sampleWindows()));
  EXPECT_TRUE(QFileInfo(blocked).isDir());
  // A folder that cannot be made.
  QFile plain(environment.root() + "/plain");
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  // "plain" is a file, so no folder can be made below it. Even an empty list has to report that
  // failure.
  EXPECT_FALSE(RestorationStore(environment.root() + "/plain/sub/WindowRestoration.json").save({}));
  EXPECT_EQ(store.load(), sampleWindows());
  EXPECT_EQ(QDir(environment.root()).entryList({".WindowRestoration-*"}, QDir::Files | QDir::Hidden).size(), 0);
}

TEST(RestorationStore, GeometryOfAWindowComesBack) {
  QWidget window;
  window.setGeometry(120, 80, 640, 420);
  const QByteArray geometry = RestorationStore::captureGeometry(window);
  QWidget other;
  ASSERT_TRUE(RestorationStore::applyGeometry(other, geometry));
  EXPECT_EQ(other.size(), QSize(640, 420));
  // Damaged bytes are refused and the window keeps the size the earlier call gave it.
  EXPECT_FALSE(RestorationStore::applyGeometry(other, QByteArray("damaged")));
  EXPECT_EQ(other.size(), QSize(640, 420));
}

// A window that refuses to close while it has unsaved work.
class StubbornWindow : public QWidget {
 public:
  bool refuse = false;

 protected:
  // QWidget::close() returns whether the event was accepted, which is how the test sees a refusal.
  void closeEvent(QCloseEvent* event) override {
    if (refuse) event->ignore();
    else event->accept();
  }
};

TEST(WindowRegistry, OrderFollowsShowingAndActivation) {
  WindowRegistry registry;
  QWidget viewer;
  QWidget note;
  QWidget hidden;
  registry.add(&viewer, "ViewerWindow:1");
  registry.add(&note, "NoteWindow:Note-1");
  registry.add(&hidden, "ViewerWindow:2");
  EXPECT_EQ(registry.frontWindow(), nullptr);  // nothing shown yet

  viewer.show();
  note.show();
  // add() alone gives a window no place in the order. Showing does, and the window shown last
  // stands in front.
  EXPECT_EQ(registry.orderedWindows(), (std::vector<QWidget*>{&note, &viewer}));
  registry.bringToFront(&viewer);
  EXPECT_EQ(registry.frontWindow(), &viewer);
  note.activateWindow();
  // Activation comes asynchronously, so the order may be read only once the window really is
  // active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&note));
  EXPECT_EQ(registry.orderedWindows(), (std::vector<QWidget*>{&note, &viewer}));
  // allWindows() counts the window that was never shown; orderedWindows() leaves it out.
  EXPECT_EQ(registry.allWindows().size(), 3u);

  EXPECT_EQ(registry.windowWithIdentifier("NoteWindow:Note-1"), &note);
  registry.setIdentifier(&note, "NoteWindow:Note-2");
  EXPECT_EQ(registry.identifier(&note), "NoteWindow:Note-2");
  EXPECT_EQ(registry.windowWithIdentifier("NoteWindow:Note-1"), nullptr);
}

TEST(WindowRegistry, WillCloseOnlyForAcceptedClosesAndDestroyedWindowsLeave) {
  WindowRegistry registry;
  StubbornWindow note;
  // Held by pointer so that it can be destroyed in the middle of the test while the registry lives
  // on.
  auto viewer = std::make_unique<QWidget>();
  registry.add(&note, "NoteWindow:Note-1");
  registry.add(viewer.get(), "ViewerWindow:1");
  note.show();
  viewer->show();
  QSignalSpy willClose(&registry, &WindowRegistry::willClose);
  QString identifierSeen;
  // Looks the identifier up during the signal, which shows that the window is still registered
  // when willClose is emitted. Once close() has returned it is gone.
  QObject::connect(&registry, &WindowRegistry::willClose, [&](QWidget* w) { identifierSeen = registry.identifier(w); });

  note.refuse = true;
  EXPECT_FALSE(note.close());
  EXPECT_EQ(willClose.count(), 0);
  EXPECT_TRUE(registry.contains(&note));
  QCoreApplication::processEvents();  // the refused close is forgotten
  note.hide();                        // hiding is not closing
  EXPECT_EQ(willClose.count(), 0);
  note.show();

  note.refuse = false;
  EXPECT_TRUE(note.close());
  ASSERT_EQ(willClose.count(), 1);
  EXPECT_EQ(identifierSeen, "NoteWindow:Note-1");
  EXPECT_FALSE(registry.contains(&note));

  // Destroying a window without closing it takes it out of the order but emits no willClose, so
  // the count stays at 1.
  viewer.reset();
  EXPECT_TRUE(registry.orderedWindows().empty());
  EXPECT_EQ(willClose.count(), 1);
}

}  // namespace
}  // namespace brimwald
