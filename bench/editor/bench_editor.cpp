// The note editor's costly paths next to what they cannot avoid:
// - a keystroke in a 1 MB note next to one in a 1 KB note (goal: within 2x);
// - a keystroke in a paragraph of 1 M characters, in words and unbroken (goal: under 16 ms),
//   and pasting 5 MB in one line (goal: under 2 s);
// - large HTML pastes (200,000 paragraphs each with its own margin, 300,000 spans in 500 font
//   sizes, a 100 x 1000 and a 1000 x 1000 table): the longest pause of the main thread's event
//   loop (goal: under 0.1 s), the time until the text is in and laid out (the tables: goal
//   linear in their rows) and the peak memory;
// - showing a note of 300,000 paragraphs each with its own indent (goal: drawn in under 1 s,
//   the longest pause under 0.1 s);
// - notes of 300,000 paragraphs (plain, and each with its own indent) and a 5 MB line: the first
//   key after opening, Ctrl+End (goals: under 0.1 s) and a keystroke at the start, in the middle
//   and at the end (goal: under 16 ms); the scroll bar's thumb dragged to the middle of the
//   300,000 paragraphs, until the text there is drawn (goal: under 0.1 s);
// - the tray's preview of a 300,000-paragraph note scrolled to its end: its memory then next to
//   its memory at the start (goal: within 2x);
//   each pause timed on the clock and as the processor time the main thread spent in it (which
//   a busy machine's other processes do not lengthen);
// - snapshot and save of a 100 KB note next to the store write of the same package alone;
// - the excerpt of a hit at the end of a 700 KB text next to one at its start (goal: within 2x);
// - drawing the body with 10,000 search hits shown;
// - loading a note with a 200 MB attachment next to one with a 200 KB attachment (goal: 1.5x);
// - printing a note with ten PDFs that each ask for far more drawing than the print's budget,
//   as the Print command's job does (the store read on the main thread, the rest on a worker):
//   the main thread's longest busy time while the job runs (goal: under 0.1 s; --print runs only
//   this one).
// Runs offscreen on a real store in a temporary folder; prints seconds per run and the ratios.

#include "app/StatusViewController.h"
#include "editor/NoteViewController.h"
#include "editor/PrintNoteView.h"
#include "kit/DocumentPrinting.h"
#include "viewer/SearchTermHighlighter.h"
#include "foundation/Clock.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/UserDefaults.h"
#include "richtext/Rtfd.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"

#include "BenchSupport.h"
#include "EventLoopPauses.h"
#include "editor/IndentedParagraphs.h"
#include "editor/LargeHtmlSamples.h"
#include "kit/PdfSamples.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QScrollBar>
#include <QApplication>
#include <QMimeData>
#include <QPrinter>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QThreadPool>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>

using namespace brimwald;

