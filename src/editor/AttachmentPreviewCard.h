#pragma once
// The attachment viewer's view of a file that is neither a movie, a picture nor a PDF: a text
// file shows its text (read-only); anything else a card with its picture (the large
// thumbnail, else the default one), its name, its type and its size in decimal units.
// Nothing is written to disk. Main thread only.

#include <QByteArray>
#include <QImage>
#include <QWidget>

namespace brimwald {

class AttachmentPreviewCard final : public QWidget {
  Q_OBJECT
 public:
  AttachmentPreviewCard(const QByteArray& data, const QString& name, const QString& type, const QImage& picture,
                        QWidget* parent = nullptr);
  bool showsText() const { return showsText_; }

 private:
  bool showsText_ = false;
};

}  // namespace brimwald
