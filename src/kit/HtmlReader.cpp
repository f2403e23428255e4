#include "kit/HtmlReader.h"

#include "kit/DisplayBridge.h"
#include "kit/Localization.h"

#include <QFont>
#include <QHash>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextList>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace brimwald {

namespace {

// --- step 1: bounded, explicitly closed HTML -------------------------------------------------

// Elements that hold no content: written as "<name ... />".
bool isVoidElement(QStringView name) {
  static const QStringList names = {QStringLiteral("area"),  QStringLiteral("base"),   QStringLiteral("br"),
                                    QStringLiteral("col"),   QStringLiteral("embed"),  QStringLiteral("hr"),
                                    QStringLiteral("img"),   QStringLiteral("input"),  QStringLiteral("link"),
                                    QStringLiteral("meta"),  QStringLiteral("param"),  QStringLiteral("source"),
                                    QStringLiteral("track"), QStringLiteral("wbr"),    QStringLiteral("basefont"),
                                    QStringLiteral("frame"), QStringLiteral("keygen"), QStringLiteral("isindex")};
  return names.contains(name);
}

// The elements Qt lays out as blocks (not counting the parts of tables).
bool isBlockElement(QStringView name) {
  static const QStringList names = {
      QStringLiteral("blockquote"), QStringLiteral("body"), QStringLiteral("caption"), QStringLiteral("center"),
      QStringLiteral("dd"),         QStringLiteral("div"),  QStringLiteral("dl"),      QStringLiteral("dt"),
      QStringLiteral("h1"),         QStringLiteral("h2"),   QStringLiteral("h3"),      QStringLiteral("h4"),
      QStringLiteral("h5"),         QStringLiteral("h6"),   QStringLiteral("hr"),      QStringLiteral("li"),
      QStringLiteral("ol"),         QStringLiteral("p"),    QStringLiteral("pre"),     QStringLiteral("qt"),
      QStringLiteral("td"),         QStringLiteral("th"),   QStringLiteral("ul")};
  return names.contains(name);
}

// Elements whose start or end begins a new line.
bool endsLine(QStringView name) {
  return isBlockElement(name) || name == QLatin1String("table") || name == QLatin1String("tr") ||
         name == QLatin1String("tbody") || name == QLatin1String("thead") || name == QLatin1String("tfoot") ||
         name == QLatin1String("br");
}

// Characters of element and attribute names; anything else ends the name.
bool isNameCharacter(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'_' || c == u':' || c == u'.';
}

bool isSpace(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }
bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// What Qt's parser and importer do per element grows with these; beyond them the HTML is
// simplified (see boundedHtml).
constexpr int kListChunk = 64;                // items of one list (Qt renumbers a whole list per item)
constexpr qint64 kMaxTableCells = 100000;     // cells of all tables' grids (Qt fills every grid cell)
constexpr int kMaxSpan = 1000;                // colspan and rowspan
constexpr qint64 kStyleSheetWork = 4000000;   // style rules times elements (Qt matches every rule on every element)
constexpr qsizetype kMaxStyleSheet = 256 * 1024;
constexpr int kMaxFontFamilies = 256;         // distinct font-family values (Qt compares equal formats one by one)

// A list item whose number is not its place in its (Qt) list carries the number in its block
// state: kListNumberState + the number before it.
constexpr int kListNumberState = 0x40000000;
constexpr int kMaxListNumber = 0x3FFFFFFF;

class HtmlBounder {
 public:
  HtmlBounder(QStringView in, int maxDepth, const std::function<bool()>* cancelled = nullptr)
      : in_(in), maxDepth_(std::max(maxDepth, 1)), cancelled_(cancelled) {
    out_.reserve(in.size() + in.size() / 8 + 64);
  }

  // Why the last run stopped early (ok: it did not).
  RichTextReadStatus status() const { return status_; }

  QString run() {
    qsizetype textStart = 0;
    auto flushText = [&](qsizetype end) {
      if (end > textStart) {
        const QStringView text = in_.mid(textStart, end - textStart);
        if (std::any_of(text.begin(), text.end(), [](QChar c) { return !isSpace(c); })) {
          if (pendingBreak_) out_ += QLatin1String("<br />");
          else if (pendingSpace_) out_ += u' ';
          pendingBreak_ = pendingSpace_ = false;
          textSinceBreak_ = true;
        }
        out_ += text;
      }
    };
    constexpr qsizetype kCancelCheckStride = 1 << 16;
    qsizetype nextCheck = kCancelCheckStride;
    while (i_ < in_.size()) {
      if (in_[i_] != u'<') {
        ++i_;
        continue;
      }
      flushText(i_);
      markup();
      textStart = i_;
      if (cellTags_ > kMaxHtmlTableCells) status_ = RichTextReadStatus::tooManyTableCells;
      if (i_ >= nextCheck) {
        nextCheck = i_ + kCancelCheckStride;
        if (cancelled_ && *cancelled_ && (*cancelled_)()) status_ = RichTextReadStatus::cancelled;
      }
      if (status_ != RichTextReadStatus::ok) return {};
    }
    flushText(i_);
    while (!stack_.empty()) closeTop();
    return withStyleSheet();
  }

