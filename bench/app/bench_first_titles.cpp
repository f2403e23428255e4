// The first titles on an X server, measured to the pixels: the application itself (ApplicationMain,
// in a child process of this program, on the xcb platform) opens a store of notes of about 1 KB
// of text in a throw-away home folder; this program watches the X server on a connection of its
// own for the viewer window's MapNotify, then reads the window's pixels where the list's first
// row is (the top of its rectangle, where the title line is drawn) until text shows there: most
// of the band one colour (the row's background) and enough pixels far from it (the glyphs).
//
//   1. the store is filled and its password kept in the keyring;
//   2. a first launch, not counted (it leaves the window state that later launches restore, and
//      warms the file cache);
//   3. `launches` launches, each: start of the process to the window mapped, window mapped to
//      first titles on screen; the median of each, and the goal beside the second.
//
//   bench_first_titles [notes] [launches]     default: 10000 notes, 5 launches (a smoke run:
//                                             200 notes, 1 launch)
//   bench_first_titles --window-manager <program> [notes] [launches]
//                                             the same with a window manager running (openbox)
//   bench_first_titles --app                  (the application; used by the above)
//
// The X server is the one of DISPLAY; without one an Xvfb of its own (1280x800, 24 bits) when
// the program is installed; without either the line is skipped. BRIMWALD_BENCH_FRAMES=<folder>
// keeps the band as it was last seen before the titles and with them (PNG) of every launch.
//
// Needs a Secret Service (scripts/bench runs it inside its own unlocked keyring).

#include "BenchSupport.h"
#include "BenchStoreNotes.h"
#include "app/ApplicationMain.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "support/HomeEnvironment.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using namespace brimwald;

namespace {

const QString kPassword = QStringLiteral("bench first titles password");
constexpr double kGoalMs = 33;  // two frames at 60 Hz

// Milliseconds on the monotonic clock, the same in every process of the machine.
double monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// ---- the application (child) ---------------------------------------------------------------

// Reports, on its standard output, where the viewer's first row is when the window is shown
// (before it is mapped), and the times of its own steps on the monotonic clock: shown, exposed,
// the list's first paint with rows.
class RowReporter : public QObject {
 public:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && !shown_) {
      auto* window = qobject_cast<QWidget*>(object);
      if (window && window->isWindow() && window->objectName().startsWith(QLatin1String("ViewerWindow:"))) {
        shown_ = true;
        std::printf("shown %.3f\n", monotonicMs());
        reportRow(window, "row");
      }
    } else if (event->type() == QEvent::Expose && !exposed_) {
      auto* window = qobject_cast<QWindow*>(object);
      if (window && window->isExposed() && window->objectName().startsWith(QLatin1String("ViewerWindow:"))) {
        exposed_ = true;
        std::printf("exposed %.3f\n", monotonicMs());
        std::fflush(stdout);
      }
    } else if (event->type() == QEvent::Paint && shown_ && !painted_) {
      auto* widget = qobject_cast<QWidget*>(object);
      auto* view = widget ? qobject_cast<QAbstractItemView*>(widget->parentWidget()) : nullptr;
      if (view && widget == view->viewport() && view->objectName() == QLatin1String("noteListView") && view->model() &&
          view->model()->rowCount() > 0) {
        painted_ = true;
        std::printf("rows-painted %.3f\n", monotonicMs());
        reportRow(view->window(), "row-painted");
      }
    }
    return false;
  }

 private:
  // The first row's rectangle in the window, "none" while the list has no rows.
  static void reportRow(QWidget* window, const char* name) {
    auto* view = window->findChild<QAbstractItemView*>(QStringLiteral("noteListView"));
    if (!view || !view->model() || view->model()->rowCount() == 0) {
      std::printf("%s none\n", name);
    } else {
      const QRect rect = view->visualRect(view->model()->index(0, 0));
      const QPoint topLeft = view->viewport()->mapTo(window, rect.topLeft());
      const qreal ratio = window->devicePixelRatioF();
      std::printf("%s %d %d %d %d\n", name, int(std::lround(topLeft.x() * ratio)), int(std::lround(topLeft.y() * ratio)),
                  int(std::lround(rect.width() * ratio)), int(std::lround(rect.height() * ratio)));
    }
    std::fflush(stdout);
  }

  bool shown_ = false;
  bool exposed_ = false;
  bool painted_ = false;
};

