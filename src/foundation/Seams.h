#pragma once
// Named points where the process can be made to fail, or made to run other code, at moments
// that are otherwise hard to reach: a read of the store that fails, a step of creating a store
// that fails, the instant between a commit and the placing of its files.
//
// The product's libraries only ask. Nothing answers unless a responder is set, and the product
// sets none: asking then costs one load. The tests' support library sets its responder when a
// test installs something there (tests/support/Seams.h), whatever the order in which an
// executable's libraries are linked. Any thread may ask.

#include <optional>
#include <string_view>

namespace brimwald::seams {

enum class Point {
  // A read (a SELECT) about to be prepared on the store (detail: its SQL). True: it fails as a
  // read error would.
  storeRead,
  // A step of creating a store (detail: "keyFile", "blobPasswordSetting"). True: it fails.
  storeCreationStep,
  // The sealing of a blob file's pending copy (detail: the file's final path, UTF-8). True: it
  // fails.
  blobSealing,
  // After a commit that touched blob files, before the files are put in place (writer's thread).
  blobFilesCommitted,
  // A reader has to wait for such a commit's files (reader's thread).
  blobReaderWaits,
  // Re-keying: writers seal with the new password, the files are not yet sealed again.
  blobResealing,
  // A file or folder has been flushed to disk together with others (detail: its path, UTF-8).
  flushedToDisk,
  // Inside the push's one write of the server's answer, after the change tags, before the
  // queue rows leave.
  pushWriteBack,
  // A page of records that the sync fetched by identifier has arrived, before it is applied:
  // the page's asset files are in the cloud layer's download folder.
  recordPageFetched,
  // Whether the desktop composites windows (an answer replaces the platform's).
  desktopComposites,
  // Whether an http address on the local host counts as a safe address (an answer of true
  // lets a local server stand in for a web service).
  localHttpIsSafe,
  // A thread is about to wait for the end of a bulk write that runs now (waitForBulkWrites).
  bulkWriteAwaited,
};

// Nothing: no one stepped in. Otherwise the answer of whoever did.
std::optional<bool> ask(Point point, std::string_view detail = {});

// What answers every point from now on (null: nothing does). Set before the threads that ask
// start, or while they may see either.
using Responder = std::optional<bool> (*)(Point point, std::string_view detail);
void setResponder(Responder responder);

// For the points where an answer of true means "fail here".
inline bool fails(Point point, std::string_view detail = {}) { return ask(point, detail).value_or(false); }

}  // namespace brimwald::seams