 private:
  struct Attribute {
    QString name;
    QString value;
    bool hasValue = false;
  };
  struct Open {
    QString name;
    int table = -1;  // tables_ index of a table element
    int list = -1;   // lists_ index of a list element
  };
  // An upper bound of a table's grid: its rows times its widest row, counting the columns that
  // cells of earlier rows span into it.
  struct Table {
    qint64 rows = 0;
    qint64 width = 0;
    qint64 rowWidth = 0;
    qint64 carried = 0;                              // columns spanned into the current row
    std::unordered_map<qint64, qint64> spansEnding;  // row -> columns whose span ends before it
  };
  struct List {
    QString name;
    std::vector<Attribute> attributes;
    int itemsInChunk = 0;
    int next = 1;      // the number of the next item
    int previous = 0;  // the number of the item before in the same (Qt) list; 0: none
  };

  // At a "<": a tag, a comment or declaration (dropped), or a "<" of the text.
  void markup() {
    const QChar next = i_ + 1 < in_.size() ? in_[i_ + 1] : QChar();
    if (next == u'!') {
      if (in_.mid(i_, 4) == QLatin1String("<!--")) {
        const qsizetype end = in_.indexOf(QLatin1String("-->"), i_ + 4);
        i_ = end < 0 ? in_.size() : end + 3;
      } else {
        skipPast(u'>');
      }
      return;
    }
    if (next == u'?') {
      skipPast(u'>');
      return;
    }
    if (next == u'/' && i_ + 2 < in_.size() && isAsciiLetter(in_[i_ + 2])) {
      i_ += 2;
      const QString name = tagName();
      skipPast(u'>');
      endTag(name);
      return;
    }
    if (!isAsciiLetter(next)) {
      out_ += QLatin1String("&lt;");
      ++i_;
      return;
    }
    ++i_;
    const QString name = tagName();
    std::vector<Attribute> attributes;
    bool selfClosing = false;
    while (i_ < in_.size()) {
      while (i_ < in_.size() && isSpace(in_[i_])) ++i_;
      if (i_ >= in_.size()) break;
      const QChar c = in_[i_];
      if (c == u'>') {
        ++i_;
        break;
      }
      if (c == u'/') {
        ++i_;
        if (i_ < in_.size() && in_[i_] == u'>') {
          selfClosing = true;
          ++i_;
          break;
        }
        continue;
      }
      Attribute attribute;
      const qsizetype nameStart = i_;
      while (i_ < in_.size() && !isSpace(in_[i_]) && in_[i_] != u'>' && in_[i_] != u'/' && in_[i_] != u'=') ++i_;
      attribute.name = in_.mid(nameStart, i_ - nameStart).toString().toLower();
      if (i_ == nameStart) ++i_;  // a lone "=": skipped
      while (i_ < in_.size() && isSpace(in_[i_])) ++i_;
      if (i_ < in_.size() && in_[i_] == u'=') {
        ++i_;
        while (i_ < in_.size() && isSpace(in_[i_])) ++i_;
        attribute.hasValue = true;
        if (i_ < in_.size() && (in_[i_] == u'"' || in_[i_] == u'\'')) {
          const QChar quote = in_[i_++];
          const qsizetype end = in_.indexOf(quote, i_);
          const qsizetype stop = end < 0 ? in_.size() : end;
          attribute.value = in_.mid(i_, stop - i_).toString();
          i_ = end < 0 ? in_.size() : end + 1;
        } else {
          const qsizetype valueStart = i_;
          while (i_ < in_.size() && !isSpace(in_[i_]) && in_[i_] != u'>') ++i_;
          attribute.value = in_.mid(valueStart, i_ - valueStart).toString();
        }
      }
      if (keep(attribute, attributes.size())) attributes.push_back(std::move(attribute));
    }
    startTag(name, attributes, selfClosing);
  }

