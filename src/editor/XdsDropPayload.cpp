/*
 * Carries out the target's side of an X11 direct save. An event filter on Qt's connection keeps
 * the source window and time of the latest drag, and forCurrentDrop combines them with the name
 * read from that window into a payload. writeFiles then opens a second connection, stores the
 * destination URI on the source window, requests the conversion and starts a thread that waits in
 * converse. The outcome is posted to the main queue, and the destructor stops and joins the thread
 * before releasing what it uses. watchDrags has to succeed first, or no drag counts as offered.
 */
#include "editor/XdsDropPayload.h"

#include "editor/MediaDropHandler.h"
#include "foundation/MainQueue.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <cstdlib>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace brimwald {

namespace {

// xcb hands out replies, events and errors as malloc'd memory, so they are released with free; an
// empty reply is fine.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Waits for the server's reply. The 0 asks it to create a missing atom, so XCB_ATOM_NONE comes
// back only when the request itself fails.
xcb_atom_t internAtom(xcb_connection_t* connection, const QByteArray& name) {
  const Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()),
                            nullptr),
      &std::free);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Null without a QGuiApplication or when Qt runs on another platform than X11; callers take that
// as "no direct save here".
xcb_connection_t* qtConnection() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// Notes the source window and time of the drag now over one of our windows, from the client
// messages the source sends (Qt handles them after us and keeps both to itself).
class DragSourceWatcher final : public QAbstractNativeEventFilter {
 public:
  explicit DragSourceWatcher(xcb_connection_t* connection)
      : enter_(internAtom(connection, "XdndEnter")),
        position_(internAtom(connection, "XdndPosition")),
        drop_(internAtom(connection, "XdndDrop")),
        leave_(internAtom(connection, "XdndLeave")),
        directSave_(internAtom(connection, XdsDropPayload::kType)) {}

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, as drag messages are: 161 & 0x7f gives 33,
    // XCB_CLIENT_MESSAGE.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    // An atom that could not be interned is XCB_ATOM_NONE, so a message of that type would match
    // it by accident.
    if (client->format != 32 || client->type == XCB_ATOM_NONE) return false;
    const uint32_t* data = client->data.data32;
    if (client->type == enter_) {
      source = data[0];
      // XdndEnter carries no time; the reset keeps the previous drag's time from being used before
      // the first position message.
      time = XCB_CURRENT_TIME;
    } else if (client->type == position_) {
      source = data[0];
      time = data[3];
    } else if (client->type == drop_) {
      source = data[0];
      time = data[2];
    } else if (client->type == leave_) {
      // Only a leave clears the source. A drop keeps it, since isOffered and forCurrentDrop read
      // it while Qt delivers the drop.
      source = XCB_WINDOW_NONE;
    }
    return false;  // Qt handles the drag as always
  }

  xcb_atom_t directSave() const { return directSave_; }

  xcb_window_t source = XCB_WINDOW_NONE;
  xcb_timestamp_t time = XCB_CURRENT_TIME;

 private:
  xcb_atom_t enter_, position_, drop_, leave_, directSave_;
};

DragSourceWatcher* watcher = nullptr;  // main thread; lives as long as the process

// What the waiting thread needs; plain values, so that it never touches the payload.
struct Conversation {
  xcb_connection_t* connection;
  xcb_window_t requestor;
  xcb_atom_t selection, directSave, uriList, incr;
  xcb_timestamp_t time;
  bool offersUriList;
  // An eventfd that becomes readable when the payload is destroyed. Like the connection it belongs
  // to the payload, which joins the thread before closing either.
  int stop;
};

