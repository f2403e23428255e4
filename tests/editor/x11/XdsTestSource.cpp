/*
 * Plays the source's side of an XDND drag with direct save over plain xcb. The constructor opens a
 * connection and a small window for it; drag() starts a thread in run(), which announces the drag,
 * sends the drop or the leave at the first status, and answers selection requests until the
 * destructor wakes it through an eventfd. The destination and a request kept back pass between
 * that thread and the test under mutex_, the progress through atomics. bytes_ and ownFiles_ have
 * no lock, so they are set before the thread starts. Writing files needs the destination, which is
 * known once asked() is true.
 */
#include "x11/XdsTestSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace brimwald::test {

namespace {

// The 0 has the server create a name it does not know yet, so XCB_ATOM_NONE comes back only when
// the request itself fails. Each call waits for a round trip.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr), &std::free);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A message of format 32 holds five values, so `data` may have at most five; those left out stay
// zero.
void sendMessage(xcb_connection_t* c, xcb_window_t to, xcb_atom_t type, std::initializer_list<uint32_t> data) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = to;
  message.type = type;
  int i = 0;
  for (uint32_t value : data) message.data.data32[i++] = value;
  xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  // xcb keeps requests in a buffer; without the flush, run() could go to sleep with its message
  // unsent.
  xcb_flush(c);
}

}  // namespace

XdsTestSource::XdsTestSource() {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  // xcb_connect returns an object even on failure, and that has to be released too. connection_
  // stays null, which is what connected() reports.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  window_ = xcb_generate_id(c);
  // The window is never mapped. It is there to own the selection, hold the offered name and be the
  // address for the target's replies, which reach the window's creator without an event mask.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screens.data->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_flush(c);
  connection_ = c;
  // Nothing reads the counter back, so once written it stays readable, and a stop sent before the
  // thread polls is still seen.
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

XdsTestSource::~XdsTestSource() {
  // The thread uses both the eventfd and the connection, so it is joined before either is closed.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (stop_ >= 0) close(stop_);
  if (connection_) xcb_disconnect(connection_);
}

// One drag for each source: a second call would assign to a thread still joinable, which ends the
// program. The list gets a line end after every entry, so {"a", "b"} goes out as "a\r\nb\r\n".
void XdsTestSource::drag(std::uint32_t target, QPoint rootPoint, const QString& name, const QByteArray& bytes,
                         Answer answer, const QStringList& uriList) {
  bytes_ = bytes;
  thread_ = std::thread(&XdsTestSource::run, this, target, rootPoint, name.toUtf8(), answer,
                        uriList.isEmpty() ? QByteArray() : uriList.join("\r\n").toUtf8() + "\r\n");
}

QString XdsTestSource::destination() const {
  std::lock_guard lock(mutex_);
  return destination_;
}

// Creates no folder, so it returns false once the target has removed the one it named.
bool XdsTestSource::writeFile() {
  QFile file(destination());
  if (!file.open(QIODevice::WriteOnly)) return false;
  const bool written = file.write(bytes_) == bytes_.size();
  file.close();
  return written;
}

// Makes the folders a name asks for: "Holiday/Beach.jpg" puts Holiday beside the placeholder.
// Stops at the first failure and leaves what was written before it.
bool XdsTestSource::writeOwnFiles() {
  const QDir folder = QFileInfo(destination()).dir();
  for (const auto& [own, content] : ownFiles_) {
    const QString path = folder.filePath(own);
    if (!QDir().mkpath(QFileInfo(path).path())) return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) return false;
  }
  return true;
}

bool XdsTestSource::answerNow(const QByteArray& code) {
  xcb_selection_notify_event_t notify{};
  {
    std::lock_guard lock(mutex_);
    // Clearing held_ under the lock lets one request be answered once; a second call returns
    // false.
    if (!held_) return false;
    held_ = false;
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = heldTime_;
    notify.requestor = heldRequestor_;
    notify.selection = heldSelection_;
    notify.target = heldTarget_;
    notify.property = heldProperty_;
  }
  xcb_connection_t* c = connection_;
  // The property goes before the notification, as the requestor reads it when notified.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, notify.requestor, notify.property, XCB_ATOM_STRING, 8,
                      uint32_t(code.size()), code.constData());
  xcb_send_event(c, 0, notify.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(c);
  answered_ = true;
  return true;
}

