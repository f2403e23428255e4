// The RTF reader: one pass over the bytes with an explicit group stack (no recursion).
// Text is decoded in spans, attributes are built only when the formatting state changes, and
// paragraph styles are joined with the character runs at the end.

#include "richtext/CodePage.h"
#include "richtext/Rtf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace brimwald {

namespace {

// Where the content of a group goes. A child group starts with its parent's value, a destination
// word changes it for the group it stands in, and closing the group brings the old value back.
// sink() maps the values that collect text to their strings.
enum class Dest : std::uint8_t {
  Text,              // document text
  Skip,              // never entered: skipped groups are jumped over
  IgnoreText,        // text is dropped, but \result / \ud switch back to Text (objects, \upr)
  FontTable,
  FontFamily,        // {\*\bwfamily ...}
  ColorTable,
  AlphaTable,
  FieldInstruction,
  Picture,           // \pict and {\*\bwattachment}
  PictureFileName,   // {\*\bwfilename ...}
  NeXTGraphic,
};

// What a control word means to handleWord; several spellings can share one value. Unknown must
// stay the default of a table slot, because KeywordTable takes it as the sign of an empty one.
enum class Kw : std::uint8_t {
  Unknown,
  // header
  Rtf, Ansi, Mac, Pc, Pca, AnsiCpg, Deff, Uc, U,
  // destinations
  FontTable, ColorTable, AlphaTable, Field, FldInst, FldRslt, Pict, ShpPict, NeXTGraphic,
  BwFamily, BwFileName, BwAttachment, Object, Result, Upr, Ud, SkipDest,
  // font table
  F, FCharset, Cpg,
  // colour table
  Red, Green, Blue, BwAlpha,
  // character formatting
  Plain, Fs, BwFs, B, BwWeight, I, Ul, UlDouble, UlThick, UlNone, Strike, StrikeD, Cf, Cb, Highlight,
  // paragraph formatting
  Pard, Ql, Qr, Qc, Qj, QNatural, LtrPar, RtlPar, DirNatural, Li, Ri, Fi, Sb, Sa, Sl, SlMult, BwSlMax,
  Tx, Tb, Tqr, Tqc, Tqdec,
  // special characters
  Par, Line, Tab, Page, Sect, Cell, Row, EmDash, EnDash, EmSpace, EnSpace, QmSpace, Bullet, LQuote,
  RQuote, LDblQuote, RDblQuote, Bin,
  // pictures
  PngBlip, JpegBlip, OtherBlip, PicW, PicH, PicWGoal, PicHGoal, PicScaleX, PicScaleY,
  // NeXTGraphic
  Width, Height,
};

// The control words, in an open-addressing table over an FNV-1a hash: one probe for most words.
class KeywordTable {
 public:
  // The first entry for a word wins and a later one is ignored. Both probing loops end only at a
  // match or an empty slot, so the table must never be full; the words added below fill a small
  // part of its 1024 slots.
  void add(std::string_view word, Kw kw) {
    std::size_t i = hash(word) & kMask;
    while (slots_[i].kw != Kw::Unknown) {
      if (slots_[i].word == word) return;
      i = (i + 1) & kMask;
    }
    slots_[i] = {word, kw};
  }
  // Stopping at the first empty slot is right because nothing is ever removed from the table. The
  // comparison is case-sensitive, as RTF control words are.
  Kw find(std::string_view word) const {
    std::size_t i = hash(word) & kMask;
    while (slots_[i].kw != Kw::Unknown) {
      if (slots_[i].word == word) return slots_[i].kw;
      i = (i + 1) & kMask;
    }
    return Kw::Unknown;
  }
  void emplace(std::string_view word, Kw kw) { add(word, kw); }

 private:
  // One less than a power of two, so that "& kMask" is the remainder by the table size. Slot 1023
  // is followed by slot 0.
  static constexpr std::size_t kMask = 1023;
  static std::size_t hash(std::string_view word) {
    std::uint32_t h = 2166136261u;
    // The cast to an unsigned byte keeps a negative char from spreading its sign over the whole
    // hash.
    for (char c : word) h = (h ^ std::uint8_t(c)) * 16777619u;
    return h;
  }
  struct Slot {
    // A view, not a copy: it points into the string literals of keywords(), which live as long as
    // the program.
    std::string_view word;
    Kw kw = Kw::Unknown;
  };
  std::array<Slot, kMask + 1> slots_{};
};

const KeywordTable& keywords() {
  // Built on the first call and only read afterwards; C++ makes the initialisation of a local
  // static safe when several threads arrive at once.
  static const KeywordTable table = [] {
    KeywordTable t;
    const std::pair<const char*, Kw> entries[] = {
        {"rtf", Kw::Rtf}, {"ansi", Kw::Ansi}, {"mac", Kw::Mac}, {"pc", Kw::Pc}, {"pca", Kw::Pca},
        {"ansicpg", Kw::AnsiCpg}, {"deff", Kw::Deff}, {"uc", Kw::Uc}, {"u", Kw::U},
        {"fonttbl", Kw::FontTable}, {"colortbl", Kw::ColorTable}, {"bwalphatbl", Kw::AlphaTable},
        {"field", Kw::Field}, {"fldinst", Kw::FldInst}, {"fldrslt", Kw::FldRslt}, {"pict", Kw::Pict},
        {"shppict", Kw::ShpPict}, {"NeXTGraphic", Kw::NeXTGraphic}, {"bwfamily", Kw::BwFamily},
        {"bwfilename", Kw::BwFileName}, {"bwattachment", Kw::BwAttachment}, {"object", Kw::Object},
        {"result", Kw::Result}, {"upr", Kw::Upr}, {"ud", Kw::Ud},
        {"f", Kw::F}, {"fcharset", Kw::FCharset}, {"cpg", Kw::Cpg},
        {"red", Kw::Red}, {"green", Kw::Green}, {"blue", Kw::Blue}, {"bwalpha", Kw::BwAlpha},
        {"plain", Kw::Plain}, {"fs", Kw::Fs}, {"bwfs", Kw::BwFs}, {"b", Kw::B}, {"bwweight", Kw::BwWeight},
        {"i", Kw::I}, {"ul", Kw::Ul}, {"uld", Kw::Ul}, {"uldash", Kw::Ul}, {"uldashd", Kw::Ul},
        {"uldashdd", Kw::Ul}, {"ulw", Kw::Ul}, {"ulwave", Kw::Ul}, {"ulhwave", Kw::Ul}, {"ululdbwave", Kw::Ul},
        {"uldb", Kw::UlDouble}, {"ulth", Kw::UlThick}, {"ulthd", Kw::UlThick}, {"ulthdash", Kw::UlThick},
        {"ulthdashd", Kw::UlThick}, {"ulthdashdd", Kw::UlThick}, {"ulthldash", Kw::UlThick},
        {"ulnone", Kw::UlNone}, {"strike", Kw::Strike}, {"striked", Kw::StrikeD},
        {"cf", Kw::Cf}, {"cb", Kw::Cb}, {"chcbpat", Kw::Cb}, {"highlight", Kw::Highlight},
        {"pard", Kw::Pard}, {"ql", Kw::Ql}, {"qr", Kw::Qr}, {"qc", Kw::Qc}, {"qj", Kw::Qj}, {"qd", Kw::Qj},
        {"qnatural", Kw::QNatural}, {"ltrpar", Kw::LtrPar}, {"rtlpar", Kw::RtlPar},
        {"pardirnatural", Kw::DirNatural}, {"li", Kw::Li}, {"lin", Kw::Li}, {"ri", Kw::Ri}, {"rin", Kw::Ri},
        {"fi", Kw::Fi}, {"sb", Kw::Sb}, {"sa", Kw::Sa}, {"sl", Kw::Sl}, {"slmult", Kw::SlMult},
        {"bwslmax", Kw::BwSlMax}, {"tx", Kw::Tx}, {"tb", Kw::Tb}, {"tqr", Kw::Tqr}, {"tqc", Kw::Tqc},
        {"tqdec", Kw::Tqdec},
        {"par", Kw::Par}, {"line", Kw::Line}, {"tab", Kw::Tab}, {"page", Kw::Page}, {"sect", Kw::Sect},
        {"cell", Kw::Cell}, {"nestcell", Kw::Cell}, {"row", Kw::Row}, {"nestrow", Kw::Row},
        {"emdash", Kw::EmDash}, {"endash", Kw::EnDash}, {"emspace", Kw::EmSpace}, {"enspace", Kw::EnSpace},
        {"qmspace", Kw::QmSpace}, {"bullet", Kw::Bullet}, {"lquote", Kw::LQuote}, {"rquote", Kw::RQuote},
        {"ldblquote", Kw::LDblQuote}, {"rdblquote", Kw::RDblQuote}, {"bin", Kw::Bin},
        {"pngblip", Kw::PngBlip}, {"jpegblip", Kw::JpegBlip}, {"emfblip", Kw::OtherBlip},
        {"wmetafile", Kw::OtherBlip}, {"macpict", Kw::OtherBlip}, {"dibitmap", Kw::OtherBlip},
        {"wbitmap", Kw::OtherBlip}, {"pmmetafile", Kw::OtherBlip},
        {"picw", Kw::PicW}, {"pich", Kw::PicH}, {"picwgoal", Kw::PicWGoal}, {"pichgoal", Kw::PicHGoal},
        {"picscalex", Kw::PicScaleX}, {"picscaley", Kw::PicScaleY},
        {"width", Kw::Width}, {"height", Kw::Height},
    };
    for (const auto& [name, kw] : entries) t.emplace(name, kw);
    // Destinations whose content is not text of the document.
    const char* skipped[] = {
        "stylesheet", "info", "header", "headerl", "headerr", "headerf", "footer", "footerl", "footerr",
        "footerf", "footnote", "annotation", "pn", "listtable", "listoverridetable", "revtbl", "rsidtbl",
        "pgdsctbl", "xmlnstbl", "filetbl", "themedata", "colorschememapping", "latentstyles", "datastore",
        "generator", "nonshppict", "shp", "objdata", "ftnsep", "ftnsepc", "ftncn", "aftnsep", "aftnsepc",
        "aftncn", "bkmkstart", "bkmkend", "txe", "xe", "tc", "tcn", "private", "template", "docvar",
        "userprops", "mmathPr", "background", "atnauthor", "atnid", "atrfstart", "atrfend", "atnref",
        "atndate", "atnicn", "formfield", "listpicture", "nonesttables", "expandedcolortbl", "comment",
        "title", "author", "operator", "keywords", "subject", "doccomm",
    };
    // Added after the words above, so a name in both lists would keep its own meaning. handleWord
    // answers SkipDest by jumping over the whole group.
    for (const char* name : skipped) t.emplace(name, Kw::SkipDest);
    return t;
  }();
  return table;
}

Kw lookup(std::string_view word) { return keywords().find(word); }

// Bytes that end a span of plain text.
constexpr std::array<bool, 256> kSpecial = [] {
  // Line breaks are here although they are no markup: read() drops raw ones, so they must not
  // become part of a text span.
  std::array<bool, 256> s{};
  s['{'] = s['}'] = s['\\'] = s['\r'] = s['\n'] = true;
  return s;
}();

// ASCII letters only, whatever the locale: a byte above 127 right after a control word must end
// the word.
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hex digit, or -1. Picture data uses the -1 to pass over blanks, and the
// escape code uses it to detect digits that are missing.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Character formatting as the control words give it, with fonts and colours still as table
// numbers. It is copied with each group, compared before each piece of text and used as the key of
// attributeCache_, so it holds plain values only. charAttributes turns it into real attributes.
struct CharState {
  int font = -1;  // \fN; -1: none
  int halfPoints = 24;
  int centiPoints = 0;  // \bwfs; 0: use halfPoints
  int weight = 400;
  bool italic = false;
  // While this is false, charAttributes sets no font at all, so text without font formatting does
  // not get a made-up 12 point font.
  bool fontExplicit = false;  // some font formatting was given since \plain
  UnderlineStyle underline = UnderlineStyle::None;
  StrikethroughStyle strikethrough = StrikethroughStyle::None;
  int foreground = 0;  // colour table index; 0: none
  int background = 0;
  int link = -1;  // index into links_

