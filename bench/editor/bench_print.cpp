// Printing notes with large pictures: 20 notes, each with one 24-megapixel JPEG attachment,
// printed to PDF on a high-resolution printer, next to the same 20 notes without pictures.
// Prints the time of each print and the peak resident memory of each (VmHWM, reset before
// each run), and their ratios (memory goal: under 3x). Pictures are decoded when their page is
// drawn, no larger than they print, one at a time.
//
// Then a three-line note with a one-page PDF and a wide photo, which fit on one page together,
// once with a PDF drawing (a plan with labels) and once with a PDF page of text: the pages the
// layout gives and those of the printed PDF, and the printed file's size against the
// attachments' own bytes (goal: under 2x).
// Runs offscreen on a real store in a temporary folder.

#include "BenchSupport.h"
#include "editor/PrintNoteView.h"
#include "keychain/InMemorySecretBackend.h"
#include "kit/KitFixtures.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/UserDefaults.h"
#include "richtext/Rtfd.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"

#include <QApplication>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPrinter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <poppler-qt6.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace brimwald;

namespace {

QByteArray bigJpeg() {
  QImage image(6000, 4000, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, 6000, 4000);
  gradient.setColorAt(0, QColor(30, 90, 160));
  gradient.setColorAt(0.5, QColor(220, 200, 120));
  gradient.setColorAt(1, QColor(40, 120, 60));
  painter.fillRect(image.rect(), gradient);
  for (int i = 0; i < 200; ++i) painter.fillRect(QRect((i * 97) % 5900, (i * 61) % 3900, 80, 80), QColor::fromHsv(i % 360, 200, 200));
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 85);
  return bytes;
}

// A letter page of vector content: a drawing (a plan of rooms with labels), or a page of text.
QByteArray vectorPdf(bool textPage) {
  return test::pdfPage(QSizeF(612, 792), [textPage](QPainter& painter) {
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 24));
    painter.drawText(QPointF(72, 100), textPage ? QStringLiteral("Quarterly plan") : QStringLiteral("Ground floor"));
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
    if (textPage) {
      for (int line = 0; line < 30; ++line) {
        painter.drawText(QPointF(72, 140 + line * 16),
                         QStringLiteral("Line %1: the garden, the roof, the fence and the shed.").arg(line + 1));
      }
      return;
    }
    const char* rooms[] = {"Kitchen", "Living room", "Hall", "Study", "Bath", "Store"};
    painter.setPen(QPen(Qt::black, 3));
    painter.drawRect(QRectF(72, 140, 468, 540));
    painter.setPen(QPen(Qt::black, 1.5));
    for (int i = 0; i < 6; ++i) {
      const QRectF room(72 + (i % 2) * 234, 140 + (i / 2) * 180, 234, 180);
      painter.setBrush(QColor::fromHsv(i * 50, 40, 245));
      painter.drawRect(room);
      painter.drawText(room.adjusted(12, 12, -12, -12), Qt::AlignLeft | Qt::AlignTop, QString::fromLatin1(rooms[i]));
      painter.drawLine(room.center() - QPointF(20, 0), room.center() + QPointF(20, 0));
    }
  });
}

// A wide photo-like picture (a gradient with fine noise), JPEG at quality 85.
QByteArray widePhoto() {
  QImage image(1600, 400, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, 1600, 400);
  gradient.setColorAt(0, QColor(40, 100, 170));
  gradient.setColorAt(1, QColor(210, 180, 90));
  painter.fillRect(image.rect(), gradient);
  painter.end();
  QRandomGenerator random(7);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int noise = int(random.bounded(24)) - 12;
      line[x] = qRgb(std::clamp(qRed(line[x]) + noise, 0, 255), std::clamp(qGreen(line[x]) + noise, 0, 255),
                     std::clamp(qBlue(line[x]) + noise, 0, 255));
    }
  }
  return test::encodedPicture(image, "JPEG", 85);
}

QString storeNoteWithAttachments(NoteManager& store, const QString& text,
                                 const std::vector<std::pair<QString, QByteArray>>& attachments) {
  const QString id = newIdentifier(IdentifierPrefixes::note);
  Attributes attributes;
  attributes.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  Note note(id, "", 700'000'000, 700'000'000, "UTC", HardcodedFolderIdentifiers::unfiled, "", false, 0, 0);
  auto clips = std::make_shared<Paperclips>();
  for (const auto& [type, data] : attachments) {
    clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("attachment"), type, data,
                            QByteArray("thumbnail"), QByteArray("large thumbnail"), PaperclipStatus::new_));
  }
  auto package = std::make_shared<NotePackage>(note, std::nullopt, rtfdData(AttributedString(text, attributes)), clips,
                                               std::make_shared<TagAssignmentLog>());
  SaveRequest request({SaveTransaction(SaveTransactionType::addNotePackage, package)});
  if (!store.saveRequest(request)) std::fprintf(stderr, "store write failed\n");
  return id;
}

