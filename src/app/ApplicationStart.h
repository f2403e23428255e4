#pragma once
// The pieces of start-up that main.cpp strings together, kept here so that tests run them too:
// the application's names, the single-copy alert, the value transformer of the last sync time
// and the sync engine's configuration with the in-memory database password.
//
// Main thread only (the password holder is read by the sync engine on its own threads and
// is locked).

#include "sync/Cloud.h"

#include <QString>

#include <functional>

#include <memory>
#include <mutex>
#include <optional>

class QWidget;

namespace brimwald {

class UserDefaults;

// The password that opened the store, kept in memory for the sync engine's store openings and
// replaced when the password changes. The keyring is not asked again: a refused keyring write
// or a keyring locked later must not leave every sync without a store.
class DatabasePasswordHolder {
 public:
  void set(const QString& password);
  std::optional<QString> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<QString> password_;
};

// Organisation, application and display names, and the version.
void setApplicationNames();

// "Another copy of this application is already running." with one "Quit" button and no
// informative text.
void showAnotherCopyRunningAlert();

// Registers "TransformerNumberToLastSyncString": seconds since 1970 as a date and time, 0 as
// "Never".
void registerLastSyncTransformer();
inline constexpr const char* kLastSyncTransformerName = "TransformerNumberToLastSyncString";

// SIGTERM, SIGINT and SIGHUP (the session ending, Ctrl+C in a terminal) run quit on the main
// thread once the event loop gets to it, so that the open notes are saved (or asked about) as
// for the Quit command. Call once, after the QCoreApplication exists.
void handleTerminationSignals(std::function<void()> quit);

// Runs step once, from the main queue, after the window's first frame is on screen: behind the
// window's first exposure (whose paint and flush come first). At once (queued) when the window
// is null, hidden or already exposed; after latestMs when no exposure comes (a window kept off
// the screen). The launch steps wait for it, so that the first titles are not held up by them.
void runAfterFirstFrame(QWidget* window, std::function<void()> step, int latestMs);
inline constexpr int kLaunchStepsLatestMs = 1000;

// The sync engine's dependencies for the application: the user defaults' settings object,
// "LastCloudKitSyncStatus" written through UserDefaults::set (so that bound labels update) and
// the database password from the holder.
CloudDependencies applicationCloudDependencies(UserDefaults& defaults, std::shared_ptr<DatabasePasswordHolder> password);

}  // namespace brimwald