  friend bool operator==(const CharState&, const CharState&) = default;
};

struct CharStateHash {
  // Must agree with the defaulted operator==: equal states give equal hashes. A new field is
  // compared at once, and leaving it out here would cost collisions but no wrong matches.
  std::size_t operator()(const CharState& c) const {
    std::size_t h = std::size_t(c.font) * 1000003u;
    // The small fields share one number: italic in bit 0, fontExplicit in bit 1, underline from
    // bit 2 and strikethrough from bit 5. Italic with an explicit font and no lines gives 1 | 2 =
    // 3 if both None values are 0.
    for (int v : {c.halfPoints, c.centiPoints, c.weight, int(c.italic) | int(c.fontExplicit) << 1 |
                  int(c.underline) << 2 | int(c.strikethrough) << 5, c.foreground, c.background, c.link}) {
      h = (h ^ std::size_t(unsigned(v))) * 1099511628211u;
    }
    return h;
  }
};

// Paragraph formatting as read, with lengths in twips (20 to a point). Groups carry it along,
// endParagraph stores a copy with the finished paragraph, and paragraphStyle converts it at the
// end.
struct ParaState {
  TextAlignment alignment = TextAlignment::Natural;
  WritingDirection direction = WritingDirection::Natural;
  // Set by \tqr, \tqc or \tqdec for the one tab stop that follows, then back to Left.
  TabAlignment nextTab = TabAlignment::Left;
  bool lineMultiple = false;
  int lineSpacing = 0;  // \sl in twips
  int lineMax = 0;      // \bwslmax
  int spaceBefore = 0, spaceAfter = 0, leftIndent = 0, firstIndent = 0, rightIndent = 0;
  // An index instead of a list keeps this struct cheap to copy and compare. The same index means
  // the same stops; equal lists declared separately get different indices, which costs a second
  // style but changes no result.
  int tabs = -1;  // the last of its tab stops in tabNodes_; -1: none

  friend bool operator==(const ParaState&, const ParaState&) = default;
};

struct ParaStateHash {
  std::size_t operator()(const ParaState& p) const {
    std::size_t h = std::size_t(p.alignment) | std::size_t(p.direction) << 4 | std::size_t(p.nextTab) << 8 |
                    std::size_t(p.lineMultiple) << 12;
    for (int v : {p.lineSpacing, p.lineMax, p.spaceBefore, p.spaceAfter, p.leftIndent, p.firstIndent,
                  p.rightIndent, p.tabs}) {
      h = (h ^ std::size_t(unsigned(v))) * 1099511628211u;
    }
    return h;
  }
};

// The largest length read (and written), in twips: 31,680 points.
constexpr int kMaxTwips = 31680 * 20;

// Word processors keep at most 64 tab stops in a paragraph; further ones are dropped.
constexpr int kMaxTabStops = 64;

// The state that braces scope. pushGroup copies the parent, so formatting, destination and indices
// are inherited; popGroup throws the copy away, which undoes every change made inside the group.
struct Group {
  Dest dest = Dest::Text;
  std::uint8_t uc = 1;
  bool ignorable = false;    // \* seen at the start of this group
  bool sawControl = false;   // a control word has been read in this group
  // True only in the group where \pict or \bwattachment stood. Children inherit the picture index
  // but not this flag, so the picture is finished once, when its own group closes.
  bool ownsPicture = false;
  bool ownsGraphic = false;
  // Follows the selected font, since 8-bit text is encoded in the code page of its font. Closing
  // the group restores it together with the font.
  int codePage = 1252;       // for 8-bit text in this group
  int field = -1;            // the field this group belongs to
  int picture = -1;          // the picture or attachment being read
  CharState ch;
  ParaState para;
};

// One font under its \fN number. Without a family, name is the family name; with \bwfamily, name
// is the face and family holds the rest.
struct FontEntry {
  QString name;
  QString family;
  bool hasFamily = false;
  int charset = 0;
  int codePage = 0;  // \cpg
  // Set by the semicolon that ends the name. Text after it is dropped until another \f starts a
  // new entry.
  bool nameDone = false;
};

// A picture or attachment while its group is read. Its bytes come from hex text or from \bin, and
// nothing reaches the document before finishPicture.
struct Picture {
  enum Kind { Unsupported, Png, Jpeg, Raw } kind = Unsupported;
  QByteArray bytes;
  // The first half of a hex byte whose second half has not come yet, or -1. It outlives a text
  // span because line breaks split hex data: an 8 at the end of one line and a 9 on the next still
  // give 0x89.
  int pendingNibble = -1;
  int goalWidth = -1, goalHeight = -1, scaleX = 100, scaleY = 100;  // -1: not given
  QString fileName;
  bool hasFileName = false;
};

// Links the two halves of a field: \fldinst collects the instruction, and \fldrslt parses it and
// marks its text with the link.
struct Field {
  QString instruction;
  int link = -1;
  // The instruction is parsed at the first \fldrslt only, so a further result group reuses the
  // same link, or the finding that there is none.
  bool parsed = false;
};

// A finished paragraph. end is the offset in text_ just after its line end, so the line end
// belongs to the paragraph it closes.
struct ParagraphMark {
  qsizetype end;
  ParaState state;
};

// Parses a field instruction; returns the link of a HYPERLINK field or an empty string.
QString hyperlinkTarget(const QString& instruction) {
  // The tokens after HYPERLINK are sorted by the switch before them. An instruction of HYPERLINK
  // "page" \l "top" gives page#top, and one with only \l "top" gives #top.
  QStringView s = QStringView(instruction).trimmed();
  if (!s.startsWith(QLatin1String("HYPERLINK"), Qt::CaseInsensitive)) return {};
  s = s.mid(9);
  QString url, anchor;
  bool nextIsAnchor = false, skipNext = false;
  qsizetype i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i].isSpace()) ++i;
    if (i >= s.size()) break;
    QString token;
    if (s[i] == QLatin1Char('"')) {
      ++i;
      while (i < s.size() && s[i] != QLatin1Char('"')) {
        // Inside quotes a backslash takes the next character literally, so an escaped quote does
        // not end the token and a doubled backslash becomes one.
        if (s[i] == QLatin1Char('\\') && i + 1 < s.size()) ++i;
        token += s[i++];
      }
      // Steps over the closing quote. If the quote was never closed, i ends one past the size,
      // which the loop conditions still handle.
      ++i;
    } else if (s[i] == QLatin1Char('\\') && i + 1 < s.size()) {
      // After \l the next token is the anchor; after \o or \t it is an argument to drop. Any other
      // switch is passed over without an argument. The flags must last into the next round, hence
      // the continue.
      const QChar sw = s[i + 1].toLower();
      i += 2;
      if (sw == QLatin1Char('l')) nextIsAnchor = true;
      else if (sw == QLatin1Char('o') || sw == QLatin1Char('t')) skipNext = true;
      continue;
    } else {
      while (i < s.size() && !s[i].isSpace()) token += s[i++];
    }
    if (skipNext) {
      skipNext = false;
    } else if (nextIsAnchor) {
      anchor = token;
      nextIsAnchor = false;
    } else if (url.isEmpty()) {
      url = token;
    }
  }
  if (!anchor.isEmpty()) return url + QLatin1Char('#') + anchor;
  return url;
}

