#include "editor/MediaView.h"

#include "editor/MediaBackendCheck.h"
#include "foundation/DebugLog.h"
#include "kit/Localization.h"
#include "kit/MovieInput.h"

#include <QLabel>
#include <QPainter>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#if BRIMWALD_HAVE_GSTREAMER
// GLib's headers name struct members "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#pragma pop_macro("signals")
#endif

namespace brimwald {

namespace {

// Where the picture goes: the view less a margin and the play button's strip below.
QRect pictureArea(const QRect& view) { return view.adjusted(10, 10, -10, -50); }

}  // namespace

#if BRIMWALD_HAVE_GSTREAMER

namespace {

// The largest picture that fits into bound with the movie's aspect; the movie's own size when
// it fits already (the view scales a small picture up when it paints it).
QSize frameSizeFor(QSize movie, QSize bound) {
  bound = bound.expandedTo(QSize(16, 16));
  if (movie.isEmpty()) return bound;
  if (movie.width() <= bound.width() && movie.height() <= bound.height()) return movie;
  return movie.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

}  // namespace

// What the view shares with one pipeline's threads. The view holds it while the pipeline is its
// player; the pipeline's callbacks reach the view only while `view` is set, and the view clears
// it (under the lock) before it lets the pipeline go.
struct MediaView::Stream : std::enable_shared_from_this<MediaView::Stream> {
  QByteArray data;  // read-only: the pipeline's buffers wrap it
  std::atomic<qint64> offset = 0;

  std::mutex mutex;
  MediaView* view = nullptr;
  QImage pending;       // the latest frame not yet taken by the view
  bool posted = false;  // a call to take it is on its way

  // The frame size. Its lock is held while the scaler is given a size (which tells the elements
  // upstream, never waiting for a streaming thread) and never while the other one is.
  std::mutex sizeMutex;
  QSize movieSize;  // the picture's display size, once the pipeline knows it
  QSize bound;      // the largest frame wanted
  QSize asked;      // the frame size the scaler was last given

  GstElement* pipeline = nullptr;
  GstElement* filter = nullptr;
  bool sound = true;

  ~Stream() {
    if (pipeline) gst_object_unref(pipeline);
  }

  // Gives the scaler the frame size for the current movie and bound. Under sizeMutex.
  void askFrameSize() {
    if (movieSize.isEmpty() || !filter) return;
    const QSize size = frameSizeFor(movieSize, bound);
    if (size == asked) return;
    asked = size;
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                                        size.width(), "height", G_TYPE_INT, size.height(), "pixel-aspect-ratio",
                                        GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }

  // Runs call on the main thread with the view, unless the view has let this stream go by then.
  template <typename Call>
  void postToView(Call call) {
    QMetaObject::invokeMethod(view, [self = shared_from_this(), call] {
      if (MediaView* to = self->view) call(to, self);
    }, Qt::QueuedConnection);
  }

  void deliver(QImage image) {
    std::lock_guard lock(mutex);
    if (!view) return;
    pending = std::move(image);
    if (posted) return;
    posted = true;
    postToView([](MediaView* to, const std::shared_ptr<Stream>& self) { to->frameArrived(self); });
  }

  // Streaming-thread callbacks.
  static void sourceSetup(GstElement*, GstElement* source, gpointer user) {
    auto* self = static_cast<Stream*>(user);
    self->offset = 0;
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = &Stream::needData;
    callbacks.seek_data = &Stream::seekData;
    gst_app_src_set_stream_type(GST_APP_SRC(source), GST_APP_STREAM_TYPE_RANDOM_ACCESS);
    gst_app_src_set_size(GST_APP_SRC(source), self->data.size());
    gst_app_src_set_callbacks(GST_APP_SRC(source), &callbacks, self, nullptr);
  }