  // Attributes that are well named and of use; anchor names, which the text has no use for and
  // which Qt compares one by one, and pictures behind the text are left out.
  bool keep(Attribute& attribute, std::size_t kept) {
    if (kept >= 64 || attribute.name.isEmpty()) return false;
    if (!std::all_of(attribute.name.begin(), attribute.name.end(), isNameCharacter)) return false;
    if (attribute.name == QLatin1String("id") || attribute.name == QLatin1String("name") ||
        attribute.name == QLatin1String("background")) {
      return false;
    }
    if (attribute.name == QLatin1String("style")) attribute.value = boundedStyle(attribute.value);
    if (attribute.name == QLatin1String("face") && !knownFamily(attribute.value)) return false;
    return true;
  }

  // A font family seen before, or a new one while there are not too many.
  bool knownFamily(const QString& value) {
    const QString key = value.trimmed().toLower();
    if (families_.contains(key)) return true;
    if (families_.size() >= kMaxFontFamilies) return false;
    families_.insert(key);
    return true;
  }

  // A style attribute without the declarations left out: font families beyond the bound, and
  // the block state (the reader's own mark).
  QString boundedStyle(const QString& style) {
    QString result;
    qsizetype start = 0;
    QChar quote;
    int parentheses = 0;
    for (qsizetype k = 0; k <= style.size(); ++k) {
      const QChar c = k < style.size() ? style[k] : QChar(u';');
      if (!quote.isNull()) {
        if (c == quote) quote = QChar();
        if (k < style.size()) continue;
      } else if (c == u'"' || c == u'\'') {
        quote = c;
        continue;
      } else if (c == u'(') {
        ++parentheses;
        continue;
      } else if (c == u')') {
        parentheses = std::max(0, parentheses - 1);
        continue;
      }
      if (c != u';' || (parentheses > 0 && k < style.size())) continue;
      const QString declaration = style.mid(start, k - start).trimmed();
      start = k + 1;
      const qsizetype colon = declaration.indexOf(u':');
      if (declaration.isEmpty()) continue;
      const QString property = declaration.left(std::max<qsizetype>(colon, 0)).trimmed().toLower();
      if (property == QLatin1String("-qt-user-state")) continue;
      if ((property == QLatin1String("font-family") || property == QLatin1String("font")) &&
          !knownFamily(declaration.mid(colon + 1))) {
        continue;
      }
      if (!result.isEmpty()) result += QLatin1String("; ");
      result += declaration;
    }
    return result;
  }

  QString tagName() {
    const qsizetype start = i_;
    while (i_ < in_.size() && isNameCharacter(in_[i_])) ++i_;
    return in_.mid(start, i_ - start).toString().toLower();
  }

  void skipPast(QChar c) {
    const qsizetype end = in_.indexOf(c, i_);
    i_ = end < 0 ? in_.size() : end + 1;
  }

  // The text of a script or style element: up to its end tag.
  QStringView rawText(const QString& name) {
    const QString end = QStringLiteral("</") + name;
    qsizetype at = i_;
    for (;;) {
      at = in_.indexOf(end, at, Qt::CaseInsensitive);
      if (at < 0) {
        const QStringView text = in_.mid(i_);
        i_ = in_.size();
        return text;
      }
      const qsizetype after = at + end.size();
      if (after >= in_.size() || isSpace(in_[after]) || in_[after] == u'>' || in_[after] == u'/') break;
      at = after;
    }
    const QStringView text = in_.mid(i_, at - i_);
    i_ = at;
    skipPast(u'>');
    return text;
  }

  // Style sheets are gathered and go in front of the document as one, with as many rules as
  // the number of elements allows.
  void gatherStyleSheet(QStringView text) {
    for (QChar c : text) {
      if (styleSheet_.size() >= kMaxStyleSheet) return;
      if (c == u'{') ++cssDepth_;
      if (c == u'}' && cssDepth_ > 0 && --cssDepth_ == 0) ruleEnds_.push_back(styleSheet_.size() + 1);
      styleSheet_ += c == u'<' ? QChar(u' ') : c;
    }
    styleSheet_ += u'\n';
  }

  QString withStyleSheet() {
    if (ruleEnds_.empty()) return std::move(out_);
    const qint64 rules = std::min<qint64>(qint64(ruleEnds_.size()), kStyleSheetWork / std::max<qint64>(elements_, 1));
    if (rules <= 0) return std::move(out_);
    QString result;
    result.reserve(out_.size() + ruleEnds_[std::size_t(rules - 1)] + 16);
    result += QLatin1String("<style>");
    result += QStringView(styleSheet_).left(ruleEnds_[std::size_t(rules - 1)]);
    result += QLatin1String("</style>");
    result += out_;
    return result;
  }