// Holds all state of one reading. read() walks the bytes and hands braces to pushGroup and
// popGroup, backslashes to controlWord and the rest to text(). Text and character runs grow in
// text_ and charRuns_, paragraph ends in paragraphs_, and read() joins them last. Use an object
// for one read() only, since that moves its text out; the input bytes and the resolver must
// outlive it.
class Reader {
 public:
  Reader(const QByteArray& data, const rtf_detail::AttachmentResolver& resolve)
      : p_(data.constData()), end_(data.constData() + data.size()), resolve_(resolve) {}

  std::optional<AttributedString> read();

 private:
  Group& g() { return stack_.back(); }

  // False when the new group would nest too deep, which makes read() refuse the document.
  bool pushGroup();
  bool popGroup();  // false when the document's own group closed
  // Expects p_ at the backslash and leaves it after the word, its number and one delimiting space.
  // False means binary data that runs past the end of the input.
  bool controlWord();
  bool handleWord(Kw kw, std::string_view word, bool hasParam, int param, bool skipIfUnknown);
  void text(const char* s, qsizetype n);
  void textBytes(const char* s, qsizetype n);
  void unicodeChar(char16_t c);
  void emitChar(char16_t c);
  void flushPending();
  void ensureAttributes();
  void startRun(std::shared_ptr<const Attributes> attributes);
  void endParagraph();
  void emitAttachment(TextAttachment attachment);
  void emitPendingGraphic();
  void skipGroup();
  void finishPicture(const Picture& picture);
  void finishGraphic();
  // The string that decoded characters of the current destination go to, or null when they are
  // dropped.
  QString* sink();
  int codePageForFont(int font) const;
  void setDest(Dest dest) { g().dest = dest; }
  std::shared_ptr<const Attributes> charAttributes(const CharState& ch);
  ParagraphStyle paragraphStyle(const ParaState& para);

  const char* p_;
  const char* end_;
  const rtf_detail::AttachmentResolver& resolve_;
  // Set where skipGroup finds binary data past the end, as it has no return value to report it;
  // read() checks it in every round.
  bool failed_ = false;
  bool done_ = false;

  std::vector<Group> stack_;
  int documentCodePage_ = 1252;
  int defaultFont_ = -1;
  int ucSkip_ = 0;
  bool pendingIgnorable_ = false;

  std::unordered_map<int, FontEntry> fonts_;
  int currentFontEntry_ = -1;
  // An entry without a value is one declared with no colour at all; text that refers to it gets no
  // colour attribute.
  std::vector<std::optional<RgbaColor>> colors_;
  // The entry being collected; the semicolon stores it. All three at -1 mean that no channel was
  // given.
  int red_ = -1, green_ = -1, blue_ = -1;
  std::vector<int> alphas_;
  int alpha_ = 255;
  // Tab stops as declared: each \tx adds one node after the last stop of its paragraph state, so
  // that lists sharing a beginning share its nodes and a declaration costs the same whatever
  // the list's length. A list is made once for each last node that text uses.
  struct TabNode {
    // Index of the stop before this one, or -1 at the first. Nodes are not changed once added,
    // which is what allows lists to share them.
    int previous;
    int count;  // stops up to and including this one
    TabStop stop;
  };
  std::vector<TabNode> tabNodes_;
  std::unordered_map<int, TabStops> tabLists_;
  // Groups refer to fields, links and pictures by index, because these vectors grow while groups
  // are open and pointers into them would dangle.
  std::vector<Field> fields_;
  std::vector<QString> links_;
  std::vector<Picture> pictures_;

  struct Graphic {
    QString name;
    int width = -1, height = -1;  // -1: not given
  };
  // Used as a stack: \NeXTGraphic pushes an entry and finishGraphic takes the last one off.
  std::vector<Graphic> graphics_;
  // A finished graphic that waits for the character standing for it, which comes after its group.
  // Whatever text comes next places it first.
  std::optional<TextAttachment> pendingGraphic_;
  std::size_t pendingGraphicDepth_ = 0;

  CodePageDecoders decoders_;
  // Bytes in a multi-byte code page, held back because one character may be split over several
  // calls: \'82\'a0 arrives as two single bytes but is one character in code page 932.
  std::string pendingBytes_;
  int pendingCodePage_ = 1252;
  Dest pendingDest_ = Dest::Text;

  // Text and character runs as read; paragraph styles are laid over them at the end.
  struct CharRun {
    // The run reaches to the start of the next one, or to the end of the text. Starts rise
    // strictly; startRun sees to that.
    qsizetype start;
    std::shared_ptr<const Attributes> attributes;
  };
  QString text_;
  std::vector<CharRun> charRuns_;
  std::shared_ptr<const Attributes> currentAttributes_ = std::make_shared<const Attributes>();
  // One shared set for each formatting state. The sets are resolved through the font and colour
  // tables, so a change to those tables must clear it.
  std::unordered_map<CharState, std::shared_ptr<const Attributes>, CharStateHash> attributeCache_;
  // False before the first text and after an attachment; it makes ensureAttributes start a run
  // even if the formatting is the same as before.
  bool haveCharState_ = false;
  CharState lastChar_;
  std::vector<ParagraphMark> paragraphs_;
  // The paragraph state of the latest text, for a last paragraph without \par: its groups are
  // closed by the time read() needs it.
  ParaState lastTextPara_;
};

// An explicit \cpg wins, then the font's charset if it maps to a code page, then the document's
// own code page. A font missing from the table also gets the document's.
int Reader::codePageForFont(int font) const {
  auto it = fonts_.find(font);
  if (it != fonts_.end()) {
    if (it->second.codePage > 0) return it->second.codePage;
    if (int cp = codePageForCharset(it->second.charset)) return cp;
  }
  return documentCodePage_;
}