  // Hands out the bytes asked for as buffers that wrap the movie's own memory (no copy).
  static void needData(GstAppSrc* source, guint length, gpointer user) {
    auto* self = static_cast<Stream*>(user);
    const qint64 size = self->data.size();
    const qint64 offset = self->offset.load();
    if (offset >= size) {
      gst_app_src_end_of_stream(source);
      return;
    }
    const qint64 count = std::min<qint64>(length > 0 ? length : 64 * 1024, size - offset);
    auto* keep = new QByteArray(self->data);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<char*>(keep->constData()) + offset, gsize(count), 0, gsize(count), keep,
        [](gpointer bytes) { delete static_cast<QByteArray*>(bytes); });
    GST_BUFFER_OFFSET(buffer) = guint64(offset);
    self->offset = offset + count;
    gst_app_src_push_buffer(source, buffer);
  }

  static gboolean seekData(GstAppSrc*, guint64 offset, gpointer user) {
    static_cast<Stream*>(user)->offset = qint64(offset);
    return TRUE;
  }

  // The picture's size comes with the caps, before the scaler sees them.
  static GstPadProbeReturn capsSeen(GstPad*, GstPadProbeInfo* info, gpointer user) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo video;
    if (!caps || !gst_video_info_from_caps(&video, caps) || video.width <= 0 || video.height <= 0)
      return GST_PAD_PROBE_OK;
    int width = video.width;
    if (video.par_n > 0 && video.par_d > 0) width = int(qint64(video.width) * video.par_n / video.par_d);
    auto* self = static_cast<Stream*>(user);
    std::lock_guard lock(self->sizeMutex);
    self->movieSize = QSize(std::max(width, 1), video.height);
    self->askFrameSize();
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn newSample(GstAppSink* sink, gpointer user) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    struct Held {
      GstVideoFrame frame;
      GstSample* sample;
    };
    auto* held = new Held{{}, sample};
    GstVideoInfo video;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&video, caps) ||
        GST_VIDEO_INFO_FORMAT(&video) != GST_VIDEO_FORMAT_BGRx ||
        !gst_video_frame_map(&held->frame, &video, buffer, GST_MAP_READ)) {
      gst_sample_unref(sample);
      delete held;
      return GST_FLOW_OK;
    }
    // The image reads the scaler's buffer in place and lets it go with its last copy. BGRx in
    // memory is Qt's RGB32 on a little-endian machine.
    QImage image(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&held->frame, 0)),
                 GST_VIDEO_FRAME_WIDTH(&held->frame), GST_VIDEO_FRAME_HEIGHT(&held->frame),
                 GST_VIDEO_FRAME_PLANE_STRIDE(&held->frame, 0),
                 Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? QImage::Format_RGB32 : QImage::Format_RGBX8888,
                 [](void* what) {
                   auto* frame = static_cast<Held*>(what);
                   gst_video_frame_unmap(&frame->frame);
                   gst_sample_unref(frame->sample);
                   delete frame;
                 },
                 held);
    static_cast<Stream*>(user)->deliver(std::move(image));
    return GST_FLOW_OK;
  }

  // Every message is handled here, on the thread that posts it, and none is queued on the bus:
  // the end and errors go to the view as queued calls.
  static GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer user) {
    auto* self = static_cast<Stream*>(user);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      std::lock_guard lock(self->mutex);
      if (self->view) {
        self->postToView([](MediaView* to, const std::shared_ptr<Stream>& from) { to->playerEnded(from); });
      }
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gchar* detail = nullptr;
      gst_message_parse_error(message, &error, &detail);
      const QString reason = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(error ? error->message : ""),
                                                           QString::fromUtf8(detail ? detail : ""));
      g_clear_error(&error);
      g_free(detail);
      std::lock_guard lock(self->mutex);
      if (self->view) {
        self->postToView(
            [reason](MediaView* to, const std::shared_ptr<Stream>& from) { to->playerFailed(from, reason); });
      }
    }
    return GST_BUS_DROP;
  }
};

namespace {

bool gstreamerReady() {
  static const bool ready = [] {
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error);
    if (!ok) {
      debugLog(QStringLiteral("Movies: GStreamer did not start: %1")
                   .arg(QString::fromUtf8(error ? error->message : "")));
    }
    g_clear_error(&error);
    return ok;
  }();
  return ready;
}