  void writeStartTag(const QString& name, const std::vector<Attribute>& attributes, bool selfClosing,
                     const QString& extraStyle = QString()) {
    ++elements_;
    out_ += u'<';
    out_ += name;
    bool styled = false;
    for (const Attribute& a : attributes) {
      out_ += u' ';
      out_ += a.name;
      const bool style = a.name == QLatin1String("style");
      if (!a.hasValue && !(style && !extraStyle.isEmpty())) continue;
      out_ += QLatin1String("=\"");
      QString value = a.value;
      if (style && !extraStyle.isEmpty()) {
        value += QLatin1String("; ") + extraStyle;
        styled = true;
      }
      for (QChar c : value) {
        if (c == u'"') out_ += QLatin1String("&quot;");
        else if (c == u'<') out_ += QLatin1String("&lt;");
        else if (c == u'>') out_ += QLatin1String("&gt;");
        else out_ += c;
      }
      out_ += u'"';
    }
    if (!extraStyle.isEmpty() && !styled) out_ += QLatin1String(" style=\"") + extraStyle + u'"';
    out_ += selfClosing ? QLatin1String(" />") : QLatin1String(">");
    if (endsLine(name)) textSinceBreak_ = pendingBreak_ = pendingSpace_ = false;
  }

  void push(Open open) {
    ++open_[open.name];
    stack_.push_back(std::move(open));
  }

  void closeTop() {
    const QString name = std::move(stack_.back().name);
    stack_.pop_back();
    if (--open_[name] == 0) open_.remove(name);
    out_ += QLatin1String("</");
    out_ += name;
    out_ += u'>';
    if (endsLine(name)) textSinceBreak_ = pendingBreak_ = pendingSpace_ = false;
  }

  // Closes the open elements above index (index itself stays open).
  void closeAbove(qsizetype index) {
    while (qsizetype(stack_.size()) > index + 1) closeTop();
  }