// The pointer goes into a container that may grow with the next control word, so callers use it at
// once and do not keep it.
QString* Reader::sink() {
  switch (g().dest) {
    case Dest::Text: return &text_;
    case Dest::FontTable: {
      auto it = fonts_.find(currentFontEntry_);
      return it == fonts_.end() || it->second.nameDone ? nullptr : &it->second.name;
    }
    case Dest::FontFamily: {
      auto it = fonts_.find(currentFontEntry_);
      return it == fonts_.end() ? nullptr : &it->second.family;
    }
    case Dest::FieldInstruction:
      return g().field >= 0 ? &fields_[std::size_t(g().field)].instruction : nullptr;
    case Dest::PictureFileName:
      return g().picture >= 0 ? &pictures_[std::size_t(g().picture)].fileName : nullptr;
    case Dest::NeXTGraphic: return graphics_.empty() ? nullptr : &graphics_.back().name;
    default: return nullptr;
  }
}

// Decodes the held bytes as one piece. It reads the formatting and destination of the current
// group, so it must run before either changes; that is why groups and control words call it first.
void Reader::flushPending() {
  if (pendingBytes_.empty()) return;
  if (pendingDest_ == Dest::Text) {
    ensureAttributes();
    decoders_.get(pendingCodePage_).decode(pendingBytes_.data(), qsizetype(pendingBytes_.size()), text_);
  } else if (QString* target = sink()) {
    decoders_.get(pendingCodePage_).decode(pendingBytes_.data(), qsizetype(pendingBytes_.size()), *target);
  }
  pendingBytes_.clear();
}

std::shared_ptr<const Attributes> Reader::charAttributes(const CharState& ch) {
  Attributes a;
  if (ch.fontExplicit) {
    Font font;
    // Text without its own \f uses the font of \deff. If that is not in the table either, the font
    // keeps its default name but still gets weight, slant and size.
    auto it = fonts_.find(ch.font >= 0 ? ch.font : defaultFont_);
    if (it != fonts_.end()) {
      if (it->second.hasFamily) {
        font.family = it->second.family.trimmed();
        font.face = it->second.name.trimmed();
      } else {
        font.family = it->second.name.trimmed();
      }
    }
    font.weight = ch.weight;
    font.italic = ch.italic;
    // \bwfs1125 gives 11.25 points, which half-points cannot hold; \fs23 alone gives 11.5.
    font.pointSize = ch.centiPoints > 0 ? ch.centiPoints / 100.0 : ch.halfPoints / 2.0;
    a.font = font;
  }
  auto color = [&](int index) -> std::optional<RgbaColor> {
    // Index 0 means no colour whatever the table holds there, and an index past the table gives
    // none instead of reading outside it.
    if (index <= 0 || index >= int(colors_.size()) || !colors_[std::size_t(index)]) return std::nullopt;
    RgbaColor c = *colors_[std::size_t(index)];
    // An alpha table shorter than the colour table leaves the remaining colours with the alpha
    // they were stored with.
    if (index < int(alphas_.size())) c.alpha = std::uint8_t(alphas_[std::size_t(index)]);
    return c;
  };
  a.foregroundColor = color(ch.foreground);
  a.backgroundColor = color(ch.background);
  a.underline = ch.underline;
  a.strikethrough = ch.strikethrough;
  if (ch.link >= 0) a.link = links_[std::size_t(ch.link)];
  return std::make_shared<const Attributes>(std::move(a));
}

// Begins a run at the end of the text. A run that got no text is overwritten, so no two runs share
// a start and no empty run is left between others.
void Reader::startRun(std::shared_ptr<const Attributes> attributes) {
  const qsizetype start = text_.size();
  if (!charRuns_.empty() && charRuns_.back().start == start) {
    charRuns_.back().attributes = attributes;  // the last run got no text
  } else {
    charRuns_.push_back({start, attributes});
  }
  currentAttributes_ = std::move(attributes);
}

// Must run before document text is appended, so that the new characters fall into the right run.
// Most calls end at the comparison with lastChar_, and attributes are built only for a state the
// cache does not hold.
void Reader::ensureAttributes() {
  const CharState& ch = g().ch;
  // Stored before the early return, because the paragraph state can change while the character
  // formatting stays the same.
  lastTextPara_ = g().para;
  if (haveCharState_ && ch == lastChar_) return;
  auto cached = attributeCache_.find(ch);
  if (cached == attributeCache_.end()) cached = attributeCache_.emplace(ch, charAttributes(ch)).first;
  startRun(cached->second);
  lastChar_ = ch;
  haveCharState_ = true;
}

// Adds one UTF-16 unit. Outside document text it goes straight to the sink; in document text, held
// bytes and a waiting graphic come first to keep the order.
void Reader::emitChar(char16_t c) {
  if (g().dest != Dest::Text) {
    if (QString* target = sink()) target->append(QChar(c));
    return;
  }
  flushPending();
  if (pendingGraphic_) emitPendingGraphic();
  ensureAttributes();
  text_.append(QChar(c));
}

void Reader::emitAttachment(TextAttachment attachment) {
  flushPending();
  ensureAttributes();
  // A copy, since the shared set in the cache must not gain an attachment. Each attachment thus
  // has a run of its own, and two in a row stay apart.
  auto attrs = std::make_shared<Attributes>(*currentAttributes_);
  attrs->attachment = std::make_shared<const TextAttachment>(std::move(attachment));
  startRun(std::move(attrs));
  text_.append(QChar(kAttachmentCharacter));
  haveCharState_ = false;  // the next text goes back to plain character attributes
}

void Reader::emitPendingGraphic() {
  if (!pendingGraphic_) return;
  // Moved out and cleared before it is emitted, so that it cannot be placed twice.
  TextAttachment attachment = std::move(*pendingGraphic_);
  pendingGraphic_.reset();
  emitAttachment(std::move(attachment));
}

// The mark is taken after the line end is added: for "ab" it holds 3, not 2. Callers check first
// that the group holds document text, as the mark is stored regardless.
void Reader::endParagraph() {
  emitChar(u'\n');
  paragraphs_.push_back({text_.size(), g().para});
}

// For characters given by control words and symbols. One that comes right after a graphic is
// replaced by the attachment and not added as well.
void Reader::unicodeChar(char16_t c) {
  if (g().dest == Dest::Text && pendingGraphic_) {
    emitPendingGraphic();  // the character after a \NeXTGraphic group stands for the attachment
    return;
  }
  emitChar(c);
}

void Reader::textBytes(const char* s, qsizetype n) {
  Dest dest = g().dest;
  if (dest == Dest::Skip || dest == Dest::IgnoreText || dest == Dest::Picture || dest == Dest::ColorTable ||
      dest == Dest::AlphaTable) {
    return;
  }
  // As in unicodeChar, the first character after the graphic is its placeholder; here that is one
  // byte, and the rest of the span goes on as text.
  if (dest == Dest::Text && pendingGraphic_) {
    emitPendingGraphic();
    ++s;
    --n;
    if (n == 0) return;
  }
  const int cp = g().codePage;
  // Held bytes are decoded with one code page into one destination, so a change of either must
  // flush them first.
  if (!pendingBytes_.empty() && (pendingCodePage_ != cp || pendingDest_ != dest)) flushPending();
  const CodePageDecoder& decoder = decoders_.get(cp);
  if (decoder.isMultiByte()) {
    pendingBytes_.append(s, std::size_t(n));
    pendingCodePage_ = cp;
    pendingDest_ = dest;
    return;
  }
  // A single-byte page has no split characters, so the span is decoded straight into place.
  if (dest == Dest::Text) {
    ensureAttributes();
    decoder.decode(s, n, text_);
  } else if (QString* target = sink()) {
    decoder.decode(s, n, *target);
  }
}

