#pragma once
// A drop whose files do not exist yet: the source names them and writes them into a folder we
// give it, possibly later and from another thread (Qt on Linux has no such drop of its own;
// sources that can promise files hand one of these to MediaDropHandler::performPromisedDrop).

#include <QString>
#include <QStringList>

namespace brimwald {

class DropPayload {
 public:
  virtual ~DropPayload() = default;
  // The file names that will be written (base names).
  virtual QStringList promisedFileNames() const = 0;
  // Writes (or starts writing) the files into folder.
  virtual void writeFiles(const QString& folder) = 0;
};

}  // namespace brimwald