  // The tables_ index of the innermost open table, or -1.
  int innermostTable() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->table >= 0) return it->table;
    }
    return -1;
  }

  // The index of the nearest open element with one of the names, or -1.
  qsizetype nearest(std::initializer_list<QLatin1String> names) const {
    for (qsizetype k = qsizetype(stack_.size()) - 1; k >= 0; --k) {
      for (QLatin1String name : names) {
        if (stack_[std::size_t(k)].name == name) return k;
      }
    }
    return -1;
  }

  // Where Qt's parser would attach the new element: the open elements it closes are closed here
  // explicitly, so that the document Qt reads nests as written.
  void closeImplicitly(const QString& name) {
    if (name == QLatin1String("p")) {
      // A paragraph ends an open paragraph and the inline elements inside it.
      qsizetype k = qsizetype(stack_.size()) - 1;
      while (k >= 0 && !isBlockElement(stack_[std::size_t(k)].name)) --k;
      if (k >= 0 && stack_[std::size_t(k)].name == QLatin1String("p")) closeAbove(k - 1);
    }
    if ((name == QLatin1String("p") || name == QLatin1String("li")) && !stack_.empty() && stack_.back().name == name) {
      closeTop();
    }
    if (name == QLatin1String("dd") || name == QLatin1String("dt")) {
      closeAbove(nearest({QLatin1String("dl")}));
    } else if (name == QLatin1String("tr")) {
      closeAbove(nearest({QLatin1String("table"), QLatin1String("thead"), QLatin1String("tbody"), QLatin1String("tfoot")}));
    } else if (name == QLatin1String("td") || name == QLatin1String("th")) {
      closeAbove(nearest({QLatin1String("tr")}));
    } else if (name == QLatin1String("thead") || name == QLatin1String("tbody") || name == QLatin1String("tfoot") ||
               name == QLatin1String("caption")) {
      closeAbove(nearest({QLatin1String("table")}));
    } else if (name == QLatin1String("body")) {
      while (!stack_.empty() && stack_.back().name == QLatin1String("head")) closeTop();
    }
  }

  // A block left out still ends its line when text follows.
  void leaveOut(const QString& name) {
    if (endsLine(name) && textSinceBreak_) {
      pendingBreak_ = true;
      textSinceBreak_ = false;
    }
  }

  // A cell past the grid bound: its text joins the cell before, after a space (a line end for
  // each would cost Qt an element per cell).
  void dropCell(const QString& name, bool opens) {
    if (opens) ++dropped_[name];
    if (textSinceBreak_) pendingSpace_ = true;
  }

  void drop(const QString& name, bool opens) {
    if (opens) ++dropped_[name];  // its end tag is left out too
    leaveOut(name);
  }

  static int spanOf(std::vector<Attribute>& attributes, QLatin1String name) {
    for (Attribute& a : attributes) {
      if (a.name != name) continue;
      const int span = std::clamp(a.value.trimmed().toInt(), 1, kMaxSpan);
      a.value = QString::number(span);
      return span;
    }
    return 1;
  }

  // Counts a new row of the table when the grid bound allows it.
  bool addRow(Table& t) {
    const auto ending = t.spansEnding.find(t.rows + 1);
    const qint64 carried = t.carried - (ending == t.spansEnding.end() ? 0 : ending->second);
    const qint64 width = std::max(t.width, carried);
    const qint64 growth = (t.rows + 1) * width - t.rows * t.width;
    if (tableCells_ + growth > kMaxTableCells) return false;
    tableCells_ += growth;
    if (ending != t.spansEnding.end()) t.spansEnding.erase(ending);
    ++t.rows;
    t.carried = carried;
    t.rowWidth = carried;
    t.width = width;
    return true;
  }

  // Counts a cell in the table's current row when the grid bound allows it.
  bool addCell(Table& t, int colspan, int rowspan) {
    const qint64 width = std::max(t.width, t.rowWidth + colspan);
    const qint64 growth = t.rows * (width - t.width);
    if (tableCells_ + growth > kMaxTableCells) return false;
    tableCells_ += growth;
    t.width = width;
    t.rowWidth += colspan;
    if (rowspan > 1) {
      t.carried += colspan;
      t.spansEnding[t.rows + rowspan] += colspan;
    }
    return true;
  }

  void openTable(const std::vector<Attribute>& attributes) {
    writeStartTag(QStringLiteral("table"), attributes, false);
    tables_.emplace_back();
    push({QStringLiteral("table"), int(tables_.size() - 1), -1});
  }

  // A row or a cell: within the grid bound, else its text joins the cell before. Outside a
  // table (and a cell outside a row) it gets the table and row Qt would make for it.
  void startTablePart(const QString& name, std::vector<Attribute>& attributes, bool selfClosing) {
    const bool isCell = name != QLatin1String("tr");
    if (isCell) ++cellTags_;
    const bool opens = !selfClosing;
    const qsizetype row = isCell ? nearest({QLatin1String("tr")}) : -1;
    const qsizetype tableAt = isCell ? row : nearest({QLatin1String("table")});
    Table* table = nullptr;
    for (qsizetype k = tableAt; k >= 0 && !table; --k) {
      if (stack_[std::size_t(k)].table >= 0) table = &tables_[std::size_t(stack_[std::size_t(k)].table)];
    }
    // A cell of a row left out for the grid bound joins the cell before, as the cells past the
    // bound in a kept row do (a line each would cost Qt an element per cell).
    if (isCell && !table && rowLeftOutOf_ >= 0 && innermostTable() == rowLeftOutOf_) return dropCell(name, opens);
    const int colspan = isCell ? spanOf(attributes, QLatin1String("colspan")) : 0;
    const int rowspan = isCell ? spanOf(attributes, QLatin1String("rowspan")) : 0;
    const int wrappers = table ? 0 : isCell ? 2 : 1;
    if (qsizetype(stack_.size()) + wrappers + (opens ? 1 : 0) > maxDepth_) return drop(name, opens);
    if (table) {
      if (isCell && !addCell(*table, colspan, rowspan)) return dropCell(name, opens);
      if (!isCell && !addRow(*table)) {
        rowLeftOutOf_ = int(table - tables_.data());
        return drop(name, opens);
      }
      if (!isCell) rowLeftOutOf_ = -1;
      closeImplicitly(name);
    } else {
      if (tableCells_ + colspan > kMaxTableCells) return drop(name, opens);
      openTable({});
      addRow(tables_.back());
      if (isCell) {
        addCell(tables_.back(), colspan, rowspan);
        writeStartTag(QStringLiteral("tr"), {}, false);
        push({QStringLiteral("tr")});
      }
    }
    writeStartTag(name, attributes, selfClosing);
    if (opens) push({name});
  }

  void startTag(const QString& name, std::vector<Attribute> attributes, bool selfClosing) {
    // Scripts, pictures (never kept) and linked style sheets (never loaded) go whole.
    if (name == QLatin1String("script")) {
      if (!selfClosing) rawText(name);
      return;
    }
    if (name == QLatin1String("img") || name == QLatin1String("link")) return;
    if (name == QLatin1String("style")) {
      if (!selfClosing) gatherStyleSheet(rawText(name));
      return;
    }
    selfClosing = selfClosing || isVoidElement(name);
    const bool opens = !selfClosing;
    if (name == QLatin1String("td") || name == QLatin1String("th") || name == QLatin1String("tr")) {
      return startTablePart(name, attributes, selfClosing);
    }
    if (name == QLatin1String("li")) {
      if (startListItem(attributes, selfClosing)) return;
      return drop(name, opens);
    }

    closeImplicitly(name);
    if (qsizetype(stack_.size()) + (opens ? 1 : 0) > maxDepth_) return drop(name, opens);
    if (name == QLatin1String("table")) {
      if (!opens) return;
      openTable(attributes);
      return;
    }
    writeStartTag(name, attributes, selfClosing);
    if (!opens) return;
    Open open{name};
    if (name == QLatin1String("ul") || name == QLatin1String("ol")) {
      List list;
      list.name = name;
      list.attributes = attributes;
      for (const Attribute& a : attributes) {
        bool ok = false;
        const int start = a.value.trimmed().toInt(&ok);
        if (a.name == QLatin1String("start") && ok) list.next = std::clamp(start, 1, kMaxListNumber);
      }
      lists_.push_back(std::move(list));
      open.list = int(lists_.size() - 1);
    }
    push(std::move(open));
  }

  // A list item: numbered as the list says (its start, the item's value), its list ended and
  // started again after every kListChunk items, the number carried over in the block state.
  bool startListItem(std::vector<Attribute>& attributes, bool selfClosing) {
    closeImplicitly(QStringLiteral("li"));
    const qsizetype at = nearest({QLatin1String("ul"), QLatin1String("ol")});
    List* list = at >= 0 ? &lists_[std::size_t(stack_[std::size_t(at)].list)] : nullptr;
    if (list && list->itemsInChunk == kListChunk) {
      closeAbove(at - 1);
      writeStartTag(list->name, list->attributes, false);
      Open open{list->name};
      open.list = int(list - lists_.data());
      push(std::move(open));
      list->itemsInChunk = 0;
      list->previous = 0;
    }
    if (qsizetype(stack_.size()) + (selfClosing ? 0 : 1) > maxDepth_) return false;
    QString mark;
    if (list) {
      for (const Attribute& a : attributes) {
        bool ok = false;
        const int value = a.value.trimmed().toInt(&ok);
        if (a.name == QLatin1String("value") && ok) list->next = std::clamp(value, 1, kMaxListNumber);
      }
      const int number = std::min(list->next, kMaxListNumber);
      list->next = number + 1;
      ++list->itemsInChunk;
      if (number != list->previous + 1) mark = QStringLiteral("-qt-user-state: %1").arg(kListNumberState + number - 1);
      list->previous = number;
    }
    writeStartTag(QStringLiteral("li"), attributes, selfClosing, mark);
    if (!selfClosing) push({QStringLiteral("li")});
    return true;
  }

  void endTag(const QString& name) {
    auto left = dropped_.find(name);
    if (left != dropped_.end() && *left > 0) {
      if (--*left == 0) dropped_.erase(left);
      if (name == QLatin1String("td") || name == QLatin1String("th")) {
        if (textSinceBreak_) pendingSpace_ = true;
      } else {
        leaveOut(name);
      }
      return;
    }
    if (!open_.contains(name)) return;  // nothing of that name is open: as Qt does, ignored
    while (stack_.back().name != name) closeTop();
    closeTop();
  }

  QStringView in_;
  const int maxDepth_;
  const std::function<bool()>* cancelled_ = nullptr;
  RichTextReadStatus status_ = RichTextReadStatus::ok;
  qint64 cellTags_ = 0;  // td and th start tags, kept or not
  qsizetype i_ = 0;
  QString out_;
  std::vector<Open> stack_;
  QHash<QString, int> open_;     // open elements by name
  QHash<QString, int> dropped_;  // elements left out whose end tags are still to come
  bool textSinceBreak_ = false;  // text was written since the last line end
  bool pendingBreak_ = false;    // a line end is owed before the next text
  bool pendingSpace_ = false;    // a space is owed before the next text (a cell left out)
  std::vector<Table> tables_;
  std::vector<List> lists_;
  qint64 tableCells_ = 0;
  int rowLeftOutOf_ = -1;  // tables_ index of the table whose last row was left out, or -1
  QSet<QString> families_;
  QString styleSheet_;
  std::vector<qsizetype> ruleEnds_;
  int cssDepth_ = 0;
  qint64 elements_ = 0;
};