// Handles a span without markup, by destination: text, names, table separators or hex digits. Also
// called with a single escaped character.
void Reader::text(const char* s, qsizetype n) {
  pendingIgnorable_ = false;  // \* marks only the control word right after it
  if (ucSkip_ > 0) {
    const qsizetype k = std::min<qsizetype>(n, ucSkip_);
    s += k;
    n -= k;
    ucSkip_ -= int(k);
    if (n == 0) return;
  }
  switch (g().dest) {
    case Dest::Text:
    case Dest::FontFamily:
    case Dest::FieldInstruction:
    case Dest::PictureFileName:
    case Dest::NeXTGraphic:
      textBytes(s, n);
      return;
    case Dest::FontTable: {
      // A span can hold the end of one name and more, so it is cut at each semicolon.
      while (n > 0) {
        const char* semi = static_cast<const char*>(std::memchr(s, ';', std::size_t(n)));
        const qsizetype len = semi ? semi - s : n;
        if (len > 0) textBytes(s, len);
        if (!semi) return;
        // Before nameDone is set: afterwards sink() refuses the name, and held bytes of a
        // multi-byte name would be lost.
        flushPending();
        auto it = fonts_.find(currentFontEntry_);
        if (it != fonts_.end()) it->second.nameDone = true;
        s = semi + 1;
        n -= len + 1;
      }
      return;
    }
    case Dest::ColorTable:
    case Dest::AlphaTable:
      for (qsizetype i = 0; i < n; ++i) {
        if (s[i] != ';') continue;
        // Sets built with the shorter table may lack a colour that this entry now supplies.
        attributeCache_.clear();
        if (g().dest == Dest::ColorTable) {
          // A lone semicolon stores an entry without colour. If at least one channel was given,
          // the missing ones are clamped from -1 to 0, so "\red255;" is pure red.
          if (red_ < 0 && green_ < 0 && blue_ < 0) {
            colors_.push_back(std::nullopt);
          } else {
            colors_.push_back(RgbaColor{std::uint8_t(std::clamp(red_, 0, 255)), std::uint8_t(std::clamp(green_, 0, 255)),
                                        std::uint8_t(std::clamp(blue_, 0, 255)), 255});
          }
          red_ = green_ = blue_ = -1;
        } else {
          alphas_.push_back(std::clamp(alpha_, 0, 255));
          alpha_ = 255;
        }
      }
      return;
    case Dest::Picture: {
      if (g().picture < 0) return;
      Picture& pic = pictures_[std::size_t(g().picture)];
      // Digits pair up across spans through pendingNibble; other characters, such as blanks, are
      // passed over. 8 and then 9 give 8 << 4 | 9 = 0x89.
      for (qsizetype i = 0; i < n; ++i) {
        const int v = hexValue(s[i]);
        if (v < 0) continue;
        if (pic.pendingNibble < 0) {
          pic.pendingNibble = v;
        } else {
          pic.bytes.append(char(pic.pendingNibble << 4 | v));
          pic.pendingNibble = -1;
        }
      }
      return;
    }
    case Dest::Skip:
    case Dest::IgnoreText:
      return;
  }
}

bool Reader::pushGroup() {
  flushPending();
  ucSkip_ = 0;
  pendingIgnorable_ = false;
  // The document's own group counts too, so with a limit of 512 at most 511 groups can be open
  // inside it.
  if (stack_.size() >= std::size_t(kMaxRtfGroupDepth)) return false;
  // Copied out first: adding to the vector may move its elements. The flags cleared below describe
  // a single group and must not be inherited.
  Group child = stack_.back();
  child.ignorable = false;
  child.sawControl = false;
  child.ownsPicture = false;
  child.ownsGraphic = false;
  stack_.push_back(child);
  return true;
}

// Closes the current group and completes the picture or graphic it owns. The flush comes first,
// while the group that the held bytes belong to is still the current one. After the pop, g() is
// the parent, so attachments take the parent's formatting.
bool Reader::popGroup() {
  flushPending();
  ucSkip_ = 0;
  pendingIgnorable_ = false;
  Group closed = stack_.back();
  stack_.pop_back();
  if (stack_.empty()) return false;
  // The parent must hold document text: a picture directly in the ignored part of an object is
  // read but not placed.
  if (closed.ownsPicture && closed.picture >= 0 && g().dest == Dest::Text) {
    finishPicture(pictures_[std::size_t(closed.picture)]);
  }
  // Called whatever the parent's destination is, because it also takes the entry off graphics_.
  if (closed.ownsGraphic) finishGraphic();
  // An attachment whose character never came is placed where its group ends.
  if (pendingGraphic_ && stack_.size() < pendingGraphicDepth_) emitPendingGraphic();
  return true;
}

void Reader::finishPicture(const Picture& picture) {
  // An attachment may be an empty file, so Raw passes without bytes. A PNG or JPEG without data
  // and a picture of any other format leave nothing in the text.
  if (picture.kind == Picture::Unsupported || (picture.bytes.isEmpty() && picture.kind != Picture::Raw)) return;
  TextAttachment attachment;
  attachment.contents = picture.bytes;
  attachment.fileName = picture.fileName.trimmed();
  if (!picture.hasFileName) {
    attachment.fileName = picture.kind == Picture::Png    ? QStringLiteral("image.png")
                          : picture.kind == Picture::Jpeg ? QStringLiteral("image.jpg")
                                                          : QStringLiteral("attachment");
  }
  // A size needs both goals; one alone leaves imageSize unset. A goal of 2000 twips at 50 percent
  // is 1000 twips, which is 50 points.
  if (picture.goalWidth >= 0 && picture.goalHeight >= 0) {
    // Kept in whole twips, like every other length, and within the largest length RTF holds, so
    // that the size reads back as it is written.
    auto scaled = [](int goal, int scale) { return std::min(std::round(double(goal) * scale / 100.0), double(kMaxTwips)) / 20.0; };
    attachment.imageSize = SizeF{scaled(picture.goalWidth, picture.scaleX), scaled(picture.goalHeight, picture.scaleY)};
  }
  emitAttachment(std::move(attachment));
}

// Turns the closed group into a waiting attachment and does not place it yet. One still waiting
// from before is placed first, so two graphics in a row keep their order.
void Reader::finishGraphic() {
  if (graphics_.empty()) return;
  Graphic graphic = std::move(graphics_.back());
  graphics_.pop_back();
  if (g().dest != Dest::Text) return;
  emitPendingGraphic();
  TextAttachment attachment;
  attachment.fileName = graphic.name.trimmed();
  // Without a resolver, or when it finds no file, the attachment keeps its name and gets no
  // contents.
  if (resolve_) {
    if (std::optional<QByteArray> bytes = resolve_(attachment.fileName)) attachment.contents = std::move(*bytes);
  }
  if (graphic.width >= 0 && graphic.height >= 0) attachment.imageSize = SizeF{graphic.width / 20.0, graphic.height / 20.0};
  pendingGraphic_ = std::move(attachment);
  pendingGraphicDepth_ = stack_.size();
}

// Jumps over the rest of the current group (already pushed), keeping only brace balance.
// The document's own group is never skipped: there the word is ignored instead.
void Reader::skipGroup() {
  if (stack_.size() <= 1) return;
  // The group being skipped counts as 1, so the brace that brings this to 0 is its own.
  int depth = 1;
  while (p_ < end_) {
    const char c = *p_++;
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) {
        // Closed like any other group, so that the stack and the inherited state are right for
        // what follows.
        popGroup();
        return;
      }
    } else if (c == '\\' && p_ < end_) {
      // The raw bytes after \bin may contain braces, so they must be jumped by count. The letter
      // check keeps a longer word that begins with "bin" from being taken for it.
      if (*p_ == 'b' && end_ - p_ >= 3 && std::memcmp(p_, "bin", 3) == 0 && (p_ + 3 == end_ || !isLetter(p_[3]))) {
        p_ += 3;
        long long n = 0;
        int digits = 0;
        bool negative = p_ < end_ && *p_ == '-';
        if (negative) ++p_;
        // At most 18 digits are read, which a 64-bit number holds without overflow.
        while (p_ < end_ && isDigit(*p_) && digits < 18) {
          n = n * 10 + (*p_++ - '0');
          ++digits;
        }
        if (p_ < end_ && *p_ == ' ') ++p_;
        if (negative) n = 0;
        if (n > end_ - p_) {
          failed_ = true;
          p_ = end_;
          return;
        }
        p_ += n;
      } else {
        ++p_;  // an escaped brace or backslash is no group mark
      }
    }
  }
  // The input ended inside the skipped group.
}

