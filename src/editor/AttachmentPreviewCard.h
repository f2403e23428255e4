#pragma once
// The attachment viewer's view of a file that is neither a movie, a picture nor a PDF: a text
// file shows its text (read-only); anything else a card with its picture (the large
// thumbnail, else the default one), its name, its type and its size in decimal units.
// A picture or PDF that cannot be shown (damaged, cut short, locked) gets the same card with
// a notice under its name ("This file cannot be shown"), never an empty black view.
// Nothing is written to disk. Main thread only.

#include <QByteArray>
#include <QImage>
#include <QWidget>

namespace brimwald {

class AttachmentPreviewCard final : public QWidget {
  Q_OBJECT
 public:
  AttachmentPreviewCard(const QByteArray& data, const QString& name, const QString& type, const QImage& picture,
                        QWidget* parent = nullptr, const QString& notice = {});
  bool showsText() const { return showsText_; }

  // The notice of a picture or PDF that cannot be shown.
  static QString cannotShowText();

 private:
  bool showsText_ = false;
};

}  // namespace brimwald
