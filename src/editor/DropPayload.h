#pragma once
// A drop whose files do not exist yet: the source names them and writes them into a folder we
// give it, possibly later and from another thread. Sources that can promise files hand one of
// these to MediaDropHandler::performPromisedDrop (on X11: XdsDropPayload).

#include <QString>
#include <QStringList>

#include <functional>

namespace brimwald {

class DropPayload {
 public:
  // The source will not write the promised files: with other files it hands instead (paths),
  // or none when it failed. Called on the main thread, at most once, after writeFiles.
  using RefusalHandler = std::function<void(const QStringList& filesInstead)>;

  virtual ~DropPayload() = default;
  // The file names that will be written (base names).
  virtual QStringList promisedFileNames() const = 0;
  // Writes (or starts writing) the files into folder.
  virtual void writeFiles(const QString& folder) = 0;

  void setRefusalHandler(RefusalHandler handler) { refusalHandler_ = std::move(handler); }

 protected:
  void refuse(const QStringList& filesInstead) {
    if (refusalHandler_) refusalHandler_(filesInstead);
  }

 private:
  RefusalHandler refusalHandler_;
};

}  // namespace brimwald