// Waits for the answer to our conversion; the property it is in (XCB_ATOM_NONE: the source
// refused), or nothing when told to stop or the connection broke.
std::optional<xcb_atom_t> awaitNotify(const Conversation& c) {
  const int fd = xcb_get_file_descriptor(c.connection);
  while (true) {
    // Queued events are drained before sleeping: an earlier round trip may already have read the
    // answer off the socket, and poll would then wait for bytes that never come.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c.connection)) {
      const Reply<xcb_generic_event_t> owned(event, &std::free);
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      if (notify->requestor != c.requestor || notify->selection != c.selection) continue;
      return notify->property;
    }
    if (xcb_connection_has_error(c.connection)) return std::nullopt;
    // No timeout: only data from the display or the stop signal ends the sleep.
    pollfd fds[2] = {{fd, POLLIN, 0}, {c.stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
    if (fds[1].revents) return std::nullopt;
  }
}

// The bytes of an answer property (deleted as read); nothing when it is too long, sent in
// pieces (INCR) or not text.
std::optional<QByteArray> takeProperty(const Conversation& c, xcb_atom_t property, int maxBytes) {
  // The length is counted in 4-byte units, rounded up: 16 bytes ask for 4 units, 17 for 5. The 1
  // deletes the property once it has been read to its end.
  const Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c.connection,
                             xcb_get_property(c.connection, 1, c.requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                              uint32_t(maxBytes + 3) / 4),
                             nullptr),
      &std::free);
  // A property that does not exist has format 0 and is turned away here as well.
  if (!reply || reply->type == c.incr || reply->format != 8 || reply->bytes_after > 0) return std::nullopt;
  const int length = xcb_get_property_value_length(reply.get());
  // Rounding up can let in up to three bytes too many, such as 20 for a cap of 17.
  if (length > maxBytes) return std::nullopt;
  return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
}

// The local files of a text/uri-list (comments and other schemes left out).
QStringList localFilesOf(const QByteArray& list) {
  QStringList files;
  for (const QByteArray& raw : list.split('\n')) {
    // The list's lines end in CRLF; splitting at the line feed leaves a carriage return, which
    // trimming removes.
    const QByteArray line = raw.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
    if (url.isValid() && url.isLocalFile()) files.append(url.toLocalFile());
  }
  return files;
}

// filesInstead is filled only after an "F", and may be empty even then if the list names no local
// file.
struct Outcome {
  DropPayload::Answer answer;
  QStringList filesInstead;
};

// The waiting thread: the answer, then for "F" the drag's own files. Nothing when there is no
// answer to hand on.
std::optional<Outcome> converse(const Conversation& c) {
  const std::optional<xcb_atom_t> property = awaitNotify(c);
  if (!property) return std::nullopt;  // stopped, or the display is gone: the sheet stays
  std::optional<QByteArray> answer;
  if (*property != XCB_ATOM_NONE) answer = takeProperty(c, *property, 16);
  // A refused conversion, an unreadable property and an empty one all count as "E".
  const char code = answer && !answer->isEmpty() ? answer->at(0) : 'E';
  if (code == 'S') return Outcome{DropPayload::Answer::written, {}};
  const Outcome failed{DropPayload::Answer::refused, {}};
  if (code != 'F' || !c.offersUriList) return failed;
  xcb_convert_selection(c.connection, c.requestor, c.selection, c.uriList, c.uriList, c.time);
  // Requests are buffered and awaitNotify only reads, so without the flush the source might never
  // see this one.
  xcb_flush(c.connection);
  const std::optional<xcb_atom_t> listProperty = awaitNotify(c);
  if (!listProperty) return std::nullopt;
  if (*listProperty == XCB_ATOM_NONE) return failed;
  const std::optional<QByteArray> list = takeProperty(c, *listProperty, XdsDropPayload::kMaxUriListBytes);
  // The answer stays refused because the source wrote nothing itself; the list tells this case
  // from a plain failure.
  return list ? Outcome{DropPayload::Answer::refused, localFilesOf(*list)} : failed;
}

}  // namespace

bool XdsDropPayload::watchDrags() {
  if (watcher) return true;
  xcb_connection_t* connection = qtConnection();
  if (!connection) return false;
  // Never deleted, because the application keeps calling the installed filter.
  watcher = new DragSourceWatcher(connection);
  QCoreApplication::instance()->installNativeEventFilter(watcher);
  return true;
}

bool XdsDropPayload::isOffered(const QMimeData& data) {
  return watcher && watcher->source != XCB_WINDOW_NONE && qtConnection() &&
         data.hasFormat(QString::fromLatin1(kType));
}

