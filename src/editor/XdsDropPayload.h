#pragma once
// Promised files from X11 drag sources that speak the direct-save protocol (archive and file
// managers): the drag offers the type "XdndDirectSave0" and names the file in the property
// "XdndDirectSave0" (text/plain) of its source window; the target answers with where the file
// goes and the source writes it there after the drop (an archive manager extracts it then).
//
// On drop (writeFiles): the destination's file:// URI (the drop folder plus the checked base
// name, MediaDropHandler::promisedFileName) goes into that property, and the selection
// "XdndSelection" is converted to "XdndDirectSave0". The source answers "S" (it wrote the file),
// "F" (the target should fetch the data itself: the drag's text/uri-list is asked for and its
// local files are handed instead) or "E" (it failed: refused, the user is told). The answer is
// awaited for as long as the payload lives, i.e. while the drop is pending: a source that
// answers only after a long extraction is still heard. A name that is no picture or movie is
// taken for the placeholder archive managers give ("xds.txt"): they extract the dragged files
// under their own names into the URI's folder, and the promise is for whatever pictures and
// movies arrive there (none: the drop ends and says so, MediaDropHandler).
//
// Qt delivers the drop but not the drag's source window or time: a native event filter
// (watchDrags) notes them from the XdndEnter, XdndPosition and XdndDrop messages as they pass.
// The conversation runs on a connection of the payload's own, so that the answer is awaited on
// a thread of its own and never on the main thread; the first requests are sent and seen by
// the server before the drop event returns, i.e. before Qt tells the source the drop is over
// (XdndFinished), so that the source gets them while its drag is still alive. Answers come back
// through DropPayload::answer on the main queue; none come after the payload is gone.
//
// Without X11 (Wayland, offscreen) nothing is offered. Main thread only (but the waiting thread).

#include "editor/DropPayload.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <thread>

class QMimeData;
struct xcb_connection_t;

namespace brimwald {

class XdsDropPayload final : public DropPayload, public std::enable_shared_from_this<XdsDropPayload> {
 public:
  static constexpr const char* kType = "XdndDirectSave0";
  // Caps on what a source hands over: the offered name and a text/uri-list.
  static constexpr int kMaxOfferedNameBytes = 4096;
  static constexpr int kMaxUriListBytes = 64 * 1024;

  // Starts noting the sources of X11 drags over the application's windows; false without X11.
  // Calling it again does nothing more.
  static bool watchDrags();
  // Whether the drag over (or dropped on) a window of ours offers a direct save.
  static bool isOffered(const QMimeData& data);
  // The promise of the drag being dropped now (from a drop event); null when it offers none or
  // its name is refused.
  static std::shared_ptr<XdsDropPayload> forCurrentDrop(const QMimeData& data);

  // named: name is the file's own name, not a placeholder.
  XdsDropPayload(std::uint32_t sourceWindow, std::uint32_t dropTime, QString name, bool named, bool offersUriList);
  ~XdsDropPayload() override;
  XdsDropPayload(const XdsDropPayload&) = delete;
  XdsDropPayload& operator=(const XdsDropPayload&) = delete;

  QStringList promisedFileNames() const override { return named_ ? QStringList{name_} : QStringList(); }
  bool namesItsFiles() const override { return named_; }
  void writeFiles(const QString& folder) override;

 private:
  void failLater();

  std::uint32_t source_;
  std::uint32_t time_;
  QString name_;
  bool named_;
  bool offersUriList_;
  xcb_connection_t* connection_ = nullptr;
  int stop_ = -1;
  std::thread waiter_;
};

}  // namespace brimwald