namespace {

using bench::measurePauses;
using bench::Pauses;
using bench::secondsPerRun;
using test::htmlTable;
using test::sizedSpans;
using test::styledParagraphs;

QString words(qsizetype length) {
  static const QStringList pool = {"note", "garden", "river", "quiet", "morning", "letter", "window", "Brimwald"};
  QString text;
  QRandomGenerator random(7);
  while (text.size() < length) {
    text += pool[random.bounded(int(pool.size()))];
    text += random.bounded(12) == 0 ? u'\n' : u' ';
  }
  text.truncate(length);
  return text;
}

Attributes bodyAttributes() {
  Attributes a;
  a.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  return a;
}

QString storeNote(NoteManager& store, const AttributedString& text, std::shared_ptr<Paperclips> clips = nullptr) {
  const QString id = newIdentifier(IdentifierPrefixes::note);
  Note note(id, "", 700'000'000, 700'000'000, "UTC", HardcodedFolderIdentifiers::unfiled, "", false, 0, 0);
  auto package = std::make_shared<NotePackage>(note, std::nullopt, rtfdData(text),
                                               clips ? clips : std::make_shared<Paperclips>(),
                                               std::make_shared<TagAssignmentLog>());
  SaveRequest request({SaveTransaction(SaveTransactionType::addNotePackage, package)});
  if (!store.saveRequest(request)) std::fprintf(stderr, "store write failed\n");
  return id;
}

void report(const char* what, double seconds) { std::printf("%-58s %10.6f s\n", what, seconds); }

// Whether the view's document is laid out to its end (Qt lays a large one out in steps).
bool laidOutToTheEnd(TextView& view) {
  const QTextBlock last = view.document()->lastBlock();
  return last.layout() && last.layout()->lineCount() > 0;
}

// A paste of html into a small text, from the paste until the text is in and laid out; the
// seconds that took.
double benchHtmlPaste(const char* what, const QString& html) {
  QWidget window;
  window.resize(800, 600);
  auto* view = new TextView(&window);
  view->resize(800, 600);
  window.show();
  view->setAttributedString(AttributedString(QStringLiteral("paste here"), bodyAttributes()));
  view->setSelectedRange({5, 0});
  QMimeData data;
  data.setHtml(html);
  const quint64 revision = view->textRevision();
  const double residentBefore = bench::residentMegabytes();
  bench::resetPeakResident();
  const Pauses pauses = measurePauses(*view, [&] { view->pasteMimeData(data); }, [&](const Pauses&) {
    return !view->pasteInProgress() && view->textRevision() != revision && !view->showsPartsPending() &&
           laidOutToTheEnd(*view);
  });
  std::printf("%-58s %10.6f s (goal < 0.1)\n", (QByteArray(what) + ", longest pause").constData(), pauses.longest);
  std::printf("%-58s %10.6f s (goal < 0.1)\n", (QByteArray(what) + ", longest pause, main thread's work").constData(),
              pauses.longestWork);
  std::printf("%-58s %10.6f s (%lld characters)\n", (QByteArray(what) + ", in and laid out").constData(),
              pauses.total, static_cast<long long>(view->textStorage().length()));
  const double peak = bench::peakResidentMegabytes();
  std::printf("%-58s %10.1f MB (over the %.1f MB before; HTML %.1f MB)\n",
              (QByteArray(what) + ", peak memory").constData(), peak - residentBefore, residentBefore,
              html.size() * 2 / 1e6);
  return pauses.total;
}

constexpr const char* kTablePasteArgument = "--table-paste";
constexpr const char* kSecondsMark = "@seconds";

// The paste of a rows x 1000 table, in a child process of this program: its peak memory is
// then the paste's own, not what the benchmarks before it left in this process. Prints the
// child's figures; the seconds until the text was in and laid out (-1: the child failed).
double tablePasteInChild(int rows) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kTablePasteArgument), QString::number(rows)});
  child.waitForFinished(-1);
  double seconds = -1;
  for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
    if (line.startsWith(kSecondsMark)) seconds = line.mid(qsizetype(std::strlen(kSecondsMark))).trimmed().toDouble();
    else if (!line.isEmpty()) std::printf("%s\n", line.constData());
  }
  if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) return -1;
  return seconds;
}