std::shared_ptr<XdsDropPayload> XdsDropPayload::forCurrentDrop(const QMimeData& data) {
  if (!isOffered(data)) return nullptr;
  xcb_connection_t* connection = qtConnection();
  // The 0 leaves the property on the source window; writeFiles later replaces its value with the
  // destination URI.
  const Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection,
                             xcb_get_property(connection, 0, watcher->source, watcher->directSave(),
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, uint32_t(kMaxOfferedNameBytes) / 4),
                             nullptr),
      &std::free);
  if (!reply || reply->format != 8 || reply->bytes_after > 0) return nullptr;  // none, or too long
  const QString offered = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                            xcb_get_property_value_length(reply.get()));
  const QString name = MediaDropHandler::promisedFileName(offered);
  if (name.isEmpty()) return nullptr;
  // Archive managers name a placeholder ("xds.txt") and extract the files under their own names.
  const bool named = MediaDropHandler::kindOfFileName(name) != MediaDropHandler::Kind::neither;
  // Source and time are copied, so a later drag noted by the watcher cannot redirect this payload.
  return std::make_shared<XdsDropPayload>(watcher->source, watcher->time, name, named,
                                          data.hasFormat(QStringLiteral("text/uri-list")));
}

XdsDropPayload::XdsDropPayload(std::uint32_t sourceWindow, std::uint32_t dropTime, QString name, bool named,
                               bool offersUriList)
    : source_(sourceWindow), time_(dropTime), name_(std::move(name)), named_(named), offersUriList_(offersUriList) {}

XdsDropPayload::~XdsDropPayload() {
  // The thread is joinable only if writeFiles got as far as starting it. It holds just a weak
  // pointer, so this destructor does not run on it through a last reference.
  if (waiter_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof one);
    // Joining comes before closing: the thread may still be polling the eventfd and the
    // connection.
    waiter_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  if (connection_) xcb_disconnect(connection_);
}

// Posts the refusal, so that it does not arrive inside the caller's writeFiles. The payload must
// be owned by a shared_ptr, or the weak pointer is empty and no answer comes.
void XdsDropPayload::failLater() {
  std::weak_ptr<XdsDropPayload> weak = weak_from_this();
  MainQueue::post([weak] {
    if (auto self = weak.lock()) self->answer(Answer::refused);
  });
}

void XdsDropPayload::writeFiles(const QString& folder) {
  // xcb_connect returns an object even when it fails, so a failed attempt also counts as asked,
  // and the destructor disconnects it.
  if (connection_) return;  // asked once per drop
  int screenNumber = 0;
  connection_ = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    qWarning("The drag's source cannot be reached: no connection to the display");
    failLater();
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // Walks to the display's default screen: number 1 takes one step from the first.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    failLater();
    return;
  }
  Conversation c{};
  c.connection = connection_;
  // A tiny window that is never mapped. It only receives the answers and their properties, and
  // goes away with the connection.
  c.requestor = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, c.requestor, screens.data->root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  c.selection = internAtom(connection_, "XdndSelection");
  c.directSave = internAtom(connection_, kType);
  c.uriList = internAtom(connection_, "text/uri-list");
  c.incr = internAtom(connection_, "INCR");
  const xcb_atom_t textPlain = internAtom(connection_, "text/plain");
  c.time = time_;
  c.offersUriList = offersUriList_;
  const QByteArray uri = QUrl::fromLocalFile(folder + u'/' + name_).toEncoded();
  // Set before the conversion is requested, as the source looks up the destination when that
  // request reaches it. The checked form keeps an error for xcb_request_check instead of the event
  // queue, where awaitNotify would skip it.
  const xcb_void_cookie_t told = xcb_change_property_checked(connection_, XCB_PROP_MODE_REPLACE, source_, c.directSave,
                                                             textPlain, 8, uint32_t(uri.size()), uri.constData());
  xcb_convert_selection(connection_, c.requestor, c.selection, c.directSave, c.directSave, c.time);
  // A round trip: the server has passed the request on to the source before we return and Qt
  // ends the drop.
  const Reply<xcb_get_input_focus_reply_t> synced(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr), &std::free);
  if (const Reply<xcb_generic_error_t> error(xcb_request_check(connection_, told), &std::free); error || !synced) {
    qWarning("The drag's source window is gone");
    failLater();
    return;
  }
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) {
    failLater();
    return;
  }
  c.stop = stop_;
  std::weak_ptr<XdsDropPayload> weak = weak_from_this();
  // Started last, after each early return, with its own copy of c including stop. From here on the
  // connection is the thread's until the join. A strong pointer would keep the payload alive and
  // so prevent the destructor from ending the wait.
  waiter_ = std::thread([c, weak] {
    const std::optional<Outcome> outcome = converse(c);
    if (!outcome) return;
    MainQueue::post([weak, outcome = *outcome] {
      if (auto self = weak.lock()) self->answer(outcome.answer, outcome.filesInstead);
    });
  });
}

}  // namespace brimwald
