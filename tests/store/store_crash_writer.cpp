// A writer for the crash test: saves notes one after the other and acknowledges each save
// that returned true by writing its number and a newline to standard output. The test kills
// it at random moments and then checks the store.
//
//   store_crash_writer <root folder> <password> <first save> <end save> [hold]
//
// Save i updates note i % 5 (adding it the first time) with the body "save <i>" and, every
// seventh save, replaces the note's attachment by a new one. With "hold", the writer keeps the
// store open after its last save until it is killed: what it leaves is what a crash leaves,
// its commits in the write-ahead log beside the file.

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"

using namespace brimwald;

namespace {

constexpr int kNotes = 5;

QString noteIdentifier(int k) { return QString("Note-0C0C0C0C-0000-0000-0000-%1").arg(k, 12, 10, QChar('0')); }
QString attachmentIdentifier(int i) { return QString("Attachment-0C0C0C0C-0000-0000-0000-%1").arg(i, 12, 10, QChar('0')); }

QByteArray bodyOf(int i) { return "save " + QByteArray::number(i) + "\n" + QByteArray(3000, 'x'); }

bool saveOne(NoteManager& store, int i) {
  const QString note = noteIdentifier(i % kNotes);
  Note row(note, "save " + QString::number(i), 100, 100 + i, "UTC", HardcodedFolderIdentifiers::unfiled,
           "save " + QString::number(i), false, 0, 0);
  auto paperclips = std::make_shared<Paperclips>();
  if (i % 7 == 0) {
    for (const QString& old : store.attachmentIdentifiersForNote(note)) {
      paperclips->append(Paperclip(old, "old.png", "public.png", {}, {}, {}, PaperclipStatus::deleted));
    }
    const QByteArray image = "image " + QByteArray::number(i) + QByteArray(20000, 'i');
    paperclips->append(Paperclip(attachmentIdentifier(i), "new.png", "public.png", image, image.left(300),
                                 image.left(900), PaperclipStatus::new_));
  }
  const auto existing = store.contentForNote(note);
  SaveRequest request;
  if (existing && store.noteWithIdentifier(note)) {
    request.append(SaveTransaction(SaveTransactionType::updateNotePackage,
                                   std::make_shared<NotePackage>(row, existing->identifier, bodyOf(i), paperclips,
                                                                 std::make_shared<TagAssignmentLog>())));
  } else {
    request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                   std::make_shared<NotePackage>(row, std::nullopt, bodyOf(i), paperclips,
                                                                 std::make_shared<TagAssignmentLog>())));
  }
  return store.saveRequest(request);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "hold") == 0)) return 64;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  NoteManager store(QString::fromLocal8Bit(argv[1]));
  if (!store.connectToDatabase(QString::fromLocal8Bit(argv[2]))) return 3;
  const int first = std::atoi(argv[3]);
  const int end = std::atoi(argv[4]);
  for (int i = first; i < end; ++i) {
    if (!saveOne(store, i)) return 4;
    const QByteArray ack = QByteArray::number(i) + "\n";
    if (::write(STDOUT_FILENO, ack.constData(), size_t(ack.size())) != ack.size()) return 5;
  }
  if (argc == 6) {
    for (;;) ::pause();
  }
  return 0;
}
