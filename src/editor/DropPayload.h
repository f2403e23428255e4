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
  // What the source says after writeFiles, for sources that answer (main thread, at most once):
  // it wrote the files, or it will not (handing other files instead, paths, or none: it failed).
  enum class Answer { written, refused };
  using AnswerHandler = std::function<void(Answer answer, const QStringList& filesInstead)>;

  virtual ~DropPayload() = default;
  // The file names that will be written (base names).
  virtual QStringList promisedFileNames() const = 0;
  // False when the source cannot say beforehand what its files will be called (an archive
  // manager names a placeholder and extracts the files under their own names): every picture
  // and movie it writes into the folder is taken then, once it answered that it wrote them.
  virtual bool namesItsFiles() const { return true; }
  // Writes (or starts writing) the files into folder.
  virtual void writeFiles(const QString& folder) = 0;

  void setAnswerHandler(AnswerHandler handler) { answerHandler_ = std::move(handler); }

 protected:
  void answer(Answer answer, const QStringList& filesInstead = {}) {
    if (answerHandler_) answerHandler_(answer, filesInstead);
  }

 private:
  AnswerHandler answerHandler_;
};

}  // namespace brimwald
