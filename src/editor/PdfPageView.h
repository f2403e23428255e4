#pragma once
// The attachment viewer's PDF view: the document's pages one under the other on black,
// scaled to the view's width, rendered with poppler when they first come into sight.
// A document that cannot be read leaves the view empty. Main thread only.

#include <QByteArray>
#include <QScrollArea>
#include <memory>
#include <vector>

namespace Poppler {
class Document;
}

class QLabel;

namespace brimwald {

class PdfPageView final : public QScrollArea {
  Q_OBJECT
 public:
  explicit PdfPageView(const QByteArray& data, QWidget* parent = nullptr);
  ~PdfPageView() override;
  int pageCount() const;
  // Pages rendered so far.
  int renderedPages() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void layoutPages();
  void renderVisiblePages();

  QByteArray data_;
  std::unique_ptr<Poppler::Document> document_;
  std::vector<QLabel*> pages_;
  std::vector<bool> rendered_;
  int laidOutWidth_ = -1;
};

}  // namespace brimwald