// playbin's flags (GstPlayFlags, not in a public header).
constexpr guint kPlayVideo = 1u << 0;
constexpr guint kPlayAudio = 1u << 1;
constexpr guint kPlayText = 1u << 2;
constexpr guint kPlayNativeVideo = 1u << 6;

}  // namespace

#else
struct MediaView::Stream {};
#endif

struct MediaView::Player {
  QByteArray data;
  QToolButton* button = nullptr;
  QLabel* message = nullptr;
  QTimer* resizeSettle = nullptr;
  std::shared_ptr<Stream> stream;  // the player, while there is one
};

MediaView::MediaView(QByteArray data, const QString& name, const QImage& poster, QWidget* parent)
    : QWidget(parent), player_(std::make_unique<Player>()), poster_(poster), name_(name) {
  setObjectName(QStringLiteral("movieView"));
  player_->data = std::move(data);
  player_->button = new QToolButton(this);
  player_->button->setObjectName(QStringLiteral("playPauseButton"));
  player_->button->setText(QStringLiteral("▶"));
  player_->button->setAutoRaise(true);
  // White on the dark viewer in every state: a style's light hover panel would hide the glyph.
  player_->button->setStyleSheet(QStringLiteral(
      "QToolButton { color: white; font-size: 22px; background: transparent; border: none; padding: 4px 10px; }"
      "QToolButton:hover { background: rgba(255,255,255,40); border-radius: 6px; }"
      "QToolButton:pressed { background: rgba(255,255,255,70); border-radius: 6px; }"));
  connect(player_->button, &QToolButton::clicked, this, [this] { playing_ ? pause() : play(); });

  // A picture beyond 8K or a file of too many streams gets no player: its decoding alone would
  // take a gigabyte, and a player of a thousand streams never starts and takes seconds to end.
  if (const QString refusal = movieRefusalForData(player_->data); !refusal.isEmpty()) {
    showUnavailable(refusal);
    return;
  }
  MediaBackendCheck& check = MediaBackendCheck::shared();
  if (check.state() == MediaBackendCheck::State::available || check.state() == MediaBackendCheck::State::unavailable) {
    backendAnswered(check.state() == MediaBackendCheck::State::available);
  } else {
    connect(&check, &MediaBackendCheck::answered, this, &MediaView::backendAnswered, Qt::SingleShotConnection);
    check.start();
  }
}

MediaView::~MediaView() { stopPlayer(); }

bool MediaView::hasPlayer() const { return player_->stream != nullptr; }

qint64 MediaView::playedMs() const {
#if BRIMWALD_HAVE_GSTREAMER
  gint64 position = 0;
  if (player_->stream && gst_element_query_position(player_->stream->pipeline, GST_FORMAT_TIME, &position))
    return position / GST_MSECOND;
#endif
  return 0;
}

void MediaView::backendAnswered(bool available) {
  if (!available) {
    showUnavailable(L(QStringLiteral("PhotoViewer"), QStringLiteral("movie.playback-unavailable"),
                      QStringLiteral("Movie playback is not available on this computer.")));
    return;
  }
  makePlayer();
}

void MediaView::makePlayer() {
#if BRIMWALD_HAVE_GSTREAMER
  if (!gstreamerReady()) {
    backendAnswered(false);
    return;
  }
  player_->resizeSettle = new QTimer(this);
  player_->resizeSettle->setSingleShot(true);
  player_->resizeSettle->setInterval(150);
  connect(player_->resizeSettle, &QTimer::timeout, this, &MediaView::applyFrameBound);
  startPlayer(true);
  if (!player_->stream) {
    backendAnswered(false);
    return;
  }
  layoutChildren();
  // Asked to play while the check ran.
  if (playing_) play();
#else
  backendAnswered(false);
#endif
}