void XdsTestSource::run(std::uint32_t target, QPoint rootPoint, QByteArray name, Answer answer, QByteArray uriList) {
  xcb_connection_t* c = connection_;
  const xcb_atom_t enter = atom(c, "XdndEnter"), position = atom(c, "XdndPosition"), status = atom(c, "XdndStatus"),
                   drop = atom(c, "XdndDrop"), finished = atom(c, "XdndFinished"), leave = atom(c, "XdndLeave"),
                   selection = atom(c, "XdndSelection"), copy = atom(c, "XdndActionCopy"),
                   directSave = atom(c, "XdndDirectSave0"), textPlain = atom(c, "text/plain"),
                   uriListType = atom(c, "text/uri-list");
  // The target reads the offered name from this property, so it is set before the first message.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, directSave, textPlain, 8, uint32_t(name.size()),
                      name.constData());
  xcb_set_selection_owner(c, window_, selection, XCB_CURRENT_TIME);
  // The top byte carries the protocol version, 5. The lowest bit stays clear: the types offered
  // fit in the message itself.
  sendMessage(c, target, enter, {window_, 5u << 24, directSave, uriList.isEmpty() ? 0u : uriListType, 0});
  // The root position is packed into one value: x 300, y 200 gives 0x012C00C8.
  sendMessage(c, target, position,
              {window_, 0, uint32_t(rootPoint.x()) << 16 | uint32_t(rootPoint.y()), XCB_CURRENT_TIME, copy});
  bool dropped = false;
  const pollfd idle[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_, POLLIN, 0}};
  while (!xcb_connection_has_error(c)) {
    // Events may already sit in xcb's own queue after the atom replies, so the queue is emptied
    // before sleeping on the descriptor.
    xcb_generic_event_t* event = xcb_poll_for_event(c);
    if (!event) {
      pollfd fds[2] = {idle[0], idle[1]};
      poll(fds, 2, -1);
      if (fds[1].revents) return;
      continue;
    }
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
    // Messages sent by another client carry the top bit: 0xA1 becomes 0x21, XCB_CLIENT_MESSAGE.
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // Only the first status decides; later ones must not send a second drop or leave.
      if (message->type == status && !dropped) {
        dropped = true;
        if (message->data.data32[1] & 1) {
          sendMessage(c, target, drop, {window_, 0, XCB_CURRENT_TIME});
        } else {
          refused_ = true;
          sendMessage(c, target, leave, {window_, 0});
        }
      } else if (message->type == finished) {
        // Stored before finished_, so whoever sees finished() also reads the right outcome.
        finishedAccepted_ = (message->data.data32[1] & 1) != 0;
        finished_ = true;
      }
    } else if (type == XCB_SELECTION_REQUEST) {
      const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
      // A requestor may name no property; the target atom then serves as one, by the old
      // convention.
      const xcb_atom_t property = request->property != XCB_ATOM_NONE ? request->property : request->target;
      QByteArray reply;
      xcb_atom_t replyType = XCB_ATOM_STRING;
      if (request->target == directSave) {
        // By now the target has replaced the name in this property with the URI to save to. The
        // length counts units of four bytes, so up to 16384 bytes are read.
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> uri(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window_, directSave, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                                   nullptr),
            &std::free);
        const QByteArray text = uri ? QByteArray(static_cast<const char*>(xcb_get_property_value(uri.get())),
                                                 xcb_get_property_value_length(uri.get()))
                                    : QByteArray();
        {
          std::lock_guard lock(mutex_);
          destination_ = QUrl::fromEncoded(text).toLocalFile();
        }
        if (answer == Answer::later) {
          std::lock_guard lock(mutex_);
          heldRequestor_ = request->requestor;
          heldProperty_ = property;
          heldSelection_ = request->selection;
          heldTarget_ = request->target;
          heldTime_ = request->time;
          held_ = true;
        }
        // Set after the destination and the held request, so a test that sees asked() can use
        // both.
        asked_ = true;
        // Skips the notification below: answerNow sends it for `later`, and for `never` none is
        // sent.
        if (answer == Answer::never || answer == Answer::later) continue;
        switch (answer) {
          case Answer::writeAtOnce:
            reply = writeFile() ? "S" : "E";
            break;
          case Answer::writeLater:
            reply = "S";
            break;
          case Answer::fail:
            reply = "E";
            break;
          case Answer::fetchInstead:
            reply = "F";
            break;
          case Answer::never:
          case Answer::later:
            break;
          case Answer::extractOwnFiles:
            reply = writeOwnFiles() ? "S" : "E";
            break;
        }
      } else if (request->target == uriListType && !uriList.isEmpty()) {
        reply = uriList;
        replyType = uriListType;
      }
      xcb_selection_notify_event_t notify{};
      notify.response_type = XCB_SELECTION_NOTIFY;
      notify.time = request->time;
      notify.requestor = request->requestor;
      notify.selection = request->selection;
      notify.target = request->target;
      // Stays so when there is no reply, which tells the requestor that the conversion was
      // refused.
      notify.property = XCB_ATOM_NONE;
      if (!reply.isEmpty()) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, replyType, 8,
                            uint32_t(reply.size()), reply.constData());
        notify.property = property;
      }
      xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
      xcb_flush(c);
      if (request->target == directSave) answered_ = true;
    }
  }
}

}  // namespace brimwald::test