// --- step 2: the document as rich text -------------------------------------------------------

// A document that never loads anything the HTML names.
class ClosedDocument final : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

// Sizes of Qt's font size adjustment (<big>, <small>, <font size>), from -2 to +3 steps.
double sizeAdjustmentFactor(int adjustment) {
  static const double factors[] = {0.7, 0.8, 1.0, 1.2, 1.5, 2, 2.4};
  return factors[std::clamp(adjustment + 2, 0, 6)];
}

// Heading sizes relative to the text around them.
double headingFactor(int level) {
  static const double factors[] = {2.0, 1.5, 1.17, 1.0, 0.83, 0.67};
  return factors[std::clamp(level, 1, 6) - 1];
}

QString listMarker(const QTextListFormat& format, int number) {
  const int level = std::max(1, format.indent());
  auto letters = [](int n, char16_t first) {
    QString s;
    for (; n > 0; n = (n - 1) / 26) s.prepend(QChar(char16_t(first + (n - 1) % 26)));
    return s;
  };
  auto roman = [](int n, bool upper) {
    if (n <= 0 || n >= 4000) return QString::number(n);
    static const std::pair<int, const char*> digits[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"},
                                                          {100, "c"},  {90, "xc"},  {50, "l"},  {40, "xl"},
                                                          {10, "x"},   {9, "ix"},   {5, "v"},   {4, "iv"},
                                                          {1, "i"}};
    QString s;
    for (const auto& [value, text] : digits) {
      for (; n >= value; n -= value) s += QLatin1String(text);
    }
    return upper ? s.toUpper() : s;
  };
  switch (format.style()) {
    case QTextListFormat::ListDisc:  // nested lists take the next shapes, as browsers draw them
      return level == 1 ? QStringLiteral("\u2022") : level == 2 ? QStringLiteral("\u25e6") : QStringLiteral("\u25aa");
    case QTextListFormat::ListCircle: return QStringLiteral("\u25e6");
    case QTextListFormat::ListSquare: return QStringLiteral("\u25aa");
    case QTextListFormat::ListDecimal: return QString::number(number) + u'.';
    case QTextListFormat::ListLowerAlpha: return letters(number, u'a') + u'.';
    case QTextListFormat::ListUpperAlpha: return letters(number, u'A') + u'.';
    case QTextListFormat::ListLowerRoman: return roman(number, false) + u'.';
    case QTextListFormat::ListUpperRoman: return roman(number, true) + u'.';
    default: return QStringLiteral("\u2022");
  }
}