// A pipeline of the movie: playbin reading the bytes through an appsrc, its pictures through
// videoscale ! videoconvert ! capsfilter ! appsink (scaled before it is converted: a large
// picture is never converted at its full size). None where GStreamer lacks an element.
void MediaView::startPlayer(bool sound) {
#if BRIMWALD_HAVE_GSTREAMER
  auto stream = std::make_shared<Stream>();
  stream->data = player_->data;
  stream->view = this;
  stream->sound = sound;
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* scale = gst_element_factory_make("videoscale", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!playbin || !scale || !convert || !filter || !sink) {
    debugLog(QStringLiteral("Movies: GStreamer lacks an element the player needs"));
    for (GstElement* element : {playbin, scale, convert, filter, sink})
      if (element) gst_object_unref(gst_object_ref_sink(element));
    return;
  }
  stream->pipeline = GST_ELEMENT(gst_object_ref_sink(playbin));
  stream->filter = filter;

  GstElement* video = gst_bin_new("frames");
  gst_bin_add_many(GST_BIN(video), scale, convert, filter, sink, nullptr);
  gst_element_link_many(scale, convert, filter, sink, nullptr);
  GstPad* input = gst_element_get_static_pad(scale, "sink");
  gst_element_add_pad(video, gst_ghost_pad_new("sink", input));
  gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &Stream::capsSeen, stream.get(), nullptr);
  gst_object_unref(input);
  GstCaps* packed = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr);
  g_object_set(filter, "caps", packed, nullptr);
  gst_caps_unref(packed);
  // At most one frame waits in the sink, and the sink keeps no copy of the last one: the view
  // holds the frame it shows.
  g_object_set(sink, "max-buffers", 1u, "drop", TRUE, "enable-last-sample", FALSE, nullptr);
  GstAppSinkCallbacks frames{};
  frames.new_sample = &Stream::newSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &frames, stream.get(), nullptr);

  guint flags = 0;
  g_object_get(playbin, "flags", &flags, nullptr);
  // The frames' own converter and scaler only: playbin's would scale to the frame size asked
  // before the frames' bin sees the movie's size.
  flags = (flags | kPlayVideo | kPlayNativeVideo) & ~kPlayText;
  if (!stream->sound) flags &= ~kPlayAudio;
  // Played from memory: the decrypted movie never lies in a file.
  g_object_set(playbin, "uri", "appsrc://", "video-sink", video, "flags", flags, nullptr);
  // The sound output of the desktop's sound server, if any.
  if (stream->sound) {
    if (GstElement* speakers = gst_element_factory_make("autoaudiosink", nullptr))
      g_object_set(playbin, "audio-sink", speakers, nullptr);
  }
  g_signal_connect(playbin, "source-setup", G_CALLBACK(&Stream::sourceSetup), stream.get());
  GstBus* bus = gst_element_get_bus(playbin);
  gst_bus_set_sync_handler(bus, &Stream::busMessage, stream.get(), nullptr);
  gst_object_unref(bus);

  player_->stream = std::move(stream);
  applyFrameBound();
#endif
}