// A print of a note with ten PDFs whose drawing fans out far beyond the print's render budget,
// run as the Print command's job runs it: the store read on the main thread, the document made,
// its PDFs tried and its pages drawn on a worker while the main thread turns its event loop.
void benchPrintOfComplexPdfs(NoteManager& store, const QString& folder) {
  const int pdfs = bench::normalOrSmoke(10, 1);
  auto clips = std::make_shared<Paperclips>();
  for (int i = 0; i < pdfs; ++i) {
    clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("plan%1.pdf").arg(i),
                            "com.adobe.pdf", test::fanOutPdf(bench::normalOrSmoke(10, 3)), QByteArray("t"),
                            QByteArray("T"), PaperclipStatus::new_));
  }
  const QString note = storeNote(store, AttributedString(words(20'000), bodyAttributes()), clips);
  QScrollArea window;
  window.resize(800, 600);
  window.show();
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(folder + QStringLiteral("/printed.pdf"));
  printer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(72, 72, 72, 72),
                                    QPageLayout::Point));
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  double reading = 0;
  const Pauses pauses = measurePauses(
      window,
      [&] {
        const double before = bench::threadSeconds();
        PrintNoteView::DocumentMaker make = PrintNoteView::printJobForNotes(store, {note}, printer.pageLayout());
        reading = bench::threadSeconds() - before;
        QThreadPool::globalInstance()->start([&, make] {
          if (std::unique_ptr<QTextDocument> document = make(cancel)) printDocumentPages(*document, printer, {&cancel, {}});
          done = true;
        });
      },
      [&](const Pauses&) { return done.load(); });
  std::printf("%-58s %10.6f s (goal < 0.1)\n",
              qPrintable(QStringLiteral("print of %1 complex PDFs, longest pause").arg(pdfs)), pauses.longest);
  std::printf("%-58s %10.6f s (goal < 0.1)\n", "the same, longest pause, main thread's work", pauses.longestWork);
  std::printf("%-58s %10.6f s\n", "the same, reading the store on the main thread", reading);
  std::printf("%-58s %10.6f s\n", "the same, until printed, on the clock", pauses.total);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc == 3 && QByteArray(argv[1]) == kTablePasteArgument) {
    // One table paste in a process of its own (run by tablePasteInChild).
    const int rows = QByteArray(argv[2]).toInt();
    const double seconds =
        benchHtmlPaste(qPrintable(QStringLiteral("paste of a %1 x 1000 table").arg(rows)), htmlTable(rows, 1000));
    std::printf("%s %f\n", kSecondsMark, seconds);
    return 0;
  }
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.path() + "/Brimwald.conf"));
  NoteManager store(dir.path());
  if (!store.createDatabase("bench password")) {
    std::fprintf(stderr, "cannot create a store\n");
    return 1;
  }
  auto clock = SystemClock::shared();
  if (argc == 2 && QByteArray(argv[1]) == "--print") {
    benchPrintOfComplexPdfs(store, dir.path());
    return 0;
  }

  // Keystrokes.
  const QString small = storeNote(store, AttributedString(words(1024), bodyAttributes()));
  const QString large = storeNote(store, AttributedString(words(1024 * 1024), bodyAttributes()));
  auto keystroke = [&](const QString& note) {
    NoteViewController editor(store, clock);
    editor.resize(800, 600);
    editor.specifyRepresentedNoteIdentifier(note);
    TextView* view = editor.contentTextView();
    while (view->showsPartsPending()) QCoreApplication::processEvents();  // the parts near the top come in
    const qsizetype middle = view->textStorage().length() / 2;
    const double seconds = secondsPerRun([&] { view->replaceCharactersByUser({middle, 0}, "a"); });
    editor.setDirty(false);
    return seconds;
  };
  const double keySmall = keystroke(small);
  const double keyLarge = keystroke(large);
  report("keystroke in a 1 KB note", keySmall);
  report("keystroke in a 1 MB note", keyLarge);
  std::printf("%-58s %10.2f (goal <= 2)\n", "ratio", keyLarge / keySmall);

  // One paragraph of a million characters: a keystroke (the edit and laying out what it
  // changed), and a paste of 5 MB in one line until it is drawn.
  {
    auto paragraph = [](qsizetype length, bool spaces) {
      QString text;
      text.reserve(length);
      for (qsizetype i = 0; i < length; ++i) text += spaces && i % 7 == 6 ? QChar(u' ') : QChar(char16_t(u'a' + i % 26));
      return text;
    };
    const qsizetype length = bench::normalOrSmoke<qsizetype>(1'000'000, 20'000);
    auto layOut = [](TextView* view) {
      QTextDocument* document = view->document();
      document->documentLayout()->blockBoundingRect(document->lastBlock());
    };
    for (const bool spaces : {true, false}) {
      const QString note = storeNote(store, AttributedString(paragraph(length, spaces), bodyAttributes()));
      NoteViewController editor(store, clock);
      editor.resize(800, 600);
      editor.show();
      editor.specifyRepresentedNoteIdentifier(note);
      TextView* view = editor.contentTextView();
      while (view->showsPartsPending()) QCoreApplication::processEvents();
      layOut(view);
      const qsizetype middle = view->textStorage().length() / 2;
      const double seconds = secondsPerRun([&] {
        view->replaceCharactersByUser({middle, 0}, "a");
        layOut(view);
      });
      editor.setDirty(false);
      std::printf("%-58s %10.6f s (goal < 0.016)\n",
                  spaces ? "keystroke in a 1 M-character paragraph of words" : "keystroke in a 1 M-character unbroken line",
                  seconds);
    }
    {
      const QString note = storeNote(store, AttributedString(QStringLiteral("paste here"), bodyAttributes()));
      NoteViewController editor(store, clock);
      editor.resize(800, 600);
      editor.show();
      editor.specifyRepresentedNoteIdentifier(note);
      TextView* view = editor.contentTextView();
      QMimeData data;
      data.setText(paragraph(bench::normalOrSmoke<qsizetype>(5'000'000, 50'000), false));
      const auto start = std::chrono::steady_clock::now();
      view->setSelectedRange({5, 0});
      view->pasteMimeData(data);
      // A large paste is read on a worker and shown in slices behind its sheet.
      while (view->pasteInProgress()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      view->viewport()->repaint();
      const double shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      while (!!view->showsPartsPending()) QCoreApplication::processEvents();
      layOut(view);
      const double laidOut = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      editor.setDirty(false);
      std::printf("%-58s %10.6f s (goal < 2)\n", "paste of 5 MB in one line, until drawn", shown);
      std::printf("%-58s %10.6f s\n", "the same, until all of it is laid out", laidOut);
    }
  }

  // A note of 300,000 paragraphs, each with its own indent, shown.
  {
    const int count = bench::normalOrSmoke(300'000, 3'000);
    AttributedString text = test::indentedParagraphs(count, 997, bodyAttributes());
    QWidget window;
    window.resize(800, 600);
    auto* view = new TextView(&window);
    view->resize(800, 600);
    window.show();
    QCoreApplication::processEvents();
    const Pauses pauses = measurePauses(*view, [&] { view->setAttributedString(std::move(text)); },
                                        [&](const Pauses& now) {
      return now.firstDrawn > 0 && !view->showsPartsPending() && laidOutToTheEnd(*view);
    });
    std::printf("%-58s %10.6f s (goal < 1)\n", "note of 300,000 indented paragraphs, until drawn", pauses.firstDrawn);
    std::printf("%-58s %10.6f s (goal < 0.1)\n", "the same, longest pause", pauses.longest);
    std::printf("%-58s %10.6f s (goal < 0.1)\n", "the same, longest pause, main thread's work", pauses.longestWork);
    std::printf("%-58s %10.6f s\n", "the same, until all of it is laid out", pauses.total);
  }

  // Notes of very many paragraphs and a 5 MB line: keys wherever the caret is.
  {
    const int count = bench::normalOrSmoke(300'000, 3'000);
    const qsizetype lineLength = bench::normalOrSmoke<qsizetype>(5'000'000, 50'000);
    auto plainLines = [count] {
      QString text;
      for (int i = 0; i < count; ++i) text += QStringLiteral("line %1\n").arg(i);
      return AttributedString(text, bodyAttributes());
    };
    auto oneLine = [lineLength] {
      QString text;
      text.reserve(lineLength);
      for (qsizetype i = 0; i < lineLength; ++i) text += i % 7 == 6 ? QChar(u' ') : QChar(char16_t(u'a' + i % 26));
      return AttributedString(text, bodyAttributes());
    };
    const struct {
      const char* name;
      std::function<AttributedString()> text;
    } notes[] = {
        {"300,000 paragraphs", plainLines},
        {"300,000 indented paragraphs", [count] { return test::indentedParagraphs(count, count, bodyAttributes()); }},
        {"a 5 MB line", oneLine},
    };
    auto line = [](const QByteArray& what, double seconds, const char* goal) {
      std::printf("%-58s %10.6f s (goal < %s) %s\n", what.constData(), seconds, goal,
                  seconds < QByteArray(goal).toDouble() ? "met" : "MISSED");
    };
    for (const auto& note : notes) {
      QWidget window;
      window.resize(800, 600);
      auto* view = new TextView(&window);
      view->resize(800, 600);
      window.show();
      QCoreApplication::processEvents();
      auto layOutAndDraw = [view] {
        QTextDocument* document = view->document();
        document->documentLayout()->blockBoundingRect(document->lastBlock());
        view->viewport()->repaint();
      };
      auto drain = [view] {
        while (view->showsPartsPending()) QCoreApplication::processEvents();
      };
      view->setAttributedString(note.text());
      const QByteArray name(note.name);
      line(name + ": first key after opening", bench::timeMs([&] {
             view->replaceCharactersByUser({0, 0}, "a");
             layOutAndDraw();
           }) / 1000, "0.1");
      drain();
      const double start = secondsPerRun([&] {
        view->replaceCharactersByUser({1, 0}, "a");
        layOutAndDraw();
      });
      line(name + ": keystroke at the start", start, "0.016");
      const qsizetype middle = view->textStorage().length() / 2;
      view->setSelectedRange({middle, 0});
      drain();
      const double inTheMiddle = secondsPerRun([&] {
        view->replaceCharactersByUser(view->selectedRange(), "a");
        layOutAndDraw();
      });
      line(name + ": keystroke in the middle", inTheMiddle, "0.016");
      QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::ControlModifier);
      line(name + ": Ctrl+End", bench::timeMs([&] {
             QApplication::sendEvent(view, &end);
             layOutAndDraw();
           }) / 1000, "0.1");
      drain();
      const double atTheEnd = secondsPerRun([&] {
        view->replaceCharactersByUser(view->selectedRange(), "a");
        layOutAndDraw();
      });
      line(name + ": keystroke at the end", atTheEnd, "0.016");
    }
    // The scroll bar's thumb dragged from the top to the middle of the note: the text there
    // shown anew and drawn.
    {
      QWidget window;
      window.resize(800, 600);
      auto* view = new TextView(&window);
      view->resize(800, 600);
      window.show();
      QCoreApplication::processEvents();
      view->setAttributedString(plainLines());
      while (view->showsPartsPending()) QCoreApplication::processEvents();
      QScrollBar* bar = view->scrollBar();
      QStyleOptionSlider option;
      option.initFrom(bar);
      option.orientation = Qt::Vertical;
      option.maximum = bar->maximum();
      option.sliderPosition = option.sliderValue = bar->value();
      option.singleStep = bar->singleStep();
      option.pageStep = bar->pageStep();
      const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
      const QPoint from = thumb.center();
      const QPoint to(from.x(), bar->height() / 2);
      QMouseEvent press(QEvent::MouseButtonPress, from, bar->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
      QApplication::sendEvent(bar, &press);
      QMouseEvent move(QEvent::MouseMove, to, bar->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      const double dragged = bench::timeMs([&] {
                               QApplication::sendEvent(bar, &move);
                               view->viewport()->repaint();
                             }) / 1000;
      QMouseEvent release(QEvent::MouseButtonRelease, to, bar->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                          Qt::NoModifier);
      QApplication::sendEvent(bar, &release);
      const QString& text = view->textStorage().string();
      const qsizetype shown = view->characterIndexAt(QPoint(4, 4));
      const qsizetype lineStart = text.lastIndexOf(u'\n', std::max<qsizetype>(0, shown - 1)) + 1;
      line(QByteArray("drag the scroll bar to the middle of 300,000 paragraphs, until drawn"), dragged, "0.1");
      std::printf("%-58s %10s\n", "the same, the first line shown",
                  qPrintable(text.mid(lineStart, text.indexOf(u'\n', lineStart) - lineStart)));
    }
  }

  // The tray's preview of a long note, scrolled from its start to its end.
  {
    const int count = bench::normalOrSmoke(300'000, 3'000);
    const double before = bench::residentMegabytes();
    auto* view = new StatusTextView;
    view->resize(340, 376);
    view->show();
    view->setAttributedString(test::indentedParagraphs(count, 997, bodyAttributes()));
    while (view->showsPartsPending()) QCoreApplication::processEvents();
    const double atStart = bench::residentMegabytes() - before;
    QScrollBar* bar = view->verticalScrollBar();
    while (view->shownEnd() < view->attributedString().length()) {
      bar->setValue(bar->maximum());
      while (view->showsPartsPending()) QCoreApplication::processEvents();
    }
    view->grab();
    const double atEnd = bench::residentMegabytes() - before;
    delete view;
    std::printf("%-58s %10.1f MB\n", "tray preview of 300,000 paragraphs, memory at the start", atStart);
    std::printf("%-58s %10.1f MB (goal < %.1f, 2x the start) %s\n", "the same scrolled to its end", atEnd,
                2 * atStart, atEnd < 2 * atStart ? "met" : "MISSED");
  }

  // Large HTML pastes (the table, the slowest, last).
  const double styledPaste = benchHtmlPaste("paste of 200,000 paragraphs with their own margins",
                                            styledParagraphs(bench::normalOrSmoke(200'000, 2'000)));
  std::printf("%-58s %10.6f s (goal < 5) %s\n", "the same, in and laid out", styledPaste,
              styledPaste < 5 ? "met" : "MISSED");
  benchHtmlPaste("paste of 300,000 spans in 500 font sizes", sizedSpans(bench::normalOrSmoke(300'000, 3'000)));
  {
    // 1,000 cells a row; past the first 100 rows each row is one line.
    const int fewRows = bench::normalOrSmoke(100, 3);
    const int manyRows = bench::normalOrSmoke(1000, 30);
    const double few = tablePasteInChild(fewRows);
    const double many = tablePasteInChild(manyRows);
    std::printf("%-58s %10.2f (goal <= %d, the ratio of the rows)\n", "ratio of the times", many / few,
                manyRows / fewRows);
  }

  // Snapshot and save of 100 KB next to the store write alone.
  const AttributedString hundred(words(100 * 1024), bodyAttributes());
  const QString saved = storeNote(store, hundred);
  {
    NoteViewController editor(store, clock);
    editor.specifyRepresentedNoteIdentifier(saved);
    const double editorSave = secondsPerRun([&] {
      editor.setDirty(true);
      editor.saveNote();
    });
    const auto snapshot = noteTextSnapshot(hundred);
    const QString content = store.contentForNote(saved)->identifier;
    const double storeAlone = secondsPerRun([&] {
      Note note(saved, snapshot->summary, 700'000'000, 700'000'000, "UTC", HardcodedFolderIdentifiers::unfiled,
                snapshot->searchable, false, 0, 0);
      auto package = std::make_shared<NotePackage>(note, content, snapshot->rtfdData, std::make_shared<Paperclips>(),
                                                   std::make_shared<TagAssignmentLog>());
      SaveRequest request({SaveTransaction(SaveTransactionType::updateNotePackage, package)});
      store.saveRequest(request);
    });
    report("snapshot and save of 100 KB by the editor", editorSave);
    report("the same store write alone", storeAlone);
    std::printf("%-58s %10.2f\n", "ratio", editorSave / storeAlone);
  }

  // Excerpts.
  {
    SearchTermHighlighter highlighter;
    const QString base = words(700 * 1024);
    const QString atStart = "zebracorn " + base;
    const QString atEnd = base + " zebracorn";
    const SearchInfo search{"zebracorn", false};
    const double start = secondsPerRun([&] { highlighter.highlightedExcerpt(atStart, bodyAttributes(), search); });
    const double end = secondsPerRun([&] { highlighter.highlightedExcerpt(atEnd, bodyAttributes(), search); });
    report("excerpt, hit at the start of 700 KB", start);
    report("excerpt, hit at the end of 700 KB", end);
    std::printf("%-58s %10.2f (goal <= 2)\n", "ratio", end / start);
  }

  // Drawing 10,000 hits.
  {
    QString text;
    for (int i = 0; i < 10'000; ++i) text += QStringLiteral("hit word ");
    NoteViewController editor(store, clock);
    editor.resize(800, 600);
    editor.show();
    const QString note = storeNote(store, AttributedString(text, bodyAttributes()));
    editor.specifyRepresentedNoteIdentifier(note);
    editor.highlightSearchTerms({"hit", false});
    std::printf("%-58s %10zu\n", "hits shown", editor.contentTextView()->shownSearchHits().size());
    report("repaint of the body with 10,000 hits", secondsPerRun([&] { editor.contentTextView()->viewport()->grab(); }));
    editor.searchTermHighlighter().forgetHighlighting();
  }

  // Loading a note with a large attachment.
  {
    auto withAttachment = [&](qsizetype bytes) {
      auto clips = std::make_shared<Paperclips>();
      clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), "file.bin", "public.data",
                              QByteArray(bytes, 'x'), QByteArray(2000, 't'), QByteArray(20000, 'T'),
                              PaperclipStatus::new_));
      return storeNote(store, AttributedString("attachment note", bodyAttributes()), clips);
    };
    const QString smallNote = withAttachment(200 * 1024);
    const QString largeNote = withAttachment(200 * 1024 * 1024);
    NoteViewController editor(store, clock);
    const double loadSmall = secondsPerRun([&] { editor.specifyRepresentedNoteIdentifier(smallNote); });
    const double loadLarge = secondsPerRun([&] { editor.specifyRepresentedNoteIdentifier(largeNote); });
    report("load of a note with a 200 KB attachment", loadSmall);
    report("load of a note with a 200 MB attachment", loadLarge);
    std::printf("%-58s %10.2f (goal <= 1.5)\n", "ratio", loadLarge / loadSmall);
  }

  // Opening a note with thousands of attachments: the main thread's processor time until the
  // note is shown (each thumbnail is a sealed file of its own), then until every thumbnail is in.
  {
    const int count = bench::normalOrSmoke(5'000, 100);
    auto clips = std::make_shared<Paperclips>();
    for (int i = 0; i < count; ++i) {
      clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("%1.jpg").arg(i),
                              "public.jpeg", QByteArray(100, 'x'), QByteArray(2000, 't'), QByteArray(2000, 'T'),
                              PaperclipStatus::new_));
    }
    const QString note = storeNote(store, AttributedString("attachments", bodyAttributes()), clips);
    NoteViewController editor(store, clock);
    editor.resize(800, 600);
    const auto threadSeconds = [] {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    };
    const auto wall = std::chrono::steady_clock::now();
    const double before = threadSeconds();
    editor.specifyRepresentedNoteIdentifier(note);
    const double opening = threadSeconds() - before;
    const auto waiting = [&] {
      const auto& items = editor.paperclips()->_items;
      return std::any_of(items.begin(), items.end(), [](const Paperclip& c) { return !c.thumbnailData; });
    };
    // Sleeps until an event comes (the timed processEvents never waits: it would spin and count
    // its own loop as the editor's work); the timer only guards against a last batch missed.
    QTimer guard;
    guard.start(100);
    while (waiting()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double allIn = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::printf("%-58s %10.6f s (goal < 0.1)\n",
                qPrintable(QStringLiteral("open a note of %1 attachments, main thread").arg(count)), opening);
    std::printf("%-58s %10.6f s\n", "every thumbnail in, on the clock", allIn);
    std::printf("%-58s %10.6f s\n", "every thumbnail in, main thread", threadSeconds() - before);
  }

  benchPrintOfComplexPdfs(store, dir.path());
  return 0;
}