class DocumentReader {
 public:
  DocumentReader(const QTextDocument& document, const Attributes& base, const std::function<bool()>* cancelled = nullptr)
      : document_(document), base_(base), cancelled_(cancelled) {}

  bool wasCancelled() const { return wasCancelled_; }

  AttributedString read() {
    constexpr int kCancelCheckStride = 4096;
    int sinceCheck = 0;
    for (QTextBlock block = document_.begin(); block.isValid(); block = block.next()) {
      if (++sinceCheck == kCancelCheckStride) {
        sinceCheck = 0;
        if (cancelled_ && *cancelled_ && (*cancelled_)()) {
          wasCancelled_ = true;
          return {};
        }
      }
      const QTextBlockFormat blockFormat = block.blockFormat();
      const int blockIndex = block.blockFormatIndex();
      QTextList* list = block.textList();
      // A paragraph without text takes the block's own character format.
      builder_.setAttributes(attributes(block.charFormat(), block.charFormatIndex(), blockFormat, blockIndex, list));
      bool markerWritten = list == nullptr;
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid()) continue;
        const QTextCharFormat format = fragment.charFormat();
        if (format.isImageFormat()) continue;  // pictures of the HTML are not kept
        builder_.setAttributes(attributes(format, fragment.charFormatIndex(), blockFormat, blockIndex, list));
        if (!markerWritten) {
          builder_.append(marker(*list, block));
          markerWritten = true;
        }
        appendText(fragment.text());
      }
      if (!markerWritten) builder_.append(marker(*list, block));
      // The line end takes the attributes of the text before it, as typed text does.
      if (block.next().isValid()) builder_.append(u"\n");
    }
    return builder_.finish();
  }

 private:
  void appendText(const QString& text) {
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
      const bool end = i == text.size();
      const char16_t c = end ? 0 : text.at(i).unicode();
      if (!end && c != QChar::LineSeparator && c != QChar::ParagraphSeparator && c != QChar::ObjectReplacementCharacter &&
          c != kAttachmentCharacter) {
        continue;
      }
      if (i > start) builder_.append(QStringView(text).mid(start, i - start));
      if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) builder_.append(u"\n");
      start = i + 1;
    }
  }

  QString marker(QTextList& list, const QTextBlock& block) {
    int& count = numbers_[&list];
    if (block.userState() >= kListNumberState) count = block.userState() - kListNumberState;
    const int number = ++count;
    return listMarker(list.format(), number) + u'\t';
  }

  std::shared_ptr<const Attributes> attributes(const QTextCharFormat& format, int formatIndex,
                                               const QTextBlockFormat& block, int blockIndex, QTextList* list) {
    const quint64 key = quint64(quint32(formatIndex)) << 32 | quint32(blockIndex);
    auto& cached = cache_[key];
    if (!cached) cached = std::make_shared<const Attributes>(read(format, block, list));
    return cached;
  }

  Attributes read(const QTextCharFormat& format, const QTextBlockFormat& block, QTextList* list) const {
    Attributes a = attributesFromFormats(format, block);
    a.font.reset();
    // The font: what the HTML says over the base.
    Font font = base_.font.value_or(Font{});
    const double baseSize = font.pointSize > 0 && std::isfinite(font.pointSize) ? font.pointSize : 12;
    const int heading = block.headingLevel();
    bool hasFont = base_.font.has_value();
    if (format.hasProperty(QTextFormat::FontFamilies)) {
      const QString family = format.fontFamilies().toStringList().value(0);
      if (!family.isEmpty() && family != font.family) {
        font.family = family;
        font.face.clear();
      }
      hasFont = true;
    }
    if (format.hasProperty(QTextFormat::FontWeight)) {
      font.weight = format.fontWeight() >= QFont::DemiBold ? 700 : format.fontWeight() <= QFont::Normal ? 400 : format.fontWeight();
      font.face.clear();
      hasFont = true;
    }
    if (format.hasProperty(QTextFormat::FontItalic)) {
      font.italic = format.fontItalic();
      font.face.clear();
      hasFont = true;
    }
    if (format.hasProperty(QTextFormat::FontPointSize) && format.fontPointSize() > 0) {
      font.pointSize = format.fontPointSize();
      hasFont = true;
    } else if (heading >= 1 && heading <= 6) {
      font.pointSize = baseSize * headingFactor(heading);
      font.weight = 700;
      font.face.clear();
      hasFont = true;
    } else if (format.hasProperty(QTextFormat::FontSizeAdjustment) && format.intProperty(QTextFormat::FontSizeAdjustment) != 0) {
      font.pointSize = baseSize * sizeAdjustmentFactor(format.intProperty(QTextFormat::FontSizeAdjustment));
      hasFont = true;
    }
    if (hasFont) a.font = font;
    if (!a.foregroundColor) a.foregroundColor = base_.foregroundColor;
    if (!a.link.isEmpty()) {
      // Only whole addresses are links: a relative one has nothing to point at in a note.
      const QUrl url(a.link);
      a.link = url.isValid() && !url.isRelative() ? url.toString() : QString();
    }
    if (list) {
      const int level = std::max(1, list->format().indent());
      ParagraphStyle& style = a.paragraphStyle;
      style.headIndent = kHtmlListIndent * level;
      style.firstLineHeadIndent = style.headIndent - kHtmlListIndent / 2;
      style.tabStops = TabStops{{style.headIndent, TabAlignment::Left}};
    }
    return a;
  }

  const QTextDocument& document_;
  const Attributes& base_;
  const std::function<bool()>* cancelled_ = nullptr;
  bool wasCancelled_ = false;
  AttributedStringBuilder builder_;
  std::unordered_map<quint64, std::shared_ptr<const Attributes>> cache_;
  std::unordered_map<const QTextList*, int> numbers_;
};

}  // namespace

