#pragma once
// A note's attachments while the note is open in an editor. Each item says what the next
// save must do with it: add it (new), leave it (existing) or remove it (deleted). The editor,
// the attachment viewer and the tag row share one list by reference; the store only reads it.
//
// A new paperclip's bytes are either in memory (`data`) or, for a large file, still in the
// user's file (`source`): the save then seals them straight from that file, so that a large
// movie is never held in memory. Readers that need the bytes go through bytes().

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace brimwald {

enum class PaperclipStatus { new_, existing, deleted };

// The user's file that a paperclip's bytes come from, as it was when it was imported.
struct AttachmentSource {
  QString path;
  qint64 size = 0;
  qint64 modifiedMs = 0;  // modification time, milliseconds since the epoch (UTC)

  // The file at path as it is now; absent when it is not a readable regular file.
  static std::optional<AttachmentSource> describe(const QString& path);
};

struct Paperclip {
  QString identifier;  // the Attachment row's identifier ("Attachment-" + UUID)
  QString filename;
  QString type;        // uniform type identifier of the file
  std::optional<QByteArray> data;                // the attachment's bytes, unencrypted
  std::optional<QByteArray> thumbnailData;       // small thumbnail, unencrypted
  std::optional<QByteArray> thumbnailLargeData;  // large thumbnail, unencrypted
  PaperclipStatus status = PaperclipStatus::new_;
  // Where the bytes are when `data` is absent: the user's file (see the file comment).
  std::optional<AttachmentSource> source;

  // Whether the bytes are at hand, in memory or in the source file.
  bool hasBytes() const { return data.has_value() || source.has_value(); }
  // The bytes: `data`, else the whole source file as it is now. Absent when there are none,
  // or when the source file is gone, unreadable or changed while it was being read.
  std::optional<QByteArray> bytes() const;

  Paperclip() = default;
  Paperclip(QString identifier, QString filename, QString type, std::optional<QByteArray> data,
            std::optional<QByteArray> thumbnailData, std::optional<QByteArray> thumbnailLargeData,
            PaperclipStatus status)
      : identifier(std::move(identifier)),
        filename(std::move(filename)),
        type(std::move(type)),
        data(std::move(data)),
        thumbnailData(std::move(thumbnailData)),
        thumbnailLargeData(std::move(thumbnailLargeData)),
        status(status) {}
};

class Paperclips {
 public:
  // In order; owners append and change items directly.
  std::vector<Paperclip> _items;

  void append(Paperclip item) { _items.push_back(std::move(item)); }
  // Marks the item with this identifier deleted, whatever its status; false when none has it.
  bool markDeleted(const QString& identifier);

  // Items whose status is not deleted.
  int visibleCount() const;
  // The item at that position among the visible ones; null for a negative or too large index.
  const Paperclip* visibleItemAtIndex(qint64 index) const;
  Paperclip* visibleItemAtIndex(qint64 index);
  // After a successful save: new items become existing, deleted ones go.
  void markNewAsExisting();
  void purgeDeleted();
};

}  // namespace brimwald