// Lets the pipeline go: no call of it reaches this view from now on, and it stops and is freed
// on a worker thread (a decoder in the middle of a large frame finishes it first).
void MediaView::stopPlayer() {
#if BRIMWALD_HAVE_GSTREAMER
  std::shared_ptr<Stream> stream = std::exchange(player_->stream, nullptr);
  if (!stream) return;
  {
    std::lock_guard lock(stream->mutex);
    stream->view = nullptr;
    stream->pending = QImage();
  }
  QThreadPool::globalInstance()->start([stream] {
    gst_element_set_state(stream->pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(stream->pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  });
#endif
}

void MediaView::frameArrived(const std::shared_ptr<Stream>& from) {
#if BRIMWALD_HAVE_GSTREAMER
  if (from != player_->stream) return;
  {
    std::lock_guard lock(from->mutex);
    from->posted = false;
    if (from->pending.isNull()) return;
    frame_ = std::exchange(from->pending, QImage());
  }
  update();
  emit frameShown();
#endif
}

void MediaView::playerEnded(const std::shared_ptr<Stream>& from) {
#if BRIMWALD_HAVE_GSTREAMER
  if (from != player_->stream) return;
  // Stopped: the decoders and the source go (the streaming threads have nothing left to do); the
  // last frame stays shown, and play() starts from the beginning.
  gst_element_set_state(from->pipeline, GST_STATE_NULL);
  ended_ = true;
  playing_ = false;
  player_->button->setText(QStringLiteral("▶"));
#endif
}

void MediaView::playerFailed(const std::shared_ptr<Stream>& from, const QString& reason) {
#if BRIMWALD_HAVE_GSTREAMER
  if (from != player_->stream || unavailable_) return;
  debugLog(QStringLiteral("Movies: the player failed: %1").arg(reason));
  // Without a sound server the sound output fails: the picture plays on, without sound, in a
  // pipeline of its own. The failed one goes with everything it still has to say.
  if (from->sound) {
    const bool resume = playing_;
    stopPlayer();
    // The movie's picture again until the silent run's first frame.
    frame_ = QImage();
    update();
    startPlayer(false);
    if (player_->stream) {
      if (resume) play();
      return;
    }
  }
  showUnavailable(L(QStringLiteral("PhotoViewer"), QStringLiteral("movie.cannot-play"),
                    QStringLiteral("This movie cannot be played on this computer.")));
#endif
}

void MediaView::applyFrameBound() {
#if BRIMWALD_HAVE_GSTREAMER
  if (!player_->stream) return;
  const QSize area = pictureArea(rect()).size() * devicePixelRatioF();
  std::lock_guard lock(player_->stream->sizeMutex);
  player_->stream->bound = area;
  player_->stream->askFrameSize();
#endif
}

void MediaView::showUnavailable(const QString& text) {
  unavailable_ = true;
  playing_ = false;
  stopPlayer();
  frame_ = QImage();
  player_->button->hide();
  if (!player_->message) {
    player_->message = new QLabel(this);
    player_->message->setObjectName(QStringLiteral("playbackUnavailableLabel"));
    player_->message->setAlignment(Qt::AlignCenter);
    player_->message->setWordWrap(true);
    player_->message->setStyleSheet(QStringLiteral("QLabel { color: white; }"));
  }
  player_->message->setText(name_.isEmpty() ? text : name_ + QLatin1Char('\n') + text);
  player_->message->show();
  layoutChildren();
  update();
}

void MediaView::play() {
  if (unavailable_) return;
  playing_ = true;
#if BRIMWALD_HAVE_GSTREAMER
  if (player_->stream) {
    ended_ = false;
    gst_element_set_state(player_->stream->pipeline, GST_STATE_PLAYING);
  }
#endif
  player_->button->setText(QStringLiteral("❚❚"));
  update();
}

void MediaView::pause() {
  playing_ = false;
#if BRIMWALD_HAVE_GSTREAMER
  if (player_->stream && !ended_) gst_element_set_state(player_->stream->pipeline, GST_STATE_PAUSED);
#endif
  player_->button->setText(QStringLiteral("▶"));
  update();
}

void MediaView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutChildren();
  // The frame size follows once the resizing settles.
  if (player_->resizeSettle) player_->resizeSettle->start();
}

void MediaView::layoutChildren() {
  player_->button->setGeometry(width() / 2 - 20, height() - 38, 40, 36);
  if (player_->message) player_->message->setGeometry(10, height() - 48, std::max(0, width() - 20), 44);
}

void MediaView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor::fromRgbF(0.1, 0.1, 0.1));
  const QRect area = pictureArea(rect());
  // The player's frame once there is one, until then the movie's picture.
  const QImage& shown = frame_.isNull() ? poster_ : frame_;
  if (!shown.isNull()) {
    QSize size = shown.size();
    size.scale(area.size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), size);
    target.moveCenter(area.center());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, shown);
  }
}

}  // namespace brimwald