QString boundedHtml(QStringView html, int maxDepth) { return HtmlBounder(html, maxDepth).run(); }

AttributedString attributedStringFromHtml(const QString& html, const Attributes& base) {
  ClosedDocument document;
  document.setHtml(boundedHtml(html));
  return DocumentReader(document, base).read();
}

QString richTextRefusalMessage(RichTextReadStatus status) {
  switch (status) {
    case RichTextReadStatus::tooLong:
      return L("Application", "rich-text-too-long.message",
               "This text is too long to add to a note: a note takes at most 50 MB of text at a time.");
    case RichTextReadStatus::tooManyTableCells:
      return L("Application", "rich-text-too-many-cells.message",
               "This text holds too many table cells to add to a note: at most 2,000,000 at a time.");
    default: return {};
  }
}

HtmlReading readHtml(const QString& html, const Attributes& base, const std::function<bool()>& cancelled) {
  HtmlReading reading;
  if (html.size() > kMaxRichTextInputLength) {
    reading.status = RichTextReadStatus::tooLong;
    return reading;
  }
  ClosedDocument document;
  {
    HtmlBounder bounder(html, kMaxHtmlNesting, &cancelled);
    const QString bounded = bounder.run();
    reading.status = bounder.status();
    if (reading.status != RichTextReadStatus::ok) return reading;
    document.setHtml(bounded);
  }
  if (cancelled && cancelled()) {
    reading.status = RichTextReadStatus::cancelled;
    return reading;
  }
  DocumentReader reader(document, base, &cancelled);
  reading.text = reader.read();
  if (reader.wasCancelled()) {
    reading.status = RichTextReadStatus::cancelled;
    reading.text = AttributedString();
  }
  return reading;
}

}  // namespace brimwald
