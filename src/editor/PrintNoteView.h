#pragma once
// What the Print command prints: the chosen notes joined into one display document, each
// note's pictures ahead of its text, laid out over as many pages as the text needs.
//
// The text, in print order, for every note that exists and whose body reads as RTFD:
//   - for each of its attachments (store order) that decodes as a picture: the picture and two
//     spaces ("  "); movies print their large thumbnail, PDFs their first page, other files
//     are left out;
//   - "\n\n" when at least one picture went in, then the note's own text;
//   - "\n\n\n" before the note when a note was printed before it.
// Missing notes, unreadable bodies and attachments that are no picture leave nothing, not even
// a separator. Every paragraph prints with a minimum line height of 0 (the bodies hold no
// tables: the RTF reader flattens them). No title, date or folder is added.
//
// Geometry, in points: the document's page is the text area of the paper (paper minus the
// layout's margins; 468 x 648 on 612 x 792 with 72-point margins), the document has no margin
// of its own, and it is laid out at 72 dots per inch so that one layout unit is one point.
// Pages come from the document's own pagination: numberOfPages() is its page count (one
// empty page when nothing can be printed) and viewHeight() that count times the page height.
// Pictures shrink, keeping their proportions, to fit a square whose side is the smaller of the
// page's width and height; smaller ones keep their size. A picture never crosses a page edge:
// one that would shrinks further until its line (the picture and the font's descent) fits one
// page, the layout moves a line that does not fit the rest of a page to the next one, and a
// picture is drawn only on the page that holds its top.
//
// An attached PDF's first page is drawn as vectors: poppler draws the page's own commands into
// the printer's painter at the printed size, so text stays text and lines stay sharp. Where
// poppler cannot draw it so, it prints as a bitmap like the pictures. The page is first rendered
// once at 72 dots per inch within renderPdfPage's budget (kit/PdfRendering.h): only a page
// that renders quickly is drawn as vectors (its commands are recorded before they are played,
// so their number must stay small), a slower one prints as a bitmap rendered within the budget,
// and one that cannot be rendered in the budget prints "This page is too complex to show" in a
// thin frame of its size. No page can make printing run away or exhaust memory. The renders of
// one print share one budget as well (kPrintRenderBudgetSeconds): a note of many complex PDFs
// costs that at most, not a page's budget for each, and the PDFs drawn once it is spent print
// the same "too complex" frame, so the page says which of them were left out.
//
// Pictures are decoded only when their page is drawn, no larger than they print on the device
// being drawn on and never finer than 300 dots per inch (QImageReader::setScaledSize; PDF
// bitmaps rendered at that resolution), so a print holds the attachments' bytes but never every
// full-size picture at once. A picture drawn again (its line drawn with the next page) reuses
// its decoded image, so its bytes go into the output once.
//
// A print job (printJobForNotes) reads the notes and their attachments from the store on the
// main thread and does everything else on the printing thread: the document is built, laid out
// and its PDFs tried there (preparePictures: each attached PDF's first page is rendered once,
// within the print's budget, before the printer starts, so that a print cancelled then prints
// nothing), and pages are drawn there. A cancel flag stops the building between notes and a
// PDF render where it stands.
//
// Threads: the store is read on the main thread (readNotes, the constructor that takes the
// store); a view made from what was read belongs to the thread that makes it, and so does its
// document.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPageLayout>
#include <QTextFormat>
#include <QTextObjectInterface>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QPrinter;
class QTextDocument;