void installRowReporter() { QCoreApplication::instance()->installEventFilter(new RowReporter); }

int runApplicationHere(char* program) {
  qAddPreRoutine(installRowReporter);
  char* arguments[] = {program, nullptr};
  int count = 1;
  return runApplication(count, arguments);
}

// ---- the X server ----------------------------------------------------------------------------

// A process started here and ended (SIGTERM, then SIGKILL) with this object.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // Starts argv; keepFd (when >= 0) stays open in the child.
  bool start(std::vector<std::string> argv, int keepFd = -1) {
    std::vector<char*> raw;
    for (auto& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keepFd) ::close(fd);
      }
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// An Xvfb of this program's own: its display name once it is ready, empty when none starts.
QString startXvfb(ChildProcess& server) {
  if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) return {};
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const std::string fd = std::to_string(fds[1]);
  if (!server.start({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, fds[1])) return {};
  ::close(fds[1]);
  // Xvfb writes the display's number to the descriptor when it takes connections.
  std::string number;
  pollfd wait{fds[0], POLLIN, 0};
  char buffer[32];
  while (::poll(&wait, 1, 20000) > 0) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, size_t(got));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return {};
  return QStringLiteral(":") + QString::fromStdString(number);
}

struct XConnection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  int bitsPerPixel = 0;
  bool lsbFirst = true;
  xcb_atom_t pidAtom = 0;
  xcb_atom_t wmCheckAtom = 0;

  ~XConnection() {
    if (connection) xcb_disconnect(connection);
  }

  bool open(const QString& display) {
    int screenNumber = 0;
    connection = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
    if (xcb_connection_has_error(connection)) return false;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return false;
    root = screens.data->root;
    const int depth = screens.data->root_depth;
    for (xcb_format_iterator_t format = xcb_setup_pixmap_formats_iterator(setup); format.rem; xcb_format_next(&format)) {
      if (format.data->depth == depth) bitsPerPixel = format.data->bits_per_pixel;
    }
    lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    pidAtom = atom("_NET_WM_PID");
    wmCheckAtom = atom("_NET_SUPPORTING_WM_CHECK");
    return bitsPerPixel == 32;
  }

  xcb_atom_t atom(const char* name) const {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : 0;
    std::free(reply);
    return result;
  }

  // A CARDINAL or WINDOW property's first value.
  std::optional<uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, property, type, 0, 1), nullptr);
    std::optional<uint32_t> value;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
      value = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return value;
  }

  QSize size(xcb_window_t window) const {
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    const QSize result = reply ? QSize(reply->width, reply->height) : QSize();
    std::free(reply);
    return result;
  }

  void selectEvents(xcb_window_t window, uint32_t mask) const {
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
  }

  // The pixels of a rectangle of a viewable window; a null image while it cannot be read (the
  // window not viewable yet).
  QImage image(xcb_window_t window, const QRect& rect) const {
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(rect.x()), int16_t(rect.y()),
                      uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
        &error);
    std::free(error);
    if (!reply) return {};
    QImage result(rect.size(), QImage::Format_RGB32);
    const auto* data = xcb_get_image_data(reply);
    const int length = xcb_get_image_data_length(reply);
    const int stride = rect.width() * 4;  // 32 bits a pixel; scanlines padded to 32 bits
    if (length >= stride * rect.height()) {
      for (int y = 0; y < rect.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < rect.width(); ++x) {
          const uint8_t* p = data + y * stride + x * 4;
          line[x] = lsbFirst ? qRgb(p[2], p[1], p[0]) : qRgb(p[1], p[2], p[3]);
        }
      }
    } else {
      result = QImage();
    }
    std::free(reply);
    return result;
  }

  int fd() const { return xcb_get_file_descriptor(connection); }
};