// Reads a control symbol (a backslash and one other character) or a control word with its optional
// number. Symbols are handled here; words go through the table to handleWord.
bool Reader::controlWord() {
  ++p_;  // the backslash
  if (p_ >= end_) return true;
  const char c = *p_;
  if (!isLetter(c)) {
    ++p_;
    // A hex escape may be the second half of a multi-byte character, so it must leave the held
    // bytes alone. Any other symbol ends them.
    if (c != '\'' && c != '*') flushPending();
    if (ucSkip_ > 0 && c != '*') {
      --ucSkip_;
      if (c == '\'') {
        for (int k = 0; k < 2 && p_ < end_ && hexValue(*p_) >= 0; ++k) ++p_;
      }
      return true;
    }
    switch (c) {
      case '\'': {
        if (end_ - p_ < 2) return true;  // what follows is read as usual
        const int hi = hexValue(p_[0]), lo = hexValue(p_[1]);
        if (hi < 0 || lo < 0) return true;
        p_ += 2;
        const char byte = char(hi << 4 | lo);
        Dest dest = g().dest;
        // An escaped semicolon in the font table ends a name just like a plain one, which text()
        // takes care of.
        if (dest == Dest::FontTable && byte == ';') {
          text(&byte, 1);
        } else if (dest == Dest::Picture || dest == Dest::ColorTable || dest == Dest::AlphaTable) {
          // no hex escapes in these
        } else {
          textBytes(&byte, 1);
        }
        return true;
      }
      case '\\': case '{': case '}':
        // Through text(), because an escaped backslash or brace is an ordinary character of
        // whatever destination is open.
        text(&c, 1);
        return true;
      // The next three symbols are the no-break space, the soft hyphen and the no-break hyphen.
      case '~': unicodeChar(0x00A0); return true;
      case '-': unicodeChar(0x00AD); return true;
      case '_': unicodeChar(0x2011); return true;
      case '*': pendingIgnorable_ = true; return true;
      // A backslash before a line break means the same as \par, unlike a bare line break.
      case '\n': case '\r':
        if (g().dest == Dest::Text) endParagraph();
        return true;
      default:
        return true;
    }
  }
  const char* wordStart = p_;
  while (p_ < end_ && isLetter(*p_)) ++p_;
  // Cut at 32 letters, longer than any word in the table, so a cut word matches nothing. p_ is
  // already past the whole word.
  std::string_view word(wordStart, std::size_t(std::min<std::ptrdiff_t>(p_ - wordStart, 32)));
  bool hasParam = false;
  long long value = 0;
  bool negative = false;
  // A hyphen is a sign only when a digit follows; otherwise it is text after the word.
  if (p_ < end_ && *p_ == '-' && p_ + 1 < end_ && isDigit(p_[1])) {
    negative = true;
    ++p_;
  }
  int digits = 0;
  while (p_ < end_ && isDigit(*p_)) {
    // Digits past the tenth are consumed but not counted, which rules out overflow. 99999999999
    // becomes 9999999999 and is then clamped to 2147483647.
    if (digits < 10) value = value * 10 + (*p_ - '0');
    ++digits;
    ++p_;
    hasParam = true;
  }
  if (negative) value = -value;
  const int param = int(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
  // One space belongs to the control word as its delimiter; a second one is text.
  if (p_ < end_ && *p_ == ' ') ++p_;

  // Held bytes need the formatting from before this word, so they go first.
  flushPending();
  const Kw kw = lookup(word);
  if (kw == Kw::Bin) {
    // Binary data follows at once; it belongs to the destination (pictures) or is dropped.
    const long long n = hasParam && value > 0 ? value : 0;
    if (n > end_ - p_) return false;
    // In a fallback, \bin together with its data counts as one character.
    if (ucSkip_ > 0) {
      --ucSkip_;
    } else if (g().dest == Dest::Picture && g().picture >= 0) {
      pictures_[std::size_t(g().picture)].bytes.append(p_, qsizetype(n));
    }
    p_ += n;
    return true;
  }
  // Also a control word counts as one fallback character and is not carried out.
  if (ucSkip_ > 0) {
    --ucSkip_;
    return true;
  }
  const bool ignorable = pendingIgnorable_;
  pendingIgnorable_ = false;
  // \* has its meaning only in front of the first control word of a group.
  const bool first = !g().sawControl;
  g().sawControl = true;
  if (ignorable && first) g().ignorable = true;
  return handleWord(kw, word, hasParam, param, ignorable && first);
}

// Carries out one control word on the current group. The references taken here point into the top
// of stack_; skipGroup pops that group, so each call to it is followed by a return that touches
// none of them.
bool Reader::handleWord(Kw kw, std::string_view word, bool hasParam, int param, bool skipIfUnknown) {
  Group& grp = g();
  CharState& ch = grp.ch;
  ParaState& para = grp.para;
  // For switches such as \b: no number or a number other than 0 turns them on, \b0 turns them off.
  const bool on = !hasParam || param != 0;
  // The clamp bounds each length, so that the later sum of two indents stays well inside an int.
  auto twips = [&] { return std::clamp(param, -kMaxTwips, kMaxTwips); };
  // An unknown destination marked ignorable, and the destinations that hold no document text,
  // are jumped over whole.
  if (kw == Kw::SkipDest || (kw == Kw::Unknown && skipIfUnknown)) {
    skipGroup();
    return true;
  }
  switch (kw) {
    case Kw::Unknown:
    case Kw::SkipDest:
    case Kw::Rtf:
      return true;
    // The header words set both the fallback for fonts without a code page of their own and the
    // page of the text that follows in this group.
    case Kw::Ansi: documentCodePage_ = grp.codePage = 1252; break;
    case Kw::Mac: documentCodePage_ = grp.codePage = 10000; break;
    case Kw::Pc: documentCodePage_ = grp.codePage = 437; break;
    case Kw::Pca: documentCodePage_ = grp.codePage = 850; break;
    case Kw::AnsiCpg:
      if (param > 0) documentCodePage_ = grp.codePage = param;
      break;
    case Kw::Deff: defaultFont_ = param; break;
    case Kw::Uc: grp.uc = std::uint8_t(std::clamp(param, 0, 255)); return true;
    case Kw::U: {
      const char16_t c = char16_t(param < 0 ? param + 65536 : param);
      unicodeChar(c);
      // Set after the character is out, and counted down by whatever follows: text, symbols or
      // words.
      ucSkip_ = grp.uc;
      return true;
    }

    case Kw::FontTable: grp.dest = Dest::FontTable; return true;
    case Kw::ColorTable: grp.dest = Dest::ColorTable; return true;
    case Kw::AlphaTable: grp.dest = Dest::AlphaTable; return true;
    case Kw::BwFamily:
      if (grp.dest == Dest::FontTable) {
        // The entry under way now has a family, so its name will be read as the face. The text of
        // this group goes to the family.
        auto it = fonts_.find(currentFontEntry_);
        if (it != fonts_.end()) it->second.hasFamily = true;
        grp.dest = Dest::FontFamily;
      } else {
        skipGroup();
      }
      return true;
    case Kw::Field:
      // The index is inherited by the instruction and result groups inside, which is how both find
      // the same Field.
      grp.field = int(fields_.size());
      fields_.push_back({});
      return true;
    case Kw::FldInst:
      if (grp.field >= 0) grp.dest = Dest::FieldInstruction;
      else skipGroup();
      return true;
    case Kw::FldRslt:
      // The instruction has to come before the result, as the link is worked out here. It is
      // stored in the character state, so nested groups inherit it and it ends with this group.
      if (grp.field >= 0) {
        Field& field = fields_[std::size_t(grp.field)];
        if (!field.parsed) {
          field.parsed = true;
          const QString target = hyperlinkTarget(field.instruction);
          if (!target.isEmpty()) {
            field.link = int(links_.size());
            links_.push_back(target);
          }
        }
        if (field.link >= 0) ch.link = field.link;
      }
      // A result is document text, but inside an object that is being ignored it stays ignored.
      if (grp.dest != Dest::Text && grp.dest != Dest::IgnoreText) grp.dest = Dest::Text;
      return true;
    case Kw::Pict:
    case Kw::BwAttachment:
      // Accepted in ignored text too, where popGroup decides whether it is placed. In any other
      // destination the group is jumped over.
      if (grp.dest != Dest::Text && grp.dest != Dest::IgnoreText) {
        skipGroup();
        return true;
      }
      grp.picture = int(pictures_.size());
      pictures_.push_back({});
      if (kw == Kw::BwAttachment) pictures_.back().kind = Picture::Raw;
      grp.ownsPicture = true;
      grp.dest = Dest::Picture;
      return true;
    case Kw::BwFileName:
      if (grp.dest == Dest::Picture && grp.picture >= 0) {
        pictures_[std::size_t(grp.picture)].hasFileName = true;
        grp.dest = Dest::PictureFileName;
      } else {
        skipGroup();
      }
      return true;
    case Kw::ShpPict:
      return true;  // holds a \pict: read it as if it stood alone
    case Kw::NeXTGraphic:
      if (grp.dest != Dest::Text) {
        skipGroup();
        return true;
      }
      graphics_.push_back({});
      grp.ownsGraphic = true;
      grp.dest = Dest::NeXTGraphic;
      return true;
    case Kw::Object:
    case Kw::Upr:
      grp.dest = Dest::IgnoreText;
      return true;
    case Kw::Result:
    case Kw::Ud:
      if (grp.dest == Dest::IgnoreText) grp.dest = Dest::Text;
      return true;

    case Kw::F:
      // In the font table \f opens an entry and replaces an earlier one of that number; elsewhere
      // it selects a font. Cached attributes may name the replaced font, hence the clearing.
      if (grp.dest == Dest::FontTable) {
        currentFontEntry_ = param;
        fonts_[param] = FontEntry{};
        attributeCache_.clear();
        // The name is read in the document's code page until \fcharset or \cpg gives another.
        grp.codePage = documentCodePage_;
        return true;
      }
      ch.font = param;
      ch.fontExplicit = true;
      grp.codePage = codePageForFont(param);
      return true;
    case Kw::FCharset:
      if (grp.dest == Dest::FontTable) {
        auto it = fonts_.find(currentFontEntry_);
        if (it != fonts_.end()) it->second.charset = param;
        // Applied at once, because the name that follows is itself encoded in the font's code
        // page.
        grp.codePage = codePageForFont(currentFontEntry_);
      }
      return true;
    case Kw::Cpg:
      if (grp.dest == Dest::FontTable) {
        auto it = fonts_.find(currentFontEntry_);
        if (it != fonts_.end() && param > 0) it->second.codePage = param;
        grp.codePage = codePageForFont(currentFontEntry_);
      }
      return true;

    case Kw::Red: red_ = param; return true;
    case Kw::Green: green_ = param; return true;
    case Kw::Blue: blue_ = param; return true;
    case Kw::BwAlpha: alpha_ = param; return true;

    case Kw::Plain: {
      const int link = ch.link;
      ch = CharState{};
      ch.link = link;  // \plain inside a field result keeps the link of the field
      grp.codePage = documentCodePage_;
      // The code page must follow the reset font, or 8-bit text after \plain would be decoded with
      // the page of the earlier font.
      if (defaultFont_ >= 0) grp.codePage = codePageForFont(defaultFont_);
      return true;
    }
    case Kw::Fs:
      // A missing, zero or negative size means 24 half-points, which is 12 points. The cap of 3276
      // is 1638 points, the same as the 163800 hundredths of \bwfs.
      ch.halfPoints = hasParam && param > 0 ? std::min(param, 3276) : 24;
      // An exact size from an earlier \bwfs would win over this one, so it is cleared. \bwfs
      // therefore has to follow the \fs it refines.
      ch.centiPoints = 0;
      ch.fontExplicit = true;
      return true;
    case Kw::BwFs:
      ch.centiPoints = std::clamp(param, 0, 163800);
      ch.fontExplicit = true;
      return true;
    case Kw::B:
      ch.weight = on ? 700 : 400;
      ch.fontExplicit = true;
      return true;
    case Kw::BwWeight:
      ch.weight = std::clamp(param, 1, 1000);
      ch.fontExplicit = true;
      return true;
    case Kw::I:
      ch.italic = on;
      ch.fontExplicit = true;
      return true;
    case Kw::Ul: ch.underline = on ? UnderlineStyle::Single : UnderlineStyle::None; return true;
    case Kw::UlDouble: ch.underline = on ? UnderlineStyle::Double : UnderlineStyle::None; return true;
    case Kw::UlThick: ch.underline = on ? UnderlineStyle::Thick : UnderlineStyle::None; return true;
    case Kw::UlNone: ch.underline = UnderlineStyle::None; return true;
    case Kw::Strike: ch.strikethrough = on ? StrikethroughStyle::Single : StrikethroughStyle::None; return true;
    case Kw::StrikeD: ch.strikethrough = on ? StrikethroughStyle::Double : StrikethroughStyle::None; return true;
    case Kw::Cf: ch.foreground = std::max(param, 0); return true;
    case Kw::Cb:
    case Kw::Highlight: ch.background = std::max(param, 0); return true;

    case Kw::Pard: para = ParaState{}; return true;
    case Kw::Ql: para.alignment = TextAlignment::Left; return true;
    case Kw::Qr: para.alignment = TextAlignment::Right; return true;
    case Kw::Qc: para.alignment = TextAlignment::Center; return true;
    case Kw::Qj: para.alignment = TextAlignment::Justified; return true;
    case Kw::QNatural: para.alignment = TextAlignment::Natural; return true;
    case Kw::LtrPar: para.direction = WritingDirection::LeftToRight; return true;
    case Kw::RtlPar: para.direction = WritingDirection::RightToLeft; return true;
    case Kw::DirNatural: para.direction = WritingDirection::Natural; return true;
    case Kw::Li: para.leftIndent = twips(); return true;
    case Kw::Ri: para.rightIndent = twips(); return true;
    case Kw::Fi: para.firstIndent = twips(); return true;
    case Kw::Sb: para.spaceBefore = twips(); return true;
    case Kw::Sa: para.spaceAfter = twips(); return true;
    case Kw::Sl: para.lineSpacing = twips(); return true;
    case Kw::SlMult: para.lineMultiple = on; return true;
    case Kw::BwSlMax: para.lineMax = std::max(0, twips()); return true;
    case Kw::Tqr: para.nextTab = TabAlignment::Right; return true;
    case Kw::Tqc: para.nextTab = TabAlignment::Center; return true;
    case Kw::Tqdec: para.nextTab = TabAlignment::Decimal; return true;
    case Kw::Tx:
    case Kw::Tb: {
      const int count = para.tabs >= 0 ? tabNodes_[std::size_t(para.tabs)].count : 0;
      // A stop past the limit adds no node, but the pending alignment is still used up.
      // \tqr\tx1440 adds a right-aligned stop at 72 points.
      if (count < kMaxTabStops) {
        tabNodes_.push_back({para.tabs, count + 1, {twips() / 20.0, kw == Kw::Tb ? TabAlignment::Left : para.nextTab}});
        para.tabs = int(tabNodes_.size() - 1);
      }
      para.nextTab = TabAlignment::Left;
      return true;
    }

    case Kw::Par:
    case Kw::Sect:
      if (grp.dest == Dest::Text) endParagraph();
      return true;
    case Kw::Line: unicodeChar(0x2028); return true;
    case Kw::Tab: unicodeChar(u'\t'); return true;
    case Kw::Page: unicodeChar(0x000C); return true;
    // A table becomes lines of text: a tab after each cell and a line end after each row.
    case Kw::Cell: unicodeChar(u'\t'); return true;
    case Kw::Row:
      if (grp.dest == Dest::Text) {
        QString& t = text_;
        // The last cell has left a tab at the end, which turns into the line end: two cells a and
        // b give "a", tab, "b", line end. The mark is added directly, since endParagraph would
        // append a second line end.
        if (!t.isEmpty() && t.back() == QLatin1Char('\t')) {
          t.back() = QLatin1Char('\n');
          paragraphs_.push_back({text_.size(), para});
        } else {
          endParagraph();
        }
      }
      return true;
    case Kw::EmDash: unicodeChar(0x2014); return true;
    case Kw::EnDash: unicodeChar(0x2013); return true;
    case Kw::EmSpace: unicodeChar(0x2003); return true;
    case Kw::EnSpace: unicodeChar(0x2002); return true;
    case Kw::QmSpace: unicodeChar(0x2005); return true;
    case Kw::Bullet: unicodeChar(0x2022); return true;
    case Kw::LQuote: unicodeChar(0x2018); return true;
    case Kw::RQuote: unicodeChar(0x2019); return true;
    case Kw::LDblQuote: unicodeChar(0x201C); return true;
    case Kw::RDblQuote: unicodeChar(0x201D); return true;
    case Kw::Bin: return true;

    case Kw::PngBlip:
    case Kw::JpegBlip:
    case Kw::OtherBlip:
      if (grp.dest == Dest::Picture && grp.picture >= 0) {
        Picture& pic = pictures_[std::size_t(grp.picture)];
        // \bwattachment has already settled the kind, and a format word inside it must not change
        // that.
        if (pic.kind != Picture::Raw) {
          pic.kind = kw == Kw::PngBlip ? Picture::Png : kw == Kw::JpegBlip ? Picture::Jpeg : Picture::Unsupported;
        }
      }
      return true;
    // Only the goal sizes and scales count for the size in the text.
    case Kw::PicW:
    case Kw::PicH:
      return true;
    case Kw::PicWGoal:
    case Kw::PicHGoal:
    case Kw::PicScaleX:
    case Kw::PicScaleY:
      if (grp.dest == Dest::Picture && grp.picture >= 0) {
        Picture& pic = pictures_[std::size_t(grp.picture)];
        // A negative goal becomes 0 and so still counts as given, as -1 is kept for a goal that
        // never came.
        const int v = std::clamp(param, 0, kMaxTwips);
        if (kw == Kw::PicWGoal) pic.goalWidth = v;
        else if (kw == Kw::PicHGoal) pic.goalHeight = v;
        else if (kw == Kw::PicScaleX) pic.scaleX = std::clamp(param, 1, 10000);
        else pic.scaleY = std::clamp(param, 1, 10000);
      }
      return true;
    case Kw::Width:
    case Kw::Height:
      if (grp.dest == Dest::NeXTGraphic && !graphics_.empty()) {
        (kw == Kw::Width ? graphics_.back().width : graphics_.back().height) = std::clamp(param, 0, kMaxTwips);
      }
      return true;
  }
  (void)word;
  return true;
}

// Converts twips to points by dividing by 20. Called once for each distinct pair of character set
// and paragraph state.
ParagraphStyle Reader::paragraphStyle(const ParaState& para) {
  ParagraphStyle style;
  style.alignment = para.alignment;
  style.baseWritingDirection = para.direction;
  // \sl240 sets a minimum line height of 12 points, while \sl-240 fixes it at 12 by setting
  // minimum and maximum. With \slmult on, the value is no length and sets neither.
  if (!para.lineMultiple) {
    if (para.lineSpacing > 0) {
      style.minimumLineHeight = para.lineSpacing / 20.0;
    } else if (para.lineSpacing < 0) {
      style.minimumLineHeight = style.maximumLineHeight = -para.lineSpacing / 20.0;
    }
  }
  // Comes after the \sl values, so an explicit maximum replaces the one from a fixed height.
  if (para.lineMax > 0) style.maximumLineHeight = para.lineMax / 20.0;
  style.paragraphSpacingBefore = para.spaceBefore / 20.0;
  style.paragraphSpacing = para.spaceAfter / 20.0;
  style.headIndent = para.leftIndent / 20.0;
  // RTF gives the first line relative to the left indent, the style from the margin: \li720 with
  // \fi-360 gives a head indent of 36 points and a first line at 18.
  style.firstLineHeadIndent = std::clamp(para.leftIndent + para.firstIndent, -kMaxTwips, kMaxTwips) / 20.0;
  style.tailIndent = para.rightIndent / 20.0;
  if (para.tabs >= 0) {
    TabStops& tabs = tabLists_[para.tabs];
    if (tabs.empty()) {
      std::vector<TabStop> stops(std::size_t(tabNodes_[std::size_t(para.tabs)].count));
      // The chain runs from the last stop back to the first, so each stop is put at its own count
      // minus one: with three stops, slots 2, 1 and 0 are filled.
      for (int node = para.tabs; node >= 0; node = tabNodes_[std::size_t(node)].previous) {
        stops[std::size_t(tabNodes_[std::size_t(node)].count - 1)] = tabNodes_[std::size_t(node)].stop;
      }
      tabs = TabStops(std::move(stops));
    }
    style.tabStops = tabs;
  }
  return style;
}

// Drives the whole reading in two phases: the loop consumes the bytes up to the brace that closes
// the document, then the merge below gives every run its paragraph style. Nothing is returned from
// a document that fails on the way.
std::optional<AttributedString> Reader::read() {
  // The document must open with "{\rtf", after white space at most.
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  if (end_ - p_ < 5 || std::memcmp(p_, "{\\rtf", 5) != 0) return std::nullopt;
  // Only the brace is consumed here, in place of a pushGroup; \rtf itself goes through the loop
  // like any word.
  ++p_;
  stack_.reserve(64);
  text_.reserve(qsizetype(end_ - p_));
  stack_.push_back(Group{});

  while (p_ < end_ && !failed_) {
    const char c = *p_;
    if (c == '{') {
      ++p_;
      if (!pushGroup()) return std::nullopt;
    } else if (c == '}') {
      ++p_;
      // Bytes after the document's closing brace are not read.
      if (!popGroup()) {
        done_ = true;
        break;
      }
    } else if (c == '\\') {
      if (!controlWord()) return std::nullopt;
    } else if (c == '\r' || c == '\n') {
      ++p_;
    } else {
      const char* s = p_;
      while (p_ < end_ && !kSpecial[static_cast<unsigned char>(*p_)]) ++p_;
      text(s, p_ - s);
    }
  }
  // done_ is still false when the input ends inside an open group.
  if (failed_ || !done_) return std::nullopt;
  flushPending();
  // popGroup returns before its own check when the last group closes, so a graphic at the very end
  // is placed here. The stack is empty by now, and emitting needs a current group, hence the new
  // one.
  if (pendingGraphic_) {
    stack_.push_back(Group{});
    emitPendingGraphic();
  }

  // Lay the paragraph styles over the character runs. Equal combinations share one set.
  const qsizetype length = text_.size();
  // Text after the last mark gets the state it was read with. With no text at all this adds an
  // empty paragraph, so paragraphs_ is never empty below.
  if (paragraphs_.empty() || paragraphs_.back().end < length) paragraphs_.push_back({length, lastTextPara_});
  // One set for each combination of character attributes and paragraph state.
  struct Combination {
    // Compared by address, which is enough because runs of one state share a cached set. charRuns_
    // keeps the sets alive, so no address is reused during the merge.
    const Attributes* chars;
    ParaState para;
    bool operator==(const Combination&) const = default;
  };
  struct CombinationHash {
    std::size_t operator()(const Combination& c) const {
      return ParaStateHash()(c.para) * 31 + std::hash<const void*>()(c.chars);
    }
  };
  std::unordered_map<Combination, std::shared_ptr<const Attributes>, CombinationHash> joined;
  AttributedStringBuilder out;
  out.text() = std::move(text_);
  std::size_t para = 0;
  // These point into joined and stay valid while it grows, since an unordered_map does not move
  // its elements on a rehash.
  const Combination* last = nullptr;
  const std::shared_ptr<const Attributes>* lastCombined = nullptr;
  for (std::size_t r = 0; r < charRuns_.size(); ++r) {
    const qsizetype runEnd = r + 1 < charRuns_.size() ? charRuns_[r + 1].start : length;
    const std::shared_ptr<const Attributes>& chars = charRuns_[r].attributes;
    qsizetype pos = charRuns_[r].start;
    // Cuts a run at each paragraph end inside it. A run from 0 to 10 with paragraphs ending at 4
    // and 10 gives one piece up to 4 and one up to 10. Both lists are in text order, so para only
    // moves forward.
    while (pos < runEnd) {
      while (para + 1 < paragraphs_.size() && paragraphs_[para].end <= pos) ++para;
      const ParagraphMark& mark = paragraphs_[para];
      if (!last || last->chars != chars.get() || !(last->para == mark.state)) {
        // The copy and the style are made only for a pair seen for the first time; later pieces
        // share that set.
        auto [entry, made] = joined.try_emplace({chars.get(), mark.state});
        if (made) {
          auto attrs = std::make_shared<Attributes>(*chars);
          attrs->paragraphStyle = paragraphStyle(mark.state);
          entry->second = std::move(attrs);
        }
        last = &entry->first;
        lastCombined = &entry->second;
      }
      // At least one character is taken in each round, so the loop moves on even if the mark does
      // not lie after pos.
      const qsizetype end = std::min(runEnd, std::max(mark.end, pos + 1));
      out.markRun(end, *lastCombined);
      pos = end;
    }
  }
  return out.finish();
}

}  // namespace

namespace rtf_detail {

std::optional<AttributedString> readRtf(const QByteArray& rtf, const AttachmentResolver& resolve) {
  Reader reader(rtf, resolve);
  return reader.read();
}

}  // namespace rtf_detail

std::optional<AttributedString> attributedStringFromRtf(const QByteArray& rtf) {
  // The empty function tests as false in finishGraphic, so no file is asked for.
  return rtf_detail::readRtf(rtf, {});
}

}  // namespace brimwald
