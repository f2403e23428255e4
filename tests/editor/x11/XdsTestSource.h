#pragma once
// A drag source for the tests, as an archive manager is one: over a connection and a thread of
// its own it drags one file onto a window of ours with the XDND messages, offers the direct
// save ("XdndDirectSave0", the name in its window's property) and answers the target's request
// as told: it writes the file where the target said and answers "S", answers "S" and leaves the
// writing to the test (writeFile), answers "E", answers "F" and hands its text/uri-list, or
// (as archive managers do) takes the name for a placeholder, writes its files under their own
// names into the folder the target named and answers "S"; answers only when the test says so
// (answerNow), writing nothing itself; or never answers at all.
// It waits for events only (X events, or a stop when destroyed), never for time.

#include <QByteArray>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct xcb_connection_t;

namespace brimwald::test {

class XdsTestSource {
 public:
  enum class Answer { writeAtOnce, writeLater, fail, fetchInstead, extractOwnFiles, later, never };

  XdsTestSource();
  ~XdsTestSource();
  XdsTestSource(const XdsTestSource&) = delete;
  XdsTestSource& operator=(const XdsTestSource&) = delete;

  bool connected() const { return connection_ != nullptr; }
  // Drags `name` from outside onto `target` at rootPoint and drops it there when the target
  // accepts; `bytes` are what the file holds. uriList: the text/uri-list offered (empty: none).
  void drag(std::uint32_t target, QPoint rootPoint, const QString& name, const QByteArray& bytes, Answer answer,
            const QStringList& uriList = {});

  // The files Answer::extractOwnFiles writes (name, bytes; "Folder/name" in a folder of its
  // own); set before drag.
  void setOwnFiles(std::vector<std::pair<QString, QByteArray>> files) { ownFiles_ = std::move(files); }
  // Writes those files now into the folder of the destination.
  bool writeOwnFiles();
  // Answers the request kept back (Answer::later) with code ("S", "E").
  bool answerNow(const QByteArray& code);

  // What happened so far (any thread).
  bool refused() const { return refused_; }    // the target did not accept the drag
  bool asked() const { return asked_; }        // the target asked for the file
  bool answered() const { return answered_; }  // and got the answer
  bool finished() const { return finished_; }  // the target ended the drop (XdndFinished)
  bool finishedAccepted() const { return finishedAccepted_; }
  QString destination() const;  // the local path the target asked for
  // Writes the file at the destination now (Answer::writeLater).
  bool writeFile();

 private:
  void run(std::uint32_t target, QPoint rootPoint, QByteArray name, Answer answer, QByteArray uriList);

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t window_ = 0;
  int stop_ = -1;
  std::thread thread_;
  QByteArray bytes_;
  std::vector<std::pair<QString, QByteArray>> ownFiles_;
  mutable std::mutex mutex_;
  QString destination_;
  // The request kept back (Answer::later).
  std::uint32_t heldRequestor_ = 0, heldProperty_ = 0, heldSelection_ = 0, heldTarget_ = 0, heldTime_ = 0;
  bool held_ = false;
  std::atomic<bool> refused_{false}, asked_{false}, answered_{false}, finished_{false}, finishedAccepted_{false};
};

}  // namespace brimwald::test