// Whether a band of the first row shows text: at least 60% of it one colour (the background:
// neither the unpainted window nor a pattern), and glyph pixels far from that colour.
bool showsText(const QImage& band) {
  if (band.isNull()) return false;
  std::map<QRgb, int> counts;
  for (int y = 0; y < band.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(band.constScanLine(y));
    for (int x = 0; x < band.width(); ++x) ++counts[line[x] & 0xffffff];
  }
  QRgb background = 0;
  int most = 0;
  for (const auto& [colour, count] : counts) {
    if (count > most) {
      most = count;
      background = colour;
    }
  }
  const int total = band.width() * band.height();
  if (most * 10 < total * 6) return false;
  int ink = 0;
  for (const auto& [colour, count] : counts) {
    const int distance = std::abs(qRed(colour) - qRed(background)) + std::abs(qGreen(colour) - qGreen(background)) +
                         std::abs(qBlue(colour) - qBlue(background));
    if (distance >= 150) ink += count;
  }
  return ink >= 20;
}

// ---- the benchmark (parent) ----------------------------------------------------------------

struct Measured {
  double mappedMs = -1;     // start of the process to the viewer window's MapNotify
  double titlesMs = -1;     // MapNotify to the titles seen on screen
  double changedMs = -1;    // MapNotify to the first change of the band (anything painted)
  double exposedMs = -1;    // MapNotify to the application's Expose (its clock)
  double paintedMs = -1;    // MapNotify to the application's first paint of the rows (its clock)
  bool rowMoved = false;    // the first row was painted elsewhere than where it was when shown
  QString failure;
};

// The application's lines, read as they come.
class AppOutput {
 public:
  explicit AppOutput(QProcess& process) : process_(process) {}
  // The rest of the first line that begins with name + ' ', waiting at most timeoutMs.
  std::optional<QByteArray> line(const QByteArray& name, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
      buffer_ += process_.readAllStandardOutput();
      for (qsizetype end; (end = buffer_.indexOf('\n')) >= 0;) {
        const QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 1);
        lines_.push_back(line);
      }
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->startsWith(name + ' ')) {
          const QByteArray rest = it->mid(name.size() + 1);
          lines_.erase(it);
          return rest;
        }
      }
      const qint64 left = timeoutMs - timer.elapsed();
      if (left <= 0 || process_.state() == QProcess::NotRunning) return std::nullopt;
      process_.waitForReadyRead(int(std::min<qint64>(left, 200)));
    }
  }

 private:
  QProcess& process_;
  QByteArray buffer_;
  std::vector<QByteArray> lines_;
};

std::optional<QRect> parseRect(const std::optional<QByteArray>& text) {
  if (!text) return std::nullopt;
  const QList<QByteArray> parts = text->trimmed().split(' ');
  if (parts.size() != 4) return std::nullopt;
  return QRect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
}

void quitApplication(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  ::kill(pid_t(process.processId()), SIGTERM);
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished(10000);
  }
}

