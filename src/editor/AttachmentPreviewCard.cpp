/*
 * Builds the widgets that present one file held in memory, all in the constructor. Data of a text
 * type that decodes as UTF-8 fills the card with a read-only text view; everything else gets a
 * centred column of picture, name, notice, type and size.
 */
#include "editor/AttachmentPreviewCard.h"

#include "kit/Localization.h"
#include "kit/Thumbnails.h"
#include "kit/TypeIdentifiers.h"

#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace brimwald {

namespace {
constexpr qsizetype kMaxShownText = 2 * 1024 * 1024;
}

AttachmentPreviewCard::AttachmentPreviewCard(const QByteArray& data, const QString& name, const QString& type,
                                             const QImage& picture, QWidget* parent, const QString& notice)
    : QWidget(parent) {
  setObjectName(QStringLiteral("previewCard"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  // A notice rules out the text view even for a text type, and one zero byte anywhere in the data,
  // also past the shown part, is enough to do so.
  if (notice.isEmpty() && TypeIdentifiers::conformsTo(type, TypeIdentifiers::text) && !data.contains('\0')) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder keeps state between calls, so a character split by the cut at kMaxShownText is
    // held back as unfinished and does not count as an error.
    const QString text = decoder.decode(data.left(kMaxShownText));
    if (!decoder.hasError()) {
      auto* view = new QPlainTextEdit(this);
      view->setObjectName(QStringLiteral("previewText"));
      view->setReadOnly(true);
      view->setPlainText(text);
      layout->addWidget(view);
      showsText_ = true;
      return;
    }
  }
  layout->addStretch(1);
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("previewIcon"));
  icon->setAlignment(Qt::AlignCenter);
  QImage shown = picture.isNull() ? defaultThumbnailImage() : picture;
  if (!shown.isNull()) {
    // Bounding the box by the picture's own size prevents enlargement: 1000 x 500 becomes 256 x
    // 128, while 100 x 50 stays as it is.
    icon->setPixmap(QPixmap::fromImage(shown.scaled(QSize(256, 256).boundedTo(shown.size()), Qt::KeepAspectRatio,
                                                    Qt::SmoothTransformation)));
  }
  layout->addWidget(icon);
  auto label = [&](const QString& objectName, const QString& text, int pointSize, bool bold) {
    auto* l = new QLabel(text, this);
    l->setObjectName(objectName);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    // Left to itself, QLabel guesses the format and could render a file name as markup.
    l->setTextFormat(Qt::PlainText);
    QFont font = l->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: #EEEEEE;"));
    layout->addWidget(l);
  };
  label(QStringLiteral("previewName"), name, 15, true);
  if (!notice.isEmpty()) label(QStringLiteral("previewNotice"), notice, 13, false);
  label(QStringLiteral("previewType"), type, 11, false);
  label(QStringLiteral("previewSize"), QLocale().formattedDataSize(data.size(), 1, QLocale::DataSizeSIFormat), 11,
        false);
  layout->addStretch(1);
}

QString AttachmentPreviewCard::cannotShowText() {
  return L(QStringLiteral("PhotoViewer"), QStringLiteral("file.cannot-show"), QStringLiteral("This file cannot be shown"));
}

}  // namespace brimwald
