// Times one typical save (a 5 KB body, no attachment; and the same with one 1 MB image
// attachment and its two thumbnails) against the key derivations the save cannot avoid:
// every sealed blob file costs the container's two PBKDF2 derivations. Goal: a save costs at
// most 1.3 times its derivations.
//
//   bench_save [repetitions]     default: 30

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "crypto/EncryptedContainer.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"

using namespace brimwald;

namespace {

using bench::median;

// Milliseconds of the container's two derivations (fresh salts, so never cached).
double twoDerivationsMs(int repetitions) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const QByteArray salt1 = EncryptedContainer::secureRandomBytes(8);
    const QByteArray salt2 = EncryptedContainer::secureRandomBytes(8);
    QElapsedTimer timer;
    timer.start();
    EncryptedContainer::deriveKey("a blob password of forty-four characters....", salt1);
    EncryptedContainer::deriveKey("a blob password of forty-four characters....", salt2);
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int repetitions = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  QTemporaryDir dir;
  NoteManager store(dir.path());
  if (!store.createDatabase("benchmark password")) {
    std::fprintf(stderr, "cannot create a store in %s\n", qPrintable(dir.path()));
    return 1;
  }

  const QString noteId = newIdentifier(IdentifierPrefixes::note);
  QByteArray body;
  while (body.size() < 5 * 1024) body += "{\\rtf1 a typical note body with some words in it } ";
  const QByteArray image(1024 * 1024, '\x5a');
  const QByteArray thumb(16 * 1024, 't');
  const QByteArray thumbLarge(64 * 1024, 'T');
  auto makeRequest = [&](bool add, const std::optional<QString>& contentId, bool withImage) {
    Note note(noteId, "summary", 0, 0, "UTC", HardcodedFolderIdentifiers::unfiled, "searchable text", false, 0, 0);
    auto clips = std::make_shared<Paperclips>();
    if (withImage) {
      clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), "photo.jpg", "public.jpeg", image, thumb,
                              thumbLarge, PaperclipStatus::new_));
    }
    SaveRequest request;
    request.append(SaveTransaction(add ? SaveTransactionType::addNotePackage : SaveTransactionType::updateNotePackage,
                                   std::make_shared<NotePackage>(note, contentId, body, clips,
                                                                 std::make_shared<TagAssignmentLog>())));
    return request;
  };
  SaveRequest first = makeRequest(true, std::nullopt, false);
  if (!store.saveRequest(first)) return 1;
  const QString contentId = store.contentForNote(noteId)->identifier;

  auto timeSaves = [&](bool withImage) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
      SaveRequest request = makeRequest(false, contentId, withImage);
      QElapsedTimer timer;
      timer.start();
      if (!store.saveRequest(request)) std::exit(1);
      times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return median(times);
  };
  const double derivations = twoDerivationsMs(repetitions);
  const double plain = timeSaves(false);
  const double withImage = timeSaves(true);

  std::printf("two key derivations (one sealed file): %8.2f ms\n", derivations);
  std::printf("save, 5 KB body, no attachment:        %8.2f ms  = %.2fx its 2 derivations\n", plain,
              plain / derivations);
  std::printf("save, 5 KB body + 1 MB image:          %8.2f ms  = %.2fx its 8 derivations\n", withImage,
              withImage / (4 * derivations));
  std::printf("(median of %d saves each; goal: at most 1.3x)\n", repetitions);
  return 0;
}