Measured launch(const QString& display, const QProcessEnvironment& environment, const QString& framesFolder, int number) {
  Measured measured;
  XConnection x;
  if (!x.open(display)) {
    measured.failure = QStringLiteral("cannot read the X server's pixels (a 32-bit pixel format is needed)");
    return measured;
  }
  // Every new top-level window, and (through it) the windows mapped at the top.
  x.selectEvents(x.root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);

  QProcess process;
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  AppOutput output(process);
  const double start = monotonicMs();
  process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--app")});
  if (!process.waitForStarted(60000)) {
    measured.failure = QStringLiteral("cannot start the application");
    return measured;
  }
  const auto pid = uint32_t(process.processId());

  // The viewer's MapNotify: a window of the application's process, of a window's size (Qt's
  // own small windows and a window manager's frames are not it).
  xcb_window_t window = 0;
  double mapped = -1;
  while (!window) {
    pollfd wait{x.fd(), POLLIN, 0};
    if (monotonicMs() - start > 180000 || process.state() == QProcess::NotRunning) {
      measured.failure = QStringLiteral("the viewer window was never mapped");
      quitApplication(process);
      return measured;
    }
    ::poll(&wait, 1, 100);
    while (xcb_generic_event_t* event = xcb_poll_for_event(x.connection)) {
      const double now = monotonicMs();
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_CREATE_NOTIFY) {
        // Its own map is reported to it too when a window manager has put it into a frame.
        x.selectEvents(reinterpret_cast<xcb_create_notify_event_t*>(event)->window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
      } else if (type == XCB_MAP_NOTIFY && !window) {
        const xcb_window_t candidate = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
        const QSize size = x.size(candidate);
        if (x.cardinal(candidate, x.pidAtom, XCB_ATOM_CARDINAL) == pid && size.width() >= 300 && size.height() >= 200) {
          window = candidate;
          mapped = now;
        }
      }
      std::free(event);
    }
  }
  measured.mappedMs = mapped - start;

  // Where the first row is (written before the window was mapped).
  const std::optional<QRect> row = parseRect(output.line("row", 10000));
  if (!row || row->isEmpty()) {
    measured.failure = QStringLiteral("the list had no rows when its window was shown");
    quitApplication(process);
    return measured;
  }
  // The title line and the top of the summary: the upper part of the row, inside its margins;
  // the separator at its bottom is not in it.
  const QRect band = QRect(row->x() + 4, row->y() + 2, row->width() - 8, row->height() * 2 / 5);

  QImage first, last, titles;
  for (;;) {
    const QImage image = x.image(window, band);
    const double now = monotonicMs();
    if (!image.isNull()) {
      if (first.isNull()) first = image;
      if (measured.changedMs < 0 && image != first) measured.changedMs = now - mapped;
      if (showsText(image)) {
        measured.titlesMs = now - mapped;
        titles = image;
        break;
      }
      last = image;
    }
    if (now - mapped > 20000 || process.state() == QProcess::NotRunning) {
      measured.failure = QStringLiteral("no titles on screen 20 s after the window was mapped");
      break;
    }
    // A look about every millisecond: the server also has the application's frames to put.
    pollfd wait{x.fd(), POLLIN, 0};
    ::poll(&wait, 1, 1);
    while (xcb_generic_event_t* event = xcb_poll_for_event(x.connection)) std::free(event);
  }
  if (measured.titlesMs >= 0 && measured.changedMs < 0) measured.changedMs = measured.titlesMs;

  // The application's own view of the same span.
  if (const auto exposed = output.line("exposed", 10000)) measured.exposedMs = exposed->trimmed().toDouble() - mapped;
  if (const auto painted = output.line("rows-painted", 10000)) measured.paintedMs = painted->trimmed().toDouble() - mapped;
  if (const auto paintedRow = parseRect(output.line("row-painted", 10000))) measured.rowMoved = *paintedRow != *row;

  if (!framesFolder.isEmpty()) {
    QDir().mkpath(framesFolder);
    const QString prefix = framesFolder + QStringLiteral("/launch%1-").arg(number);
    if (!last.isNull()) last.save(prefix + QStringLiteral("before.png"));
    if (!titles.isNull()) titles.save(prefix + QStringLiteral("titles.png"));
  }
  quitApplication(process);
  return measured;
}

// Starts the window manager on the display and waits until it has announced itself.
bool startWindowManager(ChildProcess& manager, const QString& program, const QString& display) {
  ::setenv("DISPLAY", display.toLocal8Bit().constData(), 1);
  if (!manager.start({program.toStdString()})) return false;
  XConnection x;
  if (!x.open(display)) return false;
  for (int i = 0; i < 500; ++i) {
    if (x.cardinal(x.root, x.wmCheckAtom, XCB_ATOM_WINDOW)) return true;
    pollfd wait{x.fd(), POLLIN, 0};
    ::poll(&wait, 1, 20);  // the manager's start, looked at every 20 ms (10 s at most)
  }
  return false;
}