namespace brimwald {

class NoteManager;

// The processor time all the PDF renders of one print may take together, in seconds of the
// printing thread: a couple of pages' budgets (kPdfPageRenderBudgetSeconds), which ordinary
// PDFs, even dozens of them, stay well inside.
inline constexpr double kPrintRenderBudgetSeconds = 6;

// The object type of the pictures of the notes' attachments in a printed document.
inline constexpr int kPrintPictureObjectType = QTextFormat::UserObject + 0x43;

// Draws the pictures of the notes' attachments in a printed document: sized like the notes' own
// pictures (ImageAttachmentCell), decoded for the device only while their page is drawn.
class PrintPictureCell : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)
 public:
  struct Picture {
    QByteArray data;  // kept encoded until the page is drawn
    bool pdf = false;
    QSizeF size;      // pixels of a picture, points of a PDF page
    bool bitmapOnly = false;  // a PDF that prints as a bitmap (set by setPdfBitmapsOnly)
  };
  explicit PrintPictureCell(QObject* parent = nullptr);
  // The index the picture's character format carries.
  int add(Picture picture);
  // Tests: PDFs added from now on print as bitmaps, as where poppler cannot draw vectors.
  static void setPdfBitmapsOnly(bool bitmapsOnly);
  // Set: PDF renders stop where they stand, and what they were drawing is left out.
  void setCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  // Finds how each PDF prints (in the order they print), before any page is drawn.
  void probePdfs();

  QSizeF intrinsicSize(QTextDocument* document, int positionInDocument, const QTextFormat& format) override;
  void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int positionInDocument,
                  const QTextFormat& format) override;

 private:
  // How an attached PDF's first page prints, found the first time it is drawn.
  enum class PdfPrint { unknown, vectors, bitmap, tooComplex };
  PdfPrint probePdf(const Picture& picture);
  // The render budget of the next PDF page: the page's own, or what is left of the print's.
  double nextRenderBudget() const;
  static void drawTooComplexPage(QPainter& painter, const QRectF& rect);

  const Picture* pictureOf(const QTextFormat& format) const;
  std::vector<Picture> pictures_;
  std::map<int, PdfPrint> pdfPrints_;
  const std::atomic<bool>* cancel_ = nullptr;
  bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
  // Processor time the print's PDF renders may still take, all together (see the file comment).
  double renderSecondsLeft_;
  // The decoded images of the pictures drawn on the page being printed (by picture index).
  struct Drawn {
    QImage image;
    QRectF rect;
  };
  std::map<int, Drawn> drawn_;
};

class PrintNoteView {
 public:
  // What a print reads from the store: for each note that exists and has content, its RTFD body
  // and the bytes of its attachments that may print as pictures (a movie's large thumbnail, any
  // other attachment's own data), in store order.
  struct NoteSource {
    QByteArray body;
    std::vector<QByteArray> attachments;
  };
  using Source = std::vector<NoteSource>;
  // Main thread.
  static Source readNotes(NoteManager& store, const QStringList& noteIdentifiers);

  // Reads the notes from the store and builds the document for the layout's paper and margins.
  PrintNoteView(NoteManager& store, QStringList noteIdentifiers, const QPageLayout& layout);
  // Builds the document from what was read, on any thread; a set cancel flag stops the building
  // (the document then holds the notes built so far) and the PDF renders of its printing.
  PrintNoteView(Source source, QStringList noteIdentifiers, const QPageLayout& layout,
                const std::atomic<bool>* cancel = nullptr);
  ~PrintNoteView();
  PrintNoteView(const PrintNoteView&) = delete;
  PrintNoteView& operator=(const PrintNoteView&) = delete;

  const QStringList& noteIdentifiers() const { return noteIdentifiers_; }
  QSizeF paperSize() const { return paperSize_; }
  // The text area of one page (paper minus margins), in points.
  QSizeF pageTextSize() const { return pageTextSize_; }
  int numberOfPages() const;
  double viewHeight() const { return numberOfPages() * pageTextSize_.height(); }
  // The printed text: U+FFFC for each picture.
  QString printedText() const;
  // The number of pictures from the notes' attachments that went in.
  int attachmentPictureCount() const { return pictureCount_; }

  QTextDocument& document() const { return *document_; }
  // Hands the document over (the view is empty afterwards).
  std::unique_ptr<QTextDocument> takeDocument();

  // Tries every attached PDF once, within the print's budget, so that drawing the pages renders
  // no more than it prints.
  void preparePictures();

  // Prints the document on the printer as it is set up. False when there is no document.
  bool print(QPrinter& printer) const;

  // The shell's document builder: the document of a new view.
  static std::unique_ptr<QTextDocument> documentForNotes(NoteManager& store, const QStringList& noteIdentifiers,
                                                         const QPageLayout& layout);
  // The shell's print job: reads the notes now (main thread) and returns what builds their
  // document, prepared for printing, on the printing thread (null when cancelled meanwhile).
  using DocumentMaker = std::function<std::unique_ptr<QTextDocument>(const std::atomic<bool>& cancel)>;
  static DocumentMaker printJobForNotes(NoteManager& store, const QStringList& noteIdentifiers,
                                        const QPageLayout& layout);

 private:
  void build(Source source, const std::atomic<bool>* cancel);

  QStringList noteIdentifiers_;
  QSizeF paperSize_;
  QSizeF pageTextSize_;
  int pictureCount_ = 0;
  std::unique_ptr<QTextDocument> document_;
  PrintPictureCell* pictures_ = nullptr;  // owned by the document
};

}  // namespace brimwald
