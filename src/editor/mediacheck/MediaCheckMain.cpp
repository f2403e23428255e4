// brimwald-media-check: starts GStreamer and makes the elements of the attachment viewer's movie
// player the way the movie view does, and exits 0 when all of them are there and a player
// pipeline gets ready. Run by MediaBackendCheck in a child process, since a GStreamer that lacks
// its parts (or has broken ones) may crash the process that loads them. Any other ending means
// that this machine cannot play movies.
#include <gst/gst.h>

int main(int argc, char** argv) {
  GError* error = nullptr;
  if (!gst_init_check(&argc, &argv, &error)) return 1;
  // The player (its source and demuxers come through decodebin as the movie needs them), its
  // picture path and the elements its sound and pictures go through.
  const char* const needed[] = {"playbin", "appsrc", "decodebin", "typefind", "videoconvert", "videoscale",
                                "capsfilter", "appsink", "autoaudiosink", "audioconvert", "audioresample"};
  for (const char* name : needed) {
    GstElement* element = gst_element_factory_make(name, nullptr);
    if (!element) return 2;
    gst_object_unref(gst_object_ref_sink(element));
  }
  GstElement* player = gst_element_factory_make("playbin", nullptr);
  g_object_set(player, "uri", "appsrc://", nullptr);
  const bool ready = gst_element_set_state(player, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  gst_element_set_state(player, GST_STATE_NULL);
  gst_object_unref(player);
  return ready ? 0 : 3;
}