QString storeNote(NoteManager& store, int index, const QByteArray* picture) {
  const QString id = newIdentifier(IdentifierPrefixes::note);
  Attributes attributes;
  attributes.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  QString text;
  for (int line = 0; line < 30; ++line) text += QStringLiteral("Note %1, line %2 of its text.\n").arg(index).arg(line);
  Note note(id, "", 700'000'000, 700'000'000, "UTC", HardcodedFolderIdentifiers::unfiled, "", false, 0, 0);
  auto clips = std::make_shared<Paperclips>();
  if (picture) {
    clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("picture.jpg"),
                            QStringLiteral("public.jpeg"), *picture, QByteArray("thumbnail"),
                            QByteArray("large thumbnail"), PaperclipStatus::new_));
  }
  auto package = std::make_shared<NotePackage>(note, std::nullopt, rtfdData(AttributedString(text, attributes)), clips,
                                               std::make_shared<TagAssignmentLog>());
  SaveRequest request({SaveTransaction(SaveTransactionType::addNotePackage, package)});
  if (!store.saveRequest(request)) std::fprintf(stderr, "store write failed\n");
  return id;
}

struct Run {
  double seconds = 0;
  double peakMegabytes = 0;
  int pages = 0;
};

Run printToPdf(NoteManager& store, const QStringList& notes, const QString& file) {
  bench::resetPeakResident();
  const auto start = std::chrono::steady_clock::now();
  Run run;
  {
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(file);
    printer.setPageLayout(QPageLayout(QPageSize(QSizeF(612, 792), QPageSize::Point), QPageLayout::Portrait,
                                      QMarginsF(72, 72, 72, 72), QPageLayout::Point));
    PrintNoteView view(store, notes, printer.pageLayout());
    run.pages = view.numberOfPages();
    view.print(printer);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peakMegabytes = bench::peakResidentMegabytes();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.path() + "/Brimwald.conf"));
  NoteManager store(dir.path());
  if (!store.createDatabase("bench password")) {
    std::fprintf(stderr, "cannot create a store\n");
    return 1;
  }

  QStringList plain, pictured;
  {
    const QByteArray picture = bigJpeg();
    std::printf("%-58s %10.1f MB\n", "one 24-megapixel JPEG", picture.size() / 1048576.0);
    for (int i = 0; i < brimwald::bench::normalOrSmoke(20, 2); ++i) {
      plain << storeNote(store, i, nullptr);
      pictured << storeNote(store, i, &picture);
    }
  }

  // A first run of each warms the caches; the second is reported.
  printToPdf(store, plain, dir.path() + "/warm.pdf");
  const Run without = printToPdf(store, plain, dir.path() + "/plain.pdf");
  printToPdf(store, pictured, dir.path() + "/warm2.pdf");
  const Run with = printToPdf(store, pictured, dir.path() + "/pictured.pdf");

  std::printf("%-58s %10.3f s %8.1f MB peak %4d pages\n", "20 notes without pictures", without.seconds,
              without.peakMegabytes, without.pages);
  std::printf("%-58s %10.3f s %8.1f MB peak %4d pages\n", "20 notes with one 24-MP picture each", with.seconds,
              with.peakMegabytes, with.pages);
  std::printf("%-58s %10.2f\n", "time ratio", with.seconds / std::max(1e-9, without.seconds));
  std::printf("%-58s %10.2f (goal < 3)\n", "peak memory ratio", with.peakMegabytes / std::max(1e-9, without.peakMegabytes));

  // A three-line note with a one-page PDF and a picture that fit on one page.
  const QByteArray photo = widePhoto();
  for (const bool textPage : {false, true}) {
    const QByteArray pdf = vectorPdf(textPage);
    const QString note = storeNoteWithAttachments(
        store, QStringLiteral("Plans for the spring.\nThe drawing and the photo are attached.\nCall the builder on Monday."),
        {{QStringLiteral("com.adobe.pdf"), pdf}, {QStringLiteral("public.jpeg"), photo}});
    const QString file = dir.path() + "/mixed.pdf";
    printToPdf(store, {note}, dir.path() + "/warm3.pdf");
    const Run run = printToPdf(store, {note}, file);
    const double attachmentBytes = double(pdf.size() + photo.size());
    const double printedBytes = double(QFileInfo(file).size());
    std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(file);
    const QString name = textPage ? QStringLiteral("3-line note, PDF page of text") : QStringLiteral("3-line note, PDF drawing");
    std::printf("%-58s %10.1f KB (PDF %.1f KB, photo %.1f KB)\n", qPrintable(name + ": attachments"),
                attachmentBytes / 1024, pdf.size() / 1024.0, photo.size() / 1024.0);
    std::printf("%-58s %10.1f KB %8.3f s %8.1f MB peak\n", qPrintable(name + ": printed"), printedBytes / 1024,
                run.seconds, run.peakMegabytes);
    std::printf("%-58s %10.2f (goal < 2)\n", qPrintable(name + ": printed / attachments"),
                printedBytes / std::max(1.0, attachmentBytes));
    std::printf("%-58s %10d layout, %d printed (goal 1)\n", qPrintable(name + ": pages"), run.pages,
                printed ? printed->numPages() : -1);
  }
  return 0;
}