int runBenchmark(int notes, int launches, const QString& windowManager) {
  const char* title = "first titles after the window is mapped";
  QString display = qEnvironmentVariable("DISPLAY");
  ChildProcess server;
  if (display.isEmpty()) display = startXvfb(server);
  if (display.isEmpty()) {
    std::printf("  %-44s skipped: no X server (DISPLAY is not set and no Xvfb could be started)\n", title);
    return 0;
  }
  if (XConnection probe; !probe.open(display)) {
    std::printf("  %-44s skipped: the X server %s cannot be read (not reachable, or no 32-bit pixels)\n", title,
                qPrintable(display));
    return 0;
  }
  ChildProcess manager;
  if (!windowManager.isEmpty() && !startWindowManager(manager, windowManager, display)) {
    std::printf("  %-44s skipped: the window manager %s did not start\n", title, qPrintable(windowManager));
    return 0;
  }

  QTemporaryDir dir;
  QProcessEnvironment environment = test::homeEnvironment(dir.path());
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  environment.insert(QStringLiteral("DISPLAY"), display);
  std::printf("%d notes on %s%s: filling the store...\n", notes, qPrintable(display),
              windowManager.isEmpty() ? " (no window manager)" : qPrintable(QStringLiteral(" with ") + windowManager));
  std::fflush(stdout);
  if (!bench::fillStoreWithNotes(dir.path() + QStringLiteral("/home/.local/share/Brimwald"), notes, kPassword) ||
      KeychainPasswordItem::databasePassword().savePassword(kPassword)) {
    std::fprintf(stderr, "cannot fill the store or reach the keyring\n");
    return 1;
  }
  const QString frames = qEnvironmentVariable("BRIMWALD_BENCH_FRAMES");
  std::printf("a first launch, not counted (load average %s)\n", bench::loadAverage().c_str());
  std::fflush(stdout);
  {
    const Measured warm = launch(display, environment, QString(), 0);
    if (!warm.failure.isEmpty()) {
      std::fprintf(stderr, "the first launch failed: %s\n", qPrintable(warm.failure));
      return 1;
    }
  }
  std::vector<double> mappedTimes, titleTimes;
  bool moved = false;
  for (int i = 1; i <= launches; ++i) {
    const Measured m = launch(display, environment, frames, i);
    if (!m.failure.isEmpty()) {
      std::fprintf(stderr, "launch %d failed: %s\n", i, qPrintable(m.failure));
      return 1;
    }
    std::printf("  launch %d: mapped %.1f ms after the start; after the map: titles on screen %.1f ms, first change"
                " %.1f ms (the application: exposed %.1f ms, rows painted %.1f ms)\n",
                i, m.mappedMs, m.titlesMs, m.changedMs, m.exposedMs, m.paintedMs);
    std::fflush(stdout);
    mappedTimes.push_back(m.mappedMs);
    titleTimes.push_back(m.titlesMs);
    moved = moved || m.rowMoved;
  }
  if (moved) std::printf("  (the first row was painted elsewhere than where it was when the window was shown)\n");
  const double mapped = bench::median(mappedTimes);
  const double titles = bench::median(titleTimes);
  std::printf("  %-44s %8.1f ms   no goal (start of the process to MapNotify, median of %d)\n", "window mapped",
              mapped, launches);
  std::printf("  %-44s %8.1f ms   goal < %.0f ms, two frames (%s; median of %d, %d notes)\n", title, titles, kGoalMs,
              titles < kGoalMs ? "met" : "NOT met", launches, notes);
  std::printf("  (load average %s at the end)\n", bench::loadAverage().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--app") == 0) return runApplicationHere(argv[0]);
  QCoreApplication application(argc, argv);
  int first = 1;
  QString windowManager;
  if (argc >= 3 && std::strcmp(argv[1], "--window-manager") == 0) {
    windowManager = QString::fromLocal8Bit(argv[2]);
    first = 3;
  }
  const int notes = argc > first ? std::atoi(argv[first]) : bench::normalOrSmoke(10000, 200);
  const int launches = argc > first + 1 ? std::atoi(argv[first + 1]) : bench::normalOrSmoke(5, 1);
  return runBenchmark(notes, std::max(1, launches), windowManager);
}
