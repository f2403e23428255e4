#pragma once
// PDF documents written by hand for the tests of PDF rendering: a few kilobytes that ask for an
// enormous amount of drawing, and documents of many pages.

#include <QByteArray>
#include <QList>

namespace brimwald::test {

// A PDF of the numbered objects (object i + 1 is objects[i]; object 1 is the catalog), with its
// cross-reference table.
inline QByteArray pdfOfObjects(const QList<QByteArray>& objects) {
  QByteArray pdf = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  for (qsizetype i = 0; i < objects.size(); ++i) {
    offsets.append(pdf.size());
    pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const qsizetype xref = pdf.size();
  pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (qsizetype offset : offsets) pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
  pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return pdf;
}

inline QByteArray pdfStream(const QByteArray& dictionary, const QByteArray& content) {
  return "<< " + dictionary + " /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
         "\nendstream";
}

// One letter-sized page whose drawing fans out: form XObject i draws form i + 1 `fanOut` times,
// `levels` deep, and the last one fills a small square, so the page asks for fanOut^levels
// fills from a document of a few kilobytes.
inline QByteArray fanOutPdf(int levels, int fanOut = 10) {
  QList<QByteArray> objects;
  objects << "<< /Type /Catalog /Pages 2 0 R >>"
          << "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
          << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
             " /Resources << /XObject << /F 5 0 R >> >> >>"
          << pdfStream({}, "q 0.5 0 0 0.5 100 200 cm /F Do Q");
  for (int level = 0; level < levels; ++level) {
    const int object = 5 + level;
    QByteArray content;
    if (level + 1 < levels) {
      for (int i = 0; i < fanOut; ++i) content += "q 1 0 0 1 " + QByteArray::number(i % 3) + " 1 cm /F Do Q\n";
      objects << pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /F " +
                               QByteArray::number(object + 1) + " 0 R >> >>",
                           content);
    } else {
      content = "0.2 0.4 0.8 rg 0 0 40 40 re f";
      objects << pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", content);
    }
  }
  return pdfOfObjects(objects);
}

// `count` letter-sized pages; every page fills a band whose place tells its number apart.
inline QByteArray manyPagesPdf(int count) {
  QList<QByteArray> objects;
  QByteArray kids;
  for (int i = 0; i < count; ++i) kids += QByteArray::number(4 + i) + " 0 R ";
  objects << "<< /Type /Catalog /Pages 2 0 R >>"
          << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>"
          << pdfStream({}, "0.1 0.5 0.1 rg 56 600 500 120 re f");
  for (int i = 0; i < count; ++i) {
    objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>";
  }
  return pdfOfObjects(objects);
}

}  // namespace brimwald::test
