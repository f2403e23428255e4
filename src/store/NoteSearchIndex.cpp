#include "store/NoteSearchIndex.h"
#include "store/PackedText.h"

#include <sqlcipher/sqlite3.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QList>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <limits>
#include <map>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace brimwald::search {

namespace {

constexpr int kMinimumSignatureBits = 64;
constexpr int kMaximumSignatureBits = 65536;
constexpr size_t kMinimumGram = 3;
constexpr size_t kMaximumGram = 5;

inline std::uint32_t fmix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return std::uint32_t(h);
}

inline bool isAsciiSpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0d); }

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

// The folded text as UTF-8 bytes. A search word may hold half of a surrogate pair (which
// matches half of a text's pair): as a key it then breaks the trigrams like white space.
std::string foldedUtf8(QStringView text, bool forKeys = false) {
  std::string out;
  out.reserve(size_t(text.size()) + 16);
  for (char32_t cp : text.toUcs4()) {
    if (forKeys && cp == QChar::ReplacementCharacter) {
      out += ' ';
      continue;
    }
    appendUtf8(out, QChar::toCaseFolded(cp));
  }
  return out;
}

// Appends the hash of every run of 3, 4 and 5 bytes without an ASCII white-space byte.
void appendGramHashes(const std::string& bytes, std::vector<std::uint32_t>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t runStart = 0;  // first byte of the current run without white space
  std::uint64_t window = 0;
  for (size_t i = 0; i < n; ++i) {
    if (isAsciiSpace(p[i])) {
      runStart = i + 1;
      window = 0;
      continue;
    }
    window = (window << 8) | p[i];
    const size_t run = i + 1 - runStart;
    for (size_t length = kMinimumGram; length <= kMaximumGram && length <= run; ++length) {
      const std::uint64_t gram = window & ((std::uint64_t(1) << (8 * length)) - 1);
      out.push_back(fmix64(gram | (std::uint64_t(length) << 56)));
    }
  }
}

void sortUnique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The signature of folded UTF-8 text. The bit of every gram is first set in a map of the
// largest size; its count of set bits (the distinct grams, less the few that share a bit)
// picks the size, and the map is folded down to it: bit h & (bits - 1) is the OR of the
// bits h & (65536 - 1) that end in the same low bits.
QByteArray signatureOfFolded(const std::string& folded) {
  constexpr int kWords = kMaximumSignatureBits / 64;
  thread_local std::vector<std::uint64_t> map;
  map.assign(kWords, 0);
  const auto* p = reinterpret_cast<const unsigned char*>(folded.data());
  const size_t n = folded.size();
  size_t runStart = 0;
  std::uint64_t window = 0;
  size_t distinct = 0;
  for (size_t i = 0; i < n; ++i) {
    if (isAsciiSpace(p[i])) {
      runStart = i + 1;
      window = 0;
      continue;
    }
    window = (window << 8) | p[i];
    const size_t run = i + 1 - runStart;
    for (size_t length = kMinimumGram; length <= kMaximumGram && length <= run; ++length) {
      const std::uint64_t gram = window & ((std::uint64_t(1) << (8 * length)) - 1);
      const std::uint32_t bit = fmix64(gram | (std::uint64_t(length) << 56)) & std::uint32_t(kMaximumSignatureBits - 1);
      std::uint64_t& word = map[bit / 64];
      const std::uint64_t mask = std::uint64_t(1) << (bit % 64);
      distinct += (word & mask) == 0 ? 1 : 0;
      word |= mask;
    }
  }
  int bits = kMinimumSignatureBits;
  // About two grams per bit: a query brings many keys (every 3-, 4- and 5-gram of its
  // words), so a dense signature still rules out nearly every note without them, and a small
  // one keeps the scan short.
  while (bits < kMaximumSignatureBits && size_t(bits) * 2 < distinct) bits *= 2;
  const int words = bits / 64;
  // words is a power of two: w % words is w & (words - 1).
  for (int w = words; w < kWords; ++w) {
    if (map[size_t(w)]) map[size_t(w & (words - 1))] |= map[size_t(w)];
  }
  QByteArray out(bits / 8, Qt::Uninitialized);
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  for (int w = 0; w < words; ++w) {
    for (int b = 0; b < 8; ++b) data[w * 8 + b] = static_cast<unsigned char>(map[size_t(w)] >> (8 * b));
  }
  return out;
}

bool matches(const unsigned char* signature, int signatureSize, const unsigned char* keys, int keysSize) {
  const int bits = signatureSize * 8;
  // Not a signature of ours: rule nothing out.
  if (bits < kMinimumSignatureBits || (bits & (bits - 1)) != 0) return true;
  const std::uint32_t mask = std::uint32_t(bits - 1);
  for (int i = 0; i + 4 <= keysSize; i += 4) {
    const std::uint32_t key = std::uint32_t(keys[i]) | (std::uint32_t(keys[i + 1]) << 8) |
                              (std::uint32_t(keys[i + 2]) << 16) | (std::uint32_t(keys[i + 3]) << 24);
    const std::uint32_t bit = key & mask;
    if ((signature[bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

// Folds UTF-8 text into out (replacing it): ASCII bytes through a table, everything else
// decoded, folded and encoded again. A byte that starts no valid sequence becomes U+FFFD, as
// QString::fromUtf8 makes it.
void foldUtf8(const unsigned char* p, size_t n, std::string& out) {
  // Folding changes a character's UTF-8 length by at most half (2 bytes to 3).
  out.resize(n * 2 + 4);
  char* o = out.data();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: 'A'..'Z' get 0x20 added, every other byte stays.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        const std::uint64_t aboveA = w + ones * (0x80 - 'A');      // high bit set where byte >= 'A'
        const std::uint64_t aboveZ = w + ones * (0x80 - 'Z' - 1);  // high bit set where byte > 'Z'
        const std::uint64_t upper = (aboveA & ~aboveZ) & (ones * 0x80);
        w |= upper >> 2;
        std::memcpy(o, &w, 8);
        o += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      *o++ = char(unsigned(b - 'A') < 26u ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t length = 0;
    if (b >= 0xc2 && b <= 0xdf) {
      cp = b & 0x1f;
      length = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      cp = b & 0x0f;
      length = 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      cp = b & 0x07;
      length = 4;
    }
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (valid && ((length == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                  (length == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      valid = false;
    }
    std::string encoded;
    appendUtf8(encoded, valid ? QChar::toCaseFolded(cp) : char32_t(QChar::ReplacementCharacter));
    for (char c : encoded) *o++ = c;
    i += valid ? length : 1;
  }
  out.resize(size_t(o - out.data()));
}

// The first place of needle in the bytes, as memmem finds it, faster for the short needles
// of a search: sixteen places at a time are ruled out by their first and last byte, and only
// places where both match are compared. Haystacks that keep both bytes matching without the
// needle (runs of one letter) are left to memmem after a while, whose time stays linear.
const char* findBytes(const char* haystack, size_t n, const char* needle, size_t m) {
  if (m == 0) return haystack;
  if (m > n) return nullptr;
  if (m == 1) return static_cast<const char*>(std::memchr(haystack, needle[0], n));
#if defined(__SSE2__)
  constexpr size_t kLongNeedle = 32;
  if (m < kLongNeedle) {
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    size_t comparisons = 0;
    const size_t patience = 16 + n / 16;
    size_t i = 0;
    for (; i + m + 15 <= n && comparisons <= patience; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + i + m - 1));
      auto mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask) {
        const size_t at = i + size_t(__builtin_ctz(mask));
        if (std::memcmp(haystack + at + 1, needle + 1, m - 2) == 0) return haystack + at;
        ++comparisons;
        mask &= mask - 1;
      }
    }
    return static_cast<const char*>(memmem(haystack + i, n - i, needle, m));
  }
#endif
  return static_cast<const char*>(memmem(haystack, n, needle, m));
}

void destroyNeedle(void* p) { delete static_cast<std::string*>(p); }

// The folded word of argument i, folded once per statement (kept as the argument's auxdata).
const std::string* foldedNeedle(sqlite3_context* ctx, sqlite3_value** argv, int i) {
  if (auto* needle = static_cast<std::string*>(sqlite3_get_auxdata(ctx, i))) return needle;
  auto folded = std::make_unique<std::string>();
  foldUtf8(sqlite3_value_text(argv[i]), size_t(sqlite3_value_bytes(argv[i])), *folded);
  sqlite3_set_auxdata(ctx, i, folded.release(), destroyNeedle);
  return static_cast<std::string*>(sqlite3_get_auxdata(ctx, i));
}

// bw_folded_contains(text, word, ...): 1 when the text holds every word by bw_contains' match
// (simple case folding, diacritics count, no wildcards), by a byte search of the folded
// UTF-8; the text is folded once for all the words. NULL when any argument is NULL.
void foldedContainsFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2) {
    sqlite3_result_null(ctx);
    return;
  }
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
  }
  thread_local std::vector<const std::string*> needles;
  needles.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string* needle = foldedNeedle(ctx, argv, i);
    if (!needle) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    if (needle->empty()) {
      sqlite3_result_int(ctx, 0);
      return;
    }
    needles.push_back(needle);
  }
  thread_local std::string unpacked;
  const std::string_view text = db::unpackedUtf8(argv[0], unpacked);
  thread_local std::string haystack;
  foldUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), haystack);
  bool found = true;
  for (const std::string* needle : needles) {
    found = findBytes(haystack.data(), haystack.size(), needle->data(), needle->size()) != nullptr;
    if (!found) break;
  }
  if (haystack.capacity() > (1u << 22)) std::string().swap(haystack);
  if (unpacked.capacity() > (1u << 22)) std::string().swap(unpacked);
  sqlite3_result_int(ctx, found ? 1 : 0);
}

void signatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  thread_local std::string folded;
  folded.clear();
  thread_local std::string unpacked;
  if (argc == 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    const std::string_view text = db::unpackedUtf8(argv[0], unpacked);
    foldUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), folded);
  }
  const QByteArray out = signatureOfFolded(folded);
  if (folded.capacity() > (1u << 22)) std::string().swap(folded);
  if (unpacked.capacity() > (1u << 22)) std::string().swap(unpacked);
  sqlite3_result_blob(ctx, out.constData(), int(out.size()), SQLITE_TRANSIENT);
}

void matchFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  const auto* signature = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
  const int signatureSize = sqlite3_value_bytes(argv[0]);
  const auto* keys = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
  const int keysSize = sqlite3_value_bytes(argv[1]);
  if (!signature || !keys) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  sqlite3_result_int(ctx, matches(signature, signatureSize, keys, keysSize) ? 1 : 0);
}

// The rows of an encoded list (db::encodeRowIds), made once per statement (the argument's
// auxdata): a bit per row between the smallest and the largest when that span is not too
// wide, else the sorted rows.
struct RowSet {
  qint64 low = 0;
  std::vector<std::uint64_t> bits;
  std::vector<qint64> sorted;

  bool contains(qint64 row) const {
    if (!bits.empty()) {
      if (row < low) return false;
      const auto offset = std::uint64_t(row - low);
      return offset / 64 < bits.size() && ((bits[offset / 64] >> (offset % 64)) & 1);
    }
    return std::binary_search(sorted.begin(), sorted.end(), row);
  }
};

void destroyRowSet(void* p) { delete static_cast<RowSet*>(p); }

// bw_row_among(row, rows): 1 when row is one of the encoded rows, else 0 (NULL row: NULL).
void rowAmongFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto* set = static_cast<RowSet*>(sqlite3_get_auxdata(ctx, 1));
  if (!set) {
    auto made = std::make_unique<RowSet>();
    const auto* data = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
    const int count = data ? sqlite3_value_bytes(argv[1]) / 8 : 0;
    made->sorted.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
      std::uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = (v << 8) | data[i * 8 + b];
      made->sorted.push_back(qint64(v));
    }
    std::sort(made->sorted.begin(), made->sorted.end());
    if (!made->sorted.empty() &&
        std::uint64_t(made->sorted.back()) - std::uint64_t(made->sorted.front()) < (std::uint64_t(1) << 26)) {
      made->low = made->sorted.front();
      made->bits.assign(size_t(std::uint64_t(made->sorted.back()) - std::uint64_t(made->low)) / 64 + 1, 0);
      for (qint64 row : made->sorted) {
        const auto offset = std::uint64_t(row) - std::uint64_t(made->low);
        made->bits[offset / 64] |= std::uint64_t(1) << (offset % 64);
      }
      std::vector<qint64>().swap(made->sorted);
    }
    const bool among = made->contains(sqlite3_value_int64(argv[0]));
    // Kept for the statement's next rows (SQLite may also free it at once).
    sqlite3_set_auxdata(ctx, 1, made.release(), destroyRowSet);
    sqlite3_result_int(ctx, among ? 1 : 0);
    return;
  }
  sqlite3_result_int(ctx, set->contains(sqlite3_value_int64(argv[0])) ? 1 : 0);
}

// The list by summary walks the summaries' beginnings (kSummaryKeyCharacters, NoteSearchIndex.h)
// and sorts only the runs of equal beginnings by whole summaries: an entry of a whole summary
// (up to a kilobyte) would not fit an index page and take a page of its own. Stores made before
// have the index of whole summaries (ensureSummaryIndex).
constexpr const char* kSummaryListIndex =
    "CREATE INDEX IF NOT EXISTS NoteList_summary ON Note (substr(summary, 1, 64), folderIdentifier, favorite)";
static_assert(kSummaryKeyCharacters == 64, "kSummaryListIndex names the length");

// The lists of the newest blocks, and where they begin (after the last block the lists by
// word list a row of: -1 lists every row listed).
constexpr const char* kRecentListsSchema =
    "CREATE TABLE IF NOT EXISTS NoteTokenRecent (block INTEGER NOT NULL, token INTEGER NOT NULL, "
    "postings BLOB NOT NULL, PRIMARY KEY (block, token)) WITHOUT ROWID";
constexpr const char* kRecentStartSchema =
    "CREATE TABLE IF NOT EXISTS NoteTokenRecentStart (id INTEGER PRIMARY KEY CHECK (id = 0), block INTEGER NOT NULL)";
constexpr const char* kRecentStartRow =
    "INSERT OR IGNORE INTO NoteTokenRecentStart (id, block) "
    "SELECT 0, coalesce((SELECT max(block) FROM NoteTokenPosting WHERE token = -1), -1) + 1";

const char* const kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS NoteSearch (note INTEGER PRIMARY KEY, born INTEGER NOT NULL, "
    "revision INTEGER NOT NULL, signature BLOB NOT NULL, words BLOB)",
    "CREATE INDEX IF NOT EXISTS NoteSearch_revision ON NoteSearch (revision)",
    // Note lists read only these (sort key, folder, favourite mark): a list of any length
    // never reads the large Note rows.
    "CREATE INDEX IF NOT EXISTS NoteList_dateEdited ON Note (dateEdited, folderIdentifier, favorite)",
    "CREATE INDEX IF NOT EXISTS NoteList_dateCreated ON Note (dateCreated, folderIdentifier, favorite)",
    kSummaryListIndex,
    "CREATE TABLE IF NOT EXISTS NoteSearchClock (id INTEGER PRIMARY KEY CHECK (id = 0), value INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO NoteSearchClock (id, value) VALUES (0, 0)",
    "CREATE TABLE IF NOT EXISTS NoteToken (id INTEGER PRIMARY KEY, token BLOB NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS NoteTokenPosting (token INTEGER NOT NULL, block INTEGER NOT NULL, "
    "postings BLOB NOT NULL, PRIMARY KEY (token, block)) WITHOUT ROWID",
    kRecentListsSchema,
    kRecentStartSchema,
    kRecentStartRow,
    "CREATE TABLE IF NOT EXISTS NoteTokenState (id INTEGER PRIMARY KEY CHECK (id = 0), revision INTEGER NOT NULL, "
    "generation INTEGER NOT NULL, start INTEGER, progress INTEGER NOT NULL DEFAULT 0)",
    // A store that has notes already gets its lists built in the background (-1: not yet).
    "INSERT OR IGNORE INTO NoteTokenState (id, revision, generation) SELECT 0, CASE WHEN EXISTS (SELECT 1 FROM Note) "
    "THEN -1 ELSE (SELECT value FROM NoteSearchClock WHERE id = 0) END, abs(random() % 9007199254740991)",
};

// The same upkeep for connections that do not keep the index themselves (tools, older
// versions of this code, other programs with the SQL functions registered). The store's own
// connections turn triggers off and keep the index at commit (keepIndex below): a trigger
// makes every Note write a statement that may have to undo part of itself, and SQLCipher
// encrypts every page such a statement touches once more, for its statement journal.
const char* const kTriggerStatements[] = {
    "CREATE TRIGGER IF NOT EXISTS NoteSearch_insert AFTER INSERT ON Note BEGIN "
    "UPDATE NoteSearchClock SET value = value + 1 WHERE id = 0; "
    "INSERT OR REPLACE INTO NoteSearch (note, born, revision, signature) "
    "SELECT new.rowid, c.value, c.value, bw_search_signature(new.searchable) FROM NoteSearchClock c WHERE c.id = 0; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS NoteSearch_update AFTER UPDATE ON Note BEGIN "
    "UPDATE NoteSearchClock SET value = value + 1 WHERE id = 0; "
    "DELETE FROM NoteSearch WHERE note = old.rowid AND old.rowid <> new.rowid; "
    "INSERT OR REPLACE INTO NoteSearch (note, born, revision, signature) "
    "SELECT new.rowid, coalesce((SELECT born FROM NoteSearch WHERE note = new.rowid), c.value), c.value, "
    "CASE WHEN new.searchable IS old.searchable "
    "THEN coalesce((SELECT signature FROM NoteSearch WHERE note = new.rowid), bw_search_signature(new.searchable)) "
    "ELSE bw_search_signature(new.searchable) END "
    "FROM NoteSearchClock c WHERE c.id = 0; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS NoteSearch_delete AFTER DELETE ON Note BEGIN "
    "UPDATE NoteSearchClock SET value = value + 1 WHERE id = 0; "
    "DELETE FROM NoteSearch WHERE note = old.rowid; "
    "END",
};

// Rows written before the index existed.
const char* const kBackfillStatements[] = {
    "UPDATE NoteSearchClock SET value = value + 1 WHERE id = 0",
    "INSERT INTO NoteSearch (note, born, revision, signature) "
    "SELECT n.rowid, c.value, c.value, bw_search_signature(n.searchable) FROM Note n, NoteSearchClock c "
    "WHERE c.id = 0 AND n.rowid NOT IN (SELECT note FROM NoteSearch)",
};

}  // namespace

namespace {

bool tableExists(db::Connection& connection, const char* name) {
  auto statement = connection.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  return statement.valid() && statement.bind(1, name) && statement.step() == db::Statement::Step::row &&
         statement.int64(0) == 1;
}

// Whether NoteSearch keeps the listed words of its rows (the table of the previous version
// does not).
bool wordsColumnExists(db::Connection& connection) {
  auto statement = connection.prepare("PRAGMA table_info(NoteSearch)");
  if (!statement.valid()) return false;
  while (statement.step() == db::Statement::Step::row) {
    if (statement.text(1) == QLatin1String("words")) return true;
  }
  return false;
}

}  // namespace

bool isIndexTable(const char* table) {
  if (!table) return false;
  for (const char* name : {kSearchTable, kClockTable, kTokenTable, kPostingTable, kPostingStateTable, kOldGramTable,
                           kOldGramStateTable, kRetiredTokenTable, kRetiredPostingTable, kGoneTable,
                           kRecentPostingTable, kRecentStartTable}) {
    if (std::strcmp(table, name) == 0) return true;
  }
  return false;
}

bool isSearchTextColumn(const char* column) {
  if (!column) return true;
  for (const char* name : {"searchable", "rowid", "_rowid_", "oid"}) {
    if (strcasecmp(column, name) == 0) return true;
  }
  return false;
}

bool registerFunctions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "bw_search_signature", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    signatureFunction, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "bw_signature_match", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    matchFunction, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "bw_folded_contains", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    foldedContainsFunction, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "bw_row_among", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    rowAmongFunction, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool createSchema(db::Connection& connection) {
  for (const char* statement : kSchemaStatements) {
    if (!connection.exec(statement)) return false;
  }
  for (const char* statement : kTriggerStatements) {
    if (!connection.exec(statement)) return false;
  }
  for (const char* statement : kBackfillStatements) {
    if (!connection.exec(statement)) return false;
  }
  return true;
}

bool schemaExists(db::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('NoteSearch', 'NoteSearchClock', "
      "'NoteToken', 'NoteTokenPosting', 'NoteTokenState')) "
      "OR (type = 'trigger' AND name IN ('NoteSearch_insert', 'NoteSearch_update', 'NoteSearch_delete')) "
      "OR (type = 'index' AND name IN ('NoteList_dateEdited', 'NoteList_dateCreated', 'NoteList_summary'))");
  return statement.valid() && statement.step() == db::Statement::Step::row && statement.int64(0) == 11;
}

namespace {

// The upload queue's indexes, which stores made before them get when they open: by type (the
// sync reads the queue by type, a batch at a time), and the rows locked by a push in flight
// (few, looked for after every upload batch).
bool ensureQueueIndex(db::Connection& connection) {
  if (!tableExists(connection, "Change")) return true;
  static const char* const kIndexes[][2] = {
      {"Change_type_recordType", "CREATE INDEX IF NOT EXISTS \"Change_type_recordType\" ON \"Change\" (\"type\", \"recordType\")"},
      {"Change_locked", "CREATE INDEX IF NOT EXISTS \"Change_locked\" ON \"Change\" (\"identifier\") WHERE \"locked\" = 1"},
  };
  auto statement = connection.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
  if (!statement.valid()) return false;
  std::vector<const char*> missing;
  for (const auto& [name, sql] : kIndexes) {
    statement.reset();
    if (!statement.bind(1, name) || statement.step() != db::Statement::Step::row) return false;
    if (statement.int64(0) != 1) missing.push_back(sql);
  }
  statement = db::Statement();
  if (missing.empty()) return true;
  return connection.write([&] {
    for (const char* sql : missing) {
      if (!connection.exec(sql)) return false;
    }
    return true;
  });
}

// Makes a schema object (type "index" or "trigger") again when it exists without the marker
// that today's definition has: an earlier version made it otherwise. True when nothing needed
// doing or the remake succeeded.
bool remakeWithoutMarker(db::Connection& connection, const char* type, const char* name, QLatin1String marker,
                         const std::function<bool()>& remake) {
  auto statement = connection.prepare("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?");
  if (!statement.valid() || !statement.bind(1, type) || !statement.bind(2, name)) return false;
  const db::Statement::Step step = statement.step();
  if (step == db::Statement::Step::error) return false;
  if (step == db::Statement::Step::done || statement.text(0).contains(marker)) return true;
  statement = db::Statement();
  return connection.write(remake);
}

// The delete trigger of earlier versions left the clock alone: an observer could not tell a
// deletion by another writer from no change. Made again when it lacks the clock.
bool ensureDeleteTriggerMovesClock(db::Connection& connection) {
  return remakeWithoutMarker(connection, "trigger", "NoteSearch_delete", QLatin1String(kClockTable), [&] {
    if (!connection.exec("DROP TRIGGER NoteSearch_delete")) return false;
    for (const char* trigger : kTriggerStatements) {
      if (!connection.exec(trigger)) return false;
    }
    return true;
  });
}

// The list index by summary of stores made before it indexed the summaries' beginnings: made
// again (one pass over the notes' first pages, once).
bool ensureSummaryIndex(db::Connection& connection) {
  return remakeWithoutMarker(connection, "index", "NoteList_summary", QLatin1String("substr("), [&] {
    return connection.exec("DROP INDEX NoteList_summary") && connection.exec(kSummaryListIndex);
  });
}

}  // namespace

bool ensureSchema(db::Connection& connection) {
  if (!ensureQueueIndex(connection) || !ensureSummaryIndex(connection) || !ensureDeleteTriggerMovesClock(connection)) return false;
  if (schemaExists(connection) && wordsColumnExists(connection)) {
    // Lists that claim more than the clock ever reached are not to be trusted.
    auto statement = connection.prepare(
        "SELECT (SELECT revision FROM NoteTokenState WHERE id = 0) > (SELECT value FROM NoteSearchClock WHERE id = 0)");
    if (!statement.valid() || statement.step() != db::Statement::Step::row) return false;
    if (statement.int64(0) != 1) {
      statement = db::Statement();
      // Lists made before the newest blocks had lists of their own: those come after them.
      if (tableExists(connection, kRecentStartTable)) return true;
      return connection.write([&] {
        return connection.exec(kRecentListsSchema) && connection.exec(kRecentStartSchema) &&
               connection.exec(kRecentStartRow);
      });
    }
  }
  // Whatever of the index is missing is made again. The word lists start empty and are built
  // in the background (NoteTokenState -1), the search going without them meanwhile: lists
  // that are there are retired whole (a rename, however large they are) and emptied by that
  // build in short steps, so that every note ends listed exactly by its words.
  return connection.write([&] {
    auto retire = [&](const char* table, const char* retired) {
      if (!tableExists(connection, table)) return true;
      if (tableExists(connection, retired)) return connection.exec(std::string("DROP TABLE ") + table);
      return connection.exec(std::string("ALTER TABLE ") + table + " RENAME TO " + retired);
    };
    if (!retire(kTokenTable, kRetiredTokenTable) || !retire(kPostingTable, kRetiredPostingTable) ||
        !connection.exec("DROP TABLE IF EXISTS NoteTokenState") || !connection.exec("DROP TABLE IF EXISTS NoteTokenGone") ||
        !connection.exec("DROP TABLE IF EXISTS NoteTokenRecent") ||
        !connection.exec("DROP TABLE IF EXISTS NoteTokenRecentStart")) {
      return false;
    }
    if (tableExists(connection, kSearchTable) && !wordsColumnExists(connection) &&
        !connection.exec("ALTER TABLE NoteSearch ADD COLUMN words BLOB")) {
      return false;
    }
    return createSchema(connection);
  });
}

QString fold(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (char32_t cp : text.toUcs4()) {
    const char32_t folded = QChar::toCaseFolded(cp);
    if (QChar::requiresSurrogates(folded)) {
      out += QChar(QChar::highSurrogate(folded));
      out += QChar(QChar::lowSurrogate(folded));
    } else {
      out += QChar(char16_t(folded));
    }
  }
  return out;
}

QByteArray signature(const QString& text) { return signatureOfFolded(foldedUtf8(text)); }

QByteArray searchKeys(const QStringList& words) {
  std::vector<std::uint32_t> hashes;
  for (const QString& word : words) appendGramHashes(foldedUtf8(word, true), hashes);
  sortUnique(hashes);
  QByteArray out;
  out.reserve(qsizetype(hashes.size() * 4));
  for (std::uint32_t h : hashes) {
    const char bytes[4] = {char(h & 0xff), char((h >> 8) & 0xff), char((h >> 16) & 0xff), char((h >> 24) & 0xff)};
    out.append(bytes, 4);
  }
  return out;
}

bool signatureMatches(const QByteArray& signature, const QByteArray& keys) {
  return matches(reinterpret_cast<const unsigned char*>(signature.constData()), int(signature.size()),
                 reinterpret_cast<const unsigned char*>(keys.constData()), int(keys.size()));
}

QStringList searchWords(const QString& searchText) {
  QStringList words;
  qsizetype start = -1;
  for (qsizetype i = 0; i <= searchText.size(); ++i) {
    const bool space = i == searchText.size() || searchText.at(i).isSpace();
    if (space) {
      if (start >= 0) words.append(searchText.mid(start, i - start));
      start = -1;
    } else if (start < 0) {
      start = i;
    }
  }
  return words;
}

std::optional<qint64> currentRevision(db::Connection& connection) {
  auto statement = connection.prepare("SELECT value FROM NoteSearchClock WHERE id = 0");
  if (!statement.valid()) return std::nullopt;
  switch (statement.step()) {
    case db::Statement::Step::row: return statement.int64(0);
    case db::Statement::Step::done: return 0;
    case db::Statement::Step::error: return std::nullopt;
  }
  return std::nullopt;
}


// ---------------------------------------------------------------- word posting lists

namespace {

constexpr int kBlockShift = 12;
constexpr int kBlockRows = 1 << kBlockShift;
constexpr int kBlockWords = kBlockRows / 64;
constexpr int kBitmapBytes = kBlockRows / 8;
constexpr size_t kMaxListEntries = kBitmapBytes / 2 - 1;
// Longer runs are not listed (a pasted key or encoded data would fill the word list): their
// rows are candidates for every search word.
constexpr size_t kMaxTokenBytes = 64;
constexpr qint64 kLongRuns = 0;
// Every row listed, and the rows listed again while their earlier words were not known:
// their lists may hold words their text no longer has. The others' lists are exactly the
// words of their text.
constexpr qint64 kListedRows = -1;
constexpr qint64 kStaleRows = -2;
// A search word inside more listed words than this narrows too little for what reading their
// lists costs: it is left to the text (a short word or a common piece of words).
constexpr size_t kMaxTokensPerWord = 1500;

// The distinct words of a batch being listed, numbered in the order they first came. Every
// word of every note listed is looked up here, most of them words met before: a table of
// open slots that holds each word's hash, length and first bytes answers with one probe of
// one slot for nearly all of them (a hash map of strings went through a bucket and a node,
// each a cache miss, and a division, for every word).
class WordTable {
 public:
  static_assert(kMaxTokenBytes <= std::numeric_limits<std::uint8_t>::max(), "a slot keeps a word's length in a byte");
  struct Found {
    std::uint32_t index;  // the word's number
    bool added;           // the word is new to the table
    bool repeat;          // the word was met before with the same mark
  };
  // Finds the word (adding it when missing) and marks it with `mark` (a text's number, never
  // 0): a word met twice in one text is told by its mark, kept in the slot the lookup reads
  // anyway.
  Found find(std::string_view word, std::uint32_t mark) {
    if (2 * (words_.size() + 1) > slots_.size()) grow();
    const std::uint64_t hash = hashOf(word);
    const size_t mask = slots_.size() - 1;
    for (size_t at = size_t(hash) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.index == kFree) {
        fill(slot, word, hash, std::uint32_t(words_.size()));
        slot.mark = mark;
        words_.emplace_back(word);
        return {slot.index, true, false};
      }
      if (slot.hash == hash && slot.length == word.size() &&
          std::memcmp(slot.head, word.data(), std::min(word.size(), sizeof(slot.head))) == 0 &&
          (word.size() <= sizeof(slot.head) ||
           std::memcmp(words_[slot.index].data() + sizeof(slot.head), word.data() + sizeof(slot.head),
                       word.size() - sizeof(slot.head)) == 0)) {
        const bool repeat = slot.mark == mark;
        slot.mark = mark;
        return {slot.index, false, repeat};
      }
    }
  }
  size_t size() const { return words_.size(); }
  const std::string& word(size_t index) const { return words_[index]; }
  void clear() {
    words_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }

 private:
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  // One slot is half a cache line: hash, number, mark and first bytes are read together.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = kFree;
    std::uint32_t mark = 0;
    std::uint8_t length = 0;
    char head[15] = {};
  };
  static_assert(sizeof(Slot) == 32);

  static std::uint64_t hashOf(std::string_view word) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ word.size();
    size_t i = 0;
    for (; i + 8 <= word.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, word.data() + i, 8);
      h = (h ^ v) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    if (i < word.size()) {
      std::uint64_t v = 0;
      std::memcpy(&v, word.data() + i, word.size() - i);
      h = (h ^ v) * 0xc4ceb9fe1a85ec53ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }
  static void fill(Slot& slot, std::string_view word, std::uint64_t hash, std::uint32_t index) {
    slot.hash = hash;
    slot.index = index;
    slot.length = std::uint8_t(word.size());
    std::memcpy(slot.head, word.data(), std::min(word.size(), sizeof(slot.head)));
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(1024, 2 * slots_.size()));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == kFree) continue;
      size_t at = size_t(slot.hash) & mask;
      while (slots_[at].index != kFree) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string> words_;
};

// Calls f with every run of folded text without ASCII white space, in order (repeats too).
template <class F>
void forEachRun(const std::string& folded, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(folded.data());
  const size_t n = folded.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && isAsciiSpace(p[i])) ++i;
    const size_t start = i;
    while (i < n && !isAsciiSpace(p[i])) ++i;
    if (i > start) f(std::string_view(folded.data() + start, i - start));
  }
}

// ORs the rows of a block's postings into bits (64-bit words of one block).
void orPostings(const unsigned char* data, int size, std::uint64_t* bits) {
  if (size == kBitmapBytes) {
    for (int w = 0; w < kBlockWords; ++w) {
      std::uint64_t word;
      std::memcpy(&word, data + w * 8, 8);
      bits[w] |= word;
    }
    return;
  }
  for (int i = 0; i + 1 < size; i += 2) {
    const unsigned offset = unsigned(data[i]) | (unsigned(data[i + 1]) << 8);
    bits[(offset & (kBlockRows - 1)) / 64] |= std::uint64_t(1) << (offset % 64);
  }
}

QByteArray encodePostings(const std::uint64_t* bits) {
  size_t count = 0;
  for (int w = 0; w < kBlockWords; ++w) count += size_t(__builtin_popcountll(bits[w]));
  if (count > kMaxListEntries) {
    QByteArray out(kBitmapBytes, Qt::Uninitialized);
    for (int w = 0; w < kBlockWords; ++w) std::memcpy(out.data() + w * 8, &bits[w], 8);
    return out;
  }
  QByteArray out(qsizetype(count * 2), Qt::Uninitialized);
  char* o = out.data();
  for (int w = 0; w < kBlockWords; ++w) {
    std::uint64_t word = bits[w];
    while (word) {
      const unsigned offset = unsigned(w * 64 + __builtin_ctzll(word));
      word &= word - 1;
      *o++ = char(offset & 0xff);
      *o++ = char(offset >> 8);
    }
  }
  return out;
}

// The listed words of a store, held in memory by each thread that searches: joined by
// newlines (never inside a word) so that one byte search finds every word holding a piece.
// Words are only ever added; a reader loads those above the last id it has.
struct WordList {
  QString path;
  qint64 generation = -1;
  qint64 lastId = 0;
  std::string bytes;
  std::vector<std::uint32_t> starts;  // offset of each word in bytes
  std::vector<qint64> ids;
};

bool loadWords(db::Connection& connection, qint64 generation, WordList& words) {
  if (words.path != connection.path() || words.generation != generation) {
    words = WordList();
    words.path = connection.path();
    words.generation = generation;
  }
  auto statement = connection.prepare("SELECT id, token FROM NoteToken WHERE id > ? ORDER BY id");
  if (!statement.valid() || !statement.bind(1, words.lastId)) return false;
  for (;;) {
    const auto step = statement.step();
    if (step == db::Statement::Step::done) return true;
    if (step == db::Statement::Step::error) return false;
    const qint64 id = statement.int64(0);
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement.handle(), 1));
    const int size = sqlite3_column_bytes(statement.handle(), 1);
    words.starts.push_back(std::uint32_t(words.bytes.size()));
    words.ids.push_back(id);
    if (data && size > 0) words.bytes.append(data, size_t(size));
    words.bytes += '\n';
    words.lastId = id;
  }
}

// The words kept by the calling thread from one search to the next.
WordList& keptWords() {
  thread_local WordList kept;
  return kept;
}

// The words a thread last loaded outside a write transaction, for another thread to start
// from: the main thread's first search (one fetched at once) takes the list's worker's words
// instead of reading every word itself, tens of milliseconds at a hundred thousand notes.
struct PublishedWords {
  std::mutex mutex;
  std::shared_ptr<const WordList> words;
};

PublishedWords& publishedWords() {
  static PublishedWords published;
  return published;
}

// loadWords into the calling thread's kept words, from the published ones where they are
// further on; publishes them when they grew.
bool loadKeptWords(db::Connection& connection, qint64 generation) {
  WordList& words = keptWords();
  const auto ofThisStore = [&](const WordList& list) {
    return list.path == connection.path() && list.generation == generation;
  };
  std::shared_ptr<const WordList> published;
  {
    std::lock_guard lock(publishedWords().mutex);
    published = publishedWords().words;
  }
  if (published && ofThisStore(*published) && (!ofThisStore(words) || words.lastId < published->lastId)) {
    words = *published;
  }
  const qint64 before = ofThisStore(words) ? words.lastId : -1;
  if (!loadWords(connection, generation, words)) return false;
  if (words.lastId != before) {
    auto copy = std::make_shared<const WordList>(words);
    std::lock_guard lock(publishedWords().mutex);
    std::shared_ptr<const WordList>& current = publishedWords().words;
    if (!current || !ofThisStore(*current) || current->lastId < copy->lastId) current = std::move(copy);
  }
  return true;
}

// The ids of the listed words that hold needle; false when there are more than the limit.
bool wordsHolding(const WordList& words, const std::string& needle, std::vector<qint64>& ids) {
  ids.clear();
  const char* base = words.bytes.data();
  const size_t n = words.bytes.size();
  size_t at = 0;
  while (at < n) {
    const char* hit = findBytes(base + at, n - at, needle.data(), needle.size());
    if (!hit) break;
    const auto offset = std::uint32_t(hit - base);
    const size_t k = size_t(std::upper_bound(words.starts.begin(), words.starts.end(), offset) - words.starts.begin()) - 1;
    ids.push_back(words.ids[k]);
    if (ids.size() > kMaxTokensPerWord) return false;
    at = k + 1 < words.starts.size() ? words.starts[k + 1] : n;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- list upkeep

namespace {

// The words of a row as NoteSearch.words keeps them: ascending ids, each as the difference to
// the one before (the first as it is), in LEB128 (7 bits a byte, low first, high bit = more).
QByteArray encodeWordIds(const std::vector<qint64>& ids) {
  QByteArray out;
  out.reserve(qsizetype(ids.size() * 2));
  qint64 previous = 0;
  for (qint64 id : ids) {
    auto delta = std::uint64_t(id - previous);
    previous = id;
    do {
      const auto byte = static_cast<unsigned char>(delta & 0x7f);
      delta >>= 7;
      out.append(char(delta ? byte | 0x80 : byte));
    } while (delta);
  }
  return out;
}

// False for bytes that are no such list.
bool decodeWordIds(const unsigned char* p, int size, std::vector<qint64>& ids) {
  ids.clear();
  qint64 previous = 0;
  int i = 0;
  while (i < size) {
    std::uint64_t delta = 0;
    int shift = 0;
    for (;;) {
      if (i >= size || shift > 56) return false;
      const unsigned char byte = p[i++];
      delta |= std::uint64_t(byte & 0x7f) << shift;
      shift += 7;
      if (!(byte & 0x80)) break;
    }
    previous += qint64(delta);
    if (!ids.empty() && previous <= ids.back()) return false;
    ids.push_back(previous);
  }
  return true;
}

// The signature of a text built from its runs (each distinct run once is enough: a gram never
// spans white space, so the text's grams are those of its runs). Same bits as
// signatureOfFolded.
class SignatureBuilder {
 public:
  void start() {
    map_.assign(kWords, 0);
    distinct_ = 0;
  }
  // The bits, in a map of the largest size, of every gram of a run (repeats too). A batch
  // works them out once for each distinct word and adds them for every text that has it.
  static void appendRunBits(std::string_view run, std::vector<std::uint16_t>& bits) {
    static_assert(kMaximumSignatureBits - 1 <= std::numeric_limits<std::uint16_t>::max());
    const auto* p = reinterpret_cast<const unsigned char*>(run.data());
    std::uint64_t window = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      window = (window << 8) | p[i];
      const size_t length = i + 1;
      for (size_t gram = kMinimumGram; gram <= kMaximumGram && gram <= length; ++gram) {
        const std::uint64_t bytes = window & ((std::uint64_t(1) << (8 * gram)) - 1);
        bits.push_back(std::uint16_t(fmix64(bytes | (std::uint64_t(gram) << 56)) & std::uint32_t(kMaximumSignatureBits - 1)));
      }
    }
  }
  void addBits(const std::uint16_t* bits, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      std::uint64_t& word = map_[bits[i] / 64];
      const std::uint64_t mask = std::uint64_t(1) << (bits[i] % 64);
      distinct_ += (word & mask) == 0 ? 1 : 0;
      word |= mask;
    }
  }
  void addRun(std::string_view run) {
    scratch_.clear();
    appendRunBits(run, scratch_);
    addBits(scratch_.data(), scratch_.size());
  }
  QByteArray finish() {
    int bits = kMinimumSignatureBits;
    while (bits < kMaximumSignatureBits && size_t(bits) * 2 < distinct_) bits *= 2;
    const int words = bits / 64;
    for (int w = words; w < kWords; ++w) {
      if (map_[size_t(w)]) map_[size_t(w & (words - 1))] |= map_[size_t(w)];
    }
    QByteArray out(bits / 8, Qt::Uninitialized);
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    for (int w = 0; w < words; ++w) {
      for (int b = 0; b < 8; ++b) data[w * 8 + b] = static_cast<unsigned char>(map_[size_t(w)] >> (8 * b));
    }
    return out;
  }

 private:
  static constexpr int kWords = kMaximumSignatureBits / 64;
  std::vector<std::uint64_t> map_;
  std::vector<std::uint16_t> scratch_;
  size_t distinct_ = 0;
};

// The two tables of the lists: a block's lists are in NoteTokenRecent from its first block
// on (by block: a batch of new notes writes a few pages beside each other), before it in
// NoteTokenPosting (by word: a search reads a word's lists in one pass). A file whose lists
// came before the recent ones (no NoteTokenRecentStart, not opened by this version yet) has
// them all by word.
class ListTables {
 public:
  explicit ListTables(db::Connection& connection) : c_(connection) {}

  // Reads where the recent lists begin and which blocks they hold; false on a read error.
  bool open() {
    recent_ = false;
    start_ = 0;
    last_ = -1;
    if (!tableExists(c_, kRecentStartTable)) return true;
    auto start = c_.prepare("SELECT block FROM NoteTokenRecentStart WHERE id = 0");
    if (!start.valid()) return false;
    const auto step = start.step();
    if (step == db::Statement::Step::error) return false;
    if (step == db::Statement::Step::done) return true;
    start_ = start.int64(0);
    start = db::Statement();
    recent_ = true;
    return readLast();
  }

  bool isRecent(qint64 block) const { return recent_ && block >= start_; }
  // The recent blocks that have lists (first to last; none when empty).
  qint64 firstRecent() const { return start_; }
  qint64 lastRecent() const { return last_; }

  // Every list of a recent block, in the order of their words (one pass over the block's
  // rows, where reading them one by one would look each up from the top).
  bool readRecentBlock(qint64 block, std::vector<std::pair<qint64, QByteArray>>& lists) {
    lists.clear();
    if (!isRecent(block)) return false;
    db::Statement& read = statement(readRecentBlock_, "SELECT token, postings FROM NoteTokenRecent WHERE block = ? ORDER BY token");
    if (!read.valid()) return false;
    read.reset();
    if (!read.bind(1, block)) return false;
    for (;;) {
      const auto step = read.step();
      if (step == db::Statement::Step::error) return false;
      if (step == db::Statement::Step::done) break;
      lists.emplace_back(read.int64(0), read.blob(1));
    }
    read.reset();
    return true;
  }

  // The lists of (token, block), empty when there are none; false on a read error.
  bool read(qint64 token, qint64 block, std::uint64_t* bits, bool* found) {
    db::Statement& read = statement(isRecent(block) ? readRecent_ : readSettled_,
                                    isRecent(block) ? "SELECT postings FROM NoteTokenRecent WHERE block = ? AND token = ?"
                                                    : "SELECT postings FROM NoteTokenPosting WHERE block = ? AND token = ?");
    if (!read.valid()) return false;
    read.reset();
    if (!read.bind(1, block) || !read.bind(2, token)) return false;
    const auto step = read.step();
    if (step == db::Statement::Step::error) return false;
    *found = step == db::Statement::Step::row;
    if (*found) {
      orPostings(static_cast<const unsigned char*>(sqlite3_column_blob(read.handle(), 0)),
                 sqlite3_column_bytes(read.handle(), 0), bits);
    }
    read.reset();
    return true;
  }

  // Writes the lists of (token, block); existed: read from the table in this transaction.
  // A row is written with UPDATE OR FAIL or INSERT OR IGNORE, never INSERT OR REPLACE: under
  // REPLACE SQLite keeps a statement journal for every row written, and SQLCipher encrypts
  // each page that goes into it (see Connection::write), which cost a bulk save more than
  // the rest of its lists' upkeep.
  bool write(qint64 token, qint64 block, const QByteArray& postings, bool existed) {
    const bool recent = isRecent(block);
    db::Statement& update =
        statement(recent ? updateRecent_ : updateSettled_,
                  recent ? "UPDATE OR FAIL NoteTokenRecent SET postings = ?3 WHERE block = ?1 AND token = ?2"
                         : "UPDATE OR FAIL NoteTokenPosting SET postings = ?3 WHERE block = ?1 AND token = ?2");
    db::Statement& insert =
        statement(recent ? insertRecent_ : insertSettled_,
                  recent ? "INSERT OR IGNORE INTO NoteTokenRecent (block, token, postings) VALUES (?1, ?2, ?3)"
                         : "INSERT OR IGNORE INTO NoteTokenPosting (block, token, postings) VALUES (?1, ?2, ?3)");
    if (!update.valid() || !insert.valid()) return false;
    auto run = [&](db::Statement& write) {
      write.reset();
      const bool ok = write.bind(1, block) && write.bind(2, token) && write.bind(3, postings) && write.run();
      write.reset();
      return ok;
    };
    // Mostly one statement: an update where the lists were read, an insert where there were
    // none; the other one only when the row turns out otherwise.
    bool written = false;
    if (existed) {
      if (!run(update)) return false;
      written = c_.changes() == 1;
    }
    if (!written) {
      if (!run(insert)) return false;
      written = c_.changes() == 1;
    }
    if (!written && !existed) {
      if (!run(update)) return false;
      written = c_.changes() == 1;
    }
    if (!written) return false;
    if (recent && block > last_) last_ = block;
    return true;
  }

  bool erase(qint64 token, qint64 block) {
    db::Statement& erase = statement(isRecent(block) ? eraseRecent_ : eraseSettled_,
                                     isRecent(block) ? "DELETE FROM NoteTokenRecent WHERE block = ? AND token = ?"
                                                     : "DELETE FROM NoteTokenPosting WHERE block = ? AND token = ?");
    if (!erase.valid()) return false;
    erase.reset();
    const bool ok = erase.bind(1, block) && erase.bind(2, token) && erase.run();
    erase.reset();
    return ok;
  }

  // Whether any block lists the token; false on a read error.
  bool listsAny(qint64 token, bool* any) {
    {
      auto settled = c_.prepare("SELECT 1 FROM NoteTokenPosting WHERE token = ? LIMIT 1");
      if (!settled.valid() || !settled.bind(1, token)) return false;
      const auto step = settled.step();
      if (step == db::Statement::Step::error) return false;
      *any = step == db::Statement::Step::row;
    }
    for (qint64 block = start_; !*any && recent_ && block <= last_; ++block) {
      std::uint64_t bits[kBlockWords] = {};
      if (!read(token, block, bits, any)) return false;
    }
    return true;
  }

  // Once the last block with recent lists is far enough after their start
  // (recentBlocksBeforeMove): moves the lists of every recent block before the last one to the
  // lists by word, in the order of those (a page of theirs is written once), and starts the
  // recent lists at the last block (the blocks before it get no new rows). Each move rewrites
  // nearly every page of the lists by word, which grow with the store: the recent lists grow
  // with them, so that the moves' cost per note stays the same up to some 130,000 notes, and
  // grows slowly beyond.
  bool settle() {
    if (!recent_) return true;
    if (!readLast()) return false;
    if (last_ - start_ < recentBlocksBeforeMove(start_)) return true;
    // INSERT OR IGNORE, for the reason given at write. The lists by word hold none of these
    // blocks; where a file has some all the same, the recent lists replace them.
    auto count = c_.prepare("SELECT count(*) FROM NoteTokenRecent WHERE block < ?");
    if (!count.valid() || !count.bind(1, last_) || count.step() != db::Statement::Step::row) return false;
    const qint64 moving = count.int64(0);
    count = db::Statement();
    auto move = c_.prepare(
        "INSERT OR IGNORE INTO NoteTokenPosting (token, block, postings) "
        "SELECT token, block, postings FROM NoteTokenRecent WHERE block < ? ORDER BY token, block");
    if (!move.valid() || !move.bind(1, last_) || !move.run()) return false;
    if (c_.changes() != moving) {
      auto replace = c_.prepare(
          "INSERT OR REPLACE INTO NoteTokenPosting (token, block, postings) "
          "SELECT token, block, postings FROM NoteTokenRecent WHERE block < ? ORDER BY token, block");
      if (!replace.valid() || !replace.bind(1, last_) || !replace.run()) return false;
    }
    auto drop = c_.prepare("DELETE FROM NoteTokenRecent WHERE block < ?");
    auto mark = c_.prepare("UPDATE OR FAIL NoteTokenRecentStart SET block = ? WHERE id = 0");
    if (!drop.valid() || !mark.valid()) return false;
    if (!drop.bind(1, last_) || !drop.run() || !mark.bind(1, last_) || !mark.run()) return false;
    start_ = last_;
    return true;
  }

 private:
  bool readLast() {
    auto last = c_.prepare("SELECT max(block) FROM NoteTokenRecent");
    if (!last.valid() || last.step() != db::Statement::Step::row) return false;
    last_ = sqlite3_column_type(last.handle(), 0) == SQLITE_NULL ? -1 : last.int64(0);
    return true;
  }

  db::Statement& statement(db::Statement& slot, const char* sql) {
    if (!slot.valid()) slot = c_.prepare(sql);
    return slot;
  }

  db::Connection& c_;
  bool recent_ = false;
  qint64 start_ = 0;
  qint64 last_ = -1;
  db::Statement readSettled_, readRecent_, readRecentBlock_, updateSettled_, updateRecent_, insertSettled_, insertRecent_,
      eraseSettled_, eraseRecent_;
};

// Deleted rows whose listed words wait for the next catch-up to leave the lists.
constexpr const char* kGoneSchema = "CREATE TABLE IF NOT EXISTS NoteTokenGone (note INTEGER PRIMARY KEY, words BLOB NOT NULL)";

// Keeps NoteSearch and the posting lists for a batch of rows inside one write transaction.
// Rows are handed over in ascending order; the lists are written a block of rows at a time
// (every list block a batch touches is read and written once per block of rows), so the
// memory held follows one block of rows, not the whole batch.
//
// The lists stay exact: a listed row's words are kept in NoteSearch.words, and a row listed
// again leaves the lists of the words it no longer has, a deleted row leaves all of its own.
// Only rows listed by writers that keep no words (their NoteSearch.words is NULL while the
// rows are listed) are marked stale (token -2): their lists may claim too much until the
// lists are built again.
class ListUpkeep {
 public:
  explicit ListUpkeep(db::Connection& connection) : c_(connection) {}

  // Whether the file has word lists that this upkeep keeps (lists and NoteSearch.words).
  bool listsKept() const { return kept_; }
  // -1 while the lists are built, the revision they cover otherwise (when listsKept).
  qint64 covered() const { return covered_; }
  // For the build of lists that started empty: rows being listed are in no list yet,
  // whatever their NoteSearch.words still says.
  void startFromEmptyLists() { emptyLists_ = true; }

  bool open() {
    if (!tableExists(c_, kPostingStateTable)) return true;
    // A file not upgraded yet (no NoteSearch.words): its lists are built again when it opens.
    if (!wordsColumnExists(c_)) return true;
    auto state = c_.prepare("SELECT revision, progress FROM NoteTokenState WHERE id = 0");
    if (!state.valid()) return false;
    const auto step = state.step();
    if (step == db::Statement::Step::error) return false;
    if (step == db::Statement::Step::done) return true;
    covered_ = state.int64(0);
    progress_ = state.int64(1);
    state = db::Statement();
    kept_ = true;
    return tables_.open() && (tableExists(c_, kGoneTable) || c_.exec(kGoneSchema));
  }

  // The row's entry in NoteSearch goes. Its listed words leave the lists with the next
  // catch-up (applyGone): until then the row is a candidate that no longer exists, and a
  // rowid taken again meanwhile is found by its revision (its text decides).
  bool removeEntry(qint64 row) {
    if (!kept_) {
      auto remove = c_.prepare("DELETE FROM NoteSearch WHERE note = ?");
      return remove.valid() && remove.bind(1, row) && remove.run();
    }
    auto read = c_.prepare("SELECT words FROM NoteSearch WHERE note = ?");
    if (!read.valid() || !read.bind(1, row)) return false;
    const auto step = read.step();
    if (step == db::Statement::Step::error) return false;
    if (step == db::Statement::Step::done) return true;
    // Unreadable or unknown words: the row stays where it is listed (a candidate whose text
    // rules it out, or a rowid taken again that is marked stale when listed). While the
    // lists are built, the words of rows the build has not reached yet mean nothing.
    const bool known = (covered_ >= 0 || row < progress_) && sqlite3_column_type(read.handle(), 0) != SQLITE_NULL &&
                       decodeWordIds(static_cast<const unsigned char*>(sqlite3_column_blob(read.handle(), 0)),
                                     sqlite3_column_bytes(read.handle(), 0), ids_);
    read = db::Statement();
    auto remove = c_.prepare("DELETE FROM NoteSearch WHERE note = ?");
    if (!remove.valid() || !remove.bind(1, row) || !remove.run()) return false;
    if (!known) return true;
    // A row deleted before, taken again and deleted again before the lists caught up: both
    // lists of words wait.
    auto earlier = c_.prepare("SELECT words FROM NoteTokenGone WHERE note = ?");
    if (!earlier.valid() || !earlier.bind(1, row)) return false;
    const auto found = earlier.step();
    if (found == db::Statement::Step::error) return false;
    std::vector<qint64> merged;
    if (found == db::Statement::Step::row &&
        decodeWordIds(static_cast<const unsigned char*>(sqlite3_column_blob(earlier.handle(), 0)),
                      sqlite3_column_bytes(earlier.handle(), 0), merged)) {
      std::vector<qint64> both;
      std::set_union(merged.begin(), merged.end(), ids_.begin(), ids_.end(), std::back_inserter(both));
      ids_.swap(both);
    }
    earlier = db::Statement();
    auto keep = c_.prepare("INSERT OR REPLACE INTO NoteTokenGone (note, words) VALUES (?, ?)");
    return keep.valid() && keep.bind(1, row) && keep.bind(2, encodeWordIds(ids_)) && keep.run();
  }

  // The words of deleted rows leave the lists (before any row is listed in this batch).
  // A rowid taken again and listed meanwhile by a writer that keeps no words is marked stale
  // by it: its lists stay as they are (they may hold words of both notes; its text decides).
  bool applyGone() {
    std::vector<std::pair<qint64, std::vector<qint64>>> entries;
    {
      auto gone = c_.prepare("SELECT note, words FROM NoteTokenGone ORDER BY note");
      if (!gone.valid()) return false;
      for (;;) {
        const auto step = gone.step();
        if (step == db::Statement::Step::error) return false;
        if (step == db::Statement::Step::done) break;
        std::vector<qint64> words;
        if (decodeWordIds(static_cast<const unsigned char*>(sqlite3_column_blob(gone.handle(), 1)),
                          sqlite3_column_bytes(gone.handle(), 1), words)) {
          entries.emplace_back(gone.int64(0), std::move(words));
        }
      }
    }
    std::vector<qint64> rows;
    for (const auto& entry : entries) rows.push_back(entry.first);
    std::vector<qint64> stale;
    if (!rowsIn(kStaleRows, rows, stale)) return false;
    for (const auto& [row, words] : entries) {
      if (std::binary_search(stale.begin(), stale.end(), row)) continue;
      for (qint64 id : words) remove(id, row);
      forgotten_.push_back(row);
      forgottenRows_.insert(row);
    }
    return c_.exec("DELETE FROM NoteTokenGone");
  }

  // Adds a row: with write, its NoteSearch entry gets the revision and its text's signature
  // (fresh: a new entry born now); with list, its words go to the lists.
  bool addRow(qint64 row, bool write, bool fresh, bool list, qint64 revision) {
    if (blockOf(row) != block_ && !work_.empty() && !flush()) return false;
    block_ = blockOf(row);
    auto readText = c_.prepare("SELECT searchable FROM Note WHERE rowid = ?");
    if (!readText.valid() || !readText.bind(1, row)) return false;
    const auto step = readText.step();
    if (step == db::Statement::Step::error) return false;
    if (step == db::Statement::Step::done) return true;  // gone again (a rowid change)
    const std::string_view text = db::unpackedUtf8(readText.handle(), 0, unpacked_);
    foldUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), folded_);
    readText = db::Statement();

    Work work;
    work.row = row;
    work.write = write;
    work.fresh = fresh;
    work.list = list;
    work.revision = revision;
    work.firstWord = words_.size();
    if (write) signature_.start();
    const std::uint32_t mark = ++serial_;
    forEachRun(folded_, [&](std::string_view run) {
      if (run.size() > kMaxTokenBytes) {
        work.longRun = true;
        if (write) signature_.addRun(run);
        return;
      }
      const auto found = dictionary_.find(run, mark);
      if (found.added) {
        SignatureBuilder::appendRunBits(run, gramBits_);
        gramEnds_.push_back(std::uint32_t(gramBits_.size()));
      }
      if (found.repeat) return;  // a repeat in this text
      words_.push_back(found.index);
      if (write) {
        const std::uint32_t begin = found.index == 0 ? 0 : gramEnds_[found.index - 1];
        signature_.addBits(gramBits_.data() + begin, gramEnds_[found.index] - begin);
      }
    });
    work.wordCount = words_.size() - work.firstWord;
    if (write) work.signature = signature_.finish();
    if (list && emptyLists_) {
      work.oldKnown = true;
    } else if (list) {
      // What the lists hold for the row now: known words, or unknown (NULL, or no entry).
      if (!(write && fresh)) {
        auto old = c_.prepare("SELECT words FROM NoteSearch WHERE note = ?");
        if (!old.valid() || !old.bind(1, row)) return false;
        const auto found = old.step();
        if (found == db::Statement::Step::error) return false;
        if (found == db::Statement::Step::row && sqlite3_column_type(old.handle(), 0) != SQLITE_NULL &&
            decodeWordIds(static_cast<const unsigned char*>(sqlite3_column_blob(old.handle(), 0)),
                          sqlite3_column_bytes(old.handle(), 0), ids_)) {
          work.oldKnown = true;
          work.oldFirst = oldWords_.size();
          oldWords_.insert(oldWords_.end(), ids_.begin(), ids_.end());
          work.oldCount = ids_.size();
        } else {
          // Not listed since its rowid was taken again: what the lists held for it leaves
          // them in this batch.
          work.oldKnown = forgottenRows_.count(row) > 0;
        }
      } else {
        // A new entry: a row whose earlier entry this batch removed with known words has
        // nothing listed now; otherwise the lists of rows listed before tell (-1).
        work.oldKnown = forgottenRows_.count(row) > 0;
      }
    }
    pendingPairs_ += work.wordCount;
    work_.push_back(std::move(work));
    if (pendingPairs_ > kMaxPendingPairs) return flush();
    return true;
  }

  // Writes what is pending; the lists of tokens that no row holds any more go.
  bool finish() {
    if (!flush()) return false;
    return (!kept_ || tables_.settle()) && dropEmptyTokens();
  }

 private:
  struct Work {
    qint64 row = 0;
    bool write = false;
    bool fresh = false;
    bool list = false;
    bool longRun = false;
    bool oldKnown = false;
    qint64 revision = 0;
    size_t firstWord = 0;
    size_t wordCount = 0;
    size_t oldFirst = 0;
    size_t oldCount = 0;
    QByteArray signature;
  };
  // One change of one token's lists: a row joins or leaves them. The batch keeps them in one
  // flat list, sorted before they are written, which gives them in the order of the lists'
  // keys (a list per token in a hash map cost a lookup and often an allocation per word of
  // every note).
  struct Edit {
    qint64 token;
    qint64 rowAndAdds;  // row << 1 | 1 when it joins
    qint64 row() const { return rowAndAdds >> 1; }
    bool adds() const { return rowAndAdds & 1; }
    bool operator<(const Edit& other) const {
      return token != other.token ? token < other.token : rowAndAdds < other.rowAndAdds;
    }
  };
  void add(qint64 token, qint64 row) { edits_.push_back({token, row << 1 | 1}); }
  void remove(qint64 token, qint64 row) { edits_.push_back({token, row << 1}); }
  // (word, row) pairs held before the lists are written early.
  static constexpr size_t kMaxPendingPairs = size_t(1) << 21;
  // How many of a recent block's lists a batch changes before it reads them all in one pass.
  static constexpr size_t kWholeBlockReadLists = 256;

  static qint64 blockOf(qint64 row) { return row >> kBlockShift; }

  bool flush() {
    std::sort(forgotten_.begin(), forgotten_.end());
    // The ids of the words met (only those of rows being listed are needed).
    std::vector<qint64> idOf(dictionary_.size(), kNoId);
    {
      std::vector<char> needed(dictionary_.size(), 0);
      for (const Work& work : work_) {
        if (!work.list) continue;
        for (size_t k = 0; k < work.wordCount; ++k) needed[words_[work.firstWord + k]] = 1;
      }
      auto find = c_.prepare("SELECT id FROM NoteToken WHERE token = ?");
      auto add = c_.prepare("INSERT INTO NoteToken (token) VALUES (?)");
      if (!find.valid() || !add.valid()) return false;
      for (size_t w = 0; w < dictionary_.size(); ++w) {
        if (!needed[w]) continue;
        const std::string& word = dictionary_.word(w);
        find.reset();
        if (!find.bind(1, QByteArray::fromRawData(word.data(), qsizetype(word.size())))) return false;
        const auto step = find.step();
        if (step == db::Statement::Step::error) return false;
        if (step == db::Statement::Step::row) {
          idOf[w] = find.int64(0);
          find.reset();
          continue;
        }
        find.reset();
        add.reset();
        if (!add.bind(1, QByteArray(word.data(), qsizetype(word.size()))) || !add.run()) return false;
        idOf[w] = c_.lastInsertRowId();
        freshTokens_.push_back(idOf[w]);
      }
    }
    auto insert = c_.prepare(kept_ ? "INSERT INTO NoteSearch (note, born, revision, signature, words) VALUES (?, ?, ?, ?, ?)"
                                   : "INSERT INTO NoteSearch (note, born, revision, signature) VALUES (?, ?, ?, ?)");
    auto update = c_.prepare("UPDATE OR FAIL NoteSearch SET revision = ?, signature = ? WHERE note = ?");
    auto updateListed = c_.prepare("UPDATE OR FAIL NoteSearch SET revision = ?, signature = ?, words = ? WHERE note = ?");
    auto relist = c_.prepare("UPDATE OR FAIL NoteSearch SET words = ? WHERE note = ?");
    if (!insert.valid() || !update.valid() || !updateListed.valid() || !relist.valid()) return false;
    std::vector<qint64> ids;
    std::vector<qint64> unknown;  // rows listed now whose earlier lists are not known
    // Room for every change below at once (a word's list joined or left, and the listed rows),
    // instead of the list growing step by step through copies of hundreds of thousands.
    size_t listedWords = 0;
    for (const Work& work : work_) listedWords += work.list ? work.wordCount + work.oldCount + 2 : 0;
    edits_.reserve(edits_.size() + listedWords);
    for (const Work& work : work_) {
      QByteArray encoded;
      if (work.list) {
        ids.clear();
        if (work.longRun) ids.push_back(kLongRuns);
        for (size_t k = 0; k < work.wordCount; ++k) ids.push_back(idOf[words_[work.firstWord + k]]);
        std::sort(ids.begin(), ids.end());
        encoded = encodeWordIds(ids);
        const qint64* oldBegin = oldWords_.data() + work.oldFirst;
        const qint64* oldEnd = oldBegin + (work.oldKnown ? work.oldCount : 0);
        // New words join, left words go; the lists of words kept stay as they are.
        size_t i = 0;
        const qint64* o = oldBegin;
        while (i < ids.size() || o != oldEnd) {
          if (o == oldEnd || (i < ids.size() && ids[i] < *o)) {
            add(ids[i++], work.row);
          } else if (i == ids.size() || *o < ids[i]) {
            remove(*o++, work.row);
          } else {
            ++i;
            ++o;
          }
        }
        add(kListedRows, work.row);
        if (!work.oldKnown) unknown.push_back(work.row);
      }
      if (work.write) {
        bool written = false;
        if (!work.fresh) {
          db::Statement& statement = work.list ? updateListed : update;
          statement.reset();
          int n = 1;
          if (!statement.bind(n++, work.revision) || !statement.bind(n++, work.signature) ||
              (work.list && !statement.bind(n++, encoded)) || !statement.bind(n++, work.row) || !statement.run()) {
            return false;
          }
          written = c_.changes() == 1;
        }
        if (!written) {
          insert.reset();
          if (!insert.bind(1, work.row) || !insert.bind(2, work.revision) || !insert.bind(3, work.revision) ||
              !insert.bind(4, work.signature) ||
              (kept_ && !insert.bind(5, work.list ? db::Value(encoded) : db::Value())) || !insert.run()) {
            return false;
          }
        }
      } else if (work.list) {
        relist.reset();
        if (!relist.bind(1, encoded) || !relist.bind(2, work.row) || !relist.run()) return false;
      }
    }
    // Rows listed before by a writer that kept no words may be listed under words they no
    // longer have: stale. Rows forgotten with known words leave the listed rows unless stale.
    if (!unknown.empty() || !forgotten_.empty()) {
      std::vector<qint64> listedBefore;
      if (!rowsIn(kListedRows, unknown, listedBefore)) return false;
      for (qint64 row : listedBefore) add(kStaleRows, row);
      std::vector<qint64> stale;
      if (!rowsIn(kStaleRows, forgotten_, stale)) return false;
      for (qint64 row : forgotten_) {
        if (!std::binary_search(stale.begin(), stale.end(), row)) {
          remove(kListedRows, row);
        }
      }
    }
    if (!applyEdits()) return false;
    work_.clear();
    words_.clear();
    oldWords_.clear();
    dictionary_.clear();
    gramBits_.clear();
    gramEnds_.clear();
    serial_ = 0;
    forgotten_.clear();
    pendingPairs_ = 0;
    return true;
  }

  // The rows (ascending) that the token's lists hold.
  bool rowsIn(qint64 token, const std::vector<qint64>& rows, std::vector<qint64>& held) {
    held.clear();
    std::vector<qint64> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t bits[kBlockWords];
    size_t i = 0;
    while (i < sorted.size()) {
      const qint64 block = blockOf(sorted[i]);
      std::memset(bits, 0, sizeof(bits));
      bool found = false;
      if (!tables_.read(token, block, bits, &found)) return false;
      for (; i < sorted.size() && blockOf(sorted[i]) == block; ++i) {
        const auto offset = unsigned(sorted[i] & (kBlockRows - 1));
        if (bits[offset / 64] & (std::uint64_t(1) << (offset % 64))) held.push_back(sorted[i]);
      }
    }
    return true;
  }

  // Puts the edits in the order of the lists' keys, token then row. A batch's tokens are few
  // next to its edits (a few hundred thousand for a request of five hundred notes), and they
  // are made row after row: a stable counting sort by token, 16 bits at a time, leaves each
  // token's edits in the order made, which is already by row unless the batch also took rows
  // out of the lists before; only such a token's edits are sorted again.
  void sortEdits() {
    constexpr qint64 kLowest = kStaleRows;
    constexpr qint64 kKeys = qint64(1) << 32;
    const auto outside = [](const Edit& edit) { return edit.token < kLowest || edit.token - kLowest >= kKeys; };
    if (edits_.size() < 4096 || std::any_of(edits_.begin(), edits_.end(), outside)) {
      std::sort(edits_.begin(), edits_.end());
      return;
    }
    std::uint32_t highest = 0;
    for (const Edit& edit : edits_) highest = std::max(highest, std::uint32_t(edit.token - kLowest));
    sortedEdits_.resize(edits_.size());
    std::vector<std::uint32_t> counts(size_t(1) << 16);
    for (int shift = 0; shift < 32 && (shift == 0 || (highest >> shift) != 0); shift += 16) {
      std::fill(counts.begin(), counts.end(), 0);
      for (const Edit& edit : edits_) ++counts[(std::uint32_t(edit.token - kLowest) >> shift) & 0xffff];
      std::uint32_t at = 0;
      for (std::uint32_t& count : counts) at += std::exchange(count, at);
      for (const Edit& edit : edits_) sortedEdits_[counts[(std::uint32_t(edit.token - kLowest) >> shift) & 0xffff]++] = edit;
      edits_.swap(sortedEdits_);
    }
    for (auto run = edits_.begin(); run != edits_.end();) {
      const auto end = std::find_if(run, edits_.end(), [&](const Edit& edit) { return edit.token != run->token; });
      const auto byRow = [](const Edit& a, const Edit& b) { return a.rowAndAdds < b.rowAndAdds; };
      if (!std::is_sorted(run, end, byRow)) std::sort(run, end, byRow);
      run = end;
    }
  }

  // Every token's lists changed in key order (the pages of the lists are visited once each).
  bool applyEdits() {
    sortEdits();
    std::sort(freshTokens_.begin(), freshTokens_.end());
    // A recent block whose lists change for many words (the block that new notes fill) is
    // read whole, in one pass, before any of them is written.
    std::map<qint64, std::vector<std::pair<qint64, QByteArray>>> blockLists;
    {
      std::map<qint64, size_t> changedLists;
      for (size_t k = 0; k < edits_.size(); ++k) {
        const qint64 block = blockOf(edits_[k].row());
        if (k == 0 || edits_[k].token != edits_[k - 1].token || blockOf(edits_[k - 1].row()) != block) {
          ++changedLists[block];
        }
      }
      for (const auto& [block, lists] : changedLists) {
        if (lists < kWholeBlockReadLists || !tables_.isRecent(block)) continue;
        if (!tables_.readRecentBlock(block, blockLists[block])) return false;
      }
    }
    std::uint64_t bits[kBlockWords];
    size_t i = 0;
    while (i < edits_.size()) {
      const qint64 token = edits_[i].token;
      const qint64 block = blockOf(edits_[i].row());
      size_t end = i;
      while (end < edits_.size() && edits_[end].token == token && blockOf(edits_[end].row()) == block) ++end;
      std::memset(bits, 0, sizeof(bits));
      bool existed = false;
      const bool fresh = std::binary_search(freshTokens_.begin(), freshTokens_.end(), token);
      if (const auto whole = blockLists.find(block); whole != blockLists.end()) {
        const auto& lists = whole->second;
        const auto at = std::lower_bound(lists.begin(), lists.end(), token,
                                         [](const auto& list, qint64 t) { return list.first < t; });
        existed = at != lists.end() && at->first == token;
        if (existed) {
          orPostings(reinterpret_cast<const unsigned char*>(at->second.constData()), int(at->second.size()), bits);
        }
      } else if (!fresh && !tables_.read(token, block, bits, &existed)) {
        return false;
      }
      // Removals first: a row both left and listed again by the batch stays listed.
      for (size_t k = i; k < end; ++k) {
        if (edits_[k].adds()) continue;
        const auto offset = unsigned(edits_[k].row() & (kBlockRows - 1));
        bits[offset / 64] &= ~(std::uint64_t(1) << (offset % 64));
      }
      for (size_t k = i; k < end; ++k) {
        if (!edits_[k].adds()) continue;
        const auto offset = unsigned(edits_[k].row() & (kBlockRows - 1));
        bits[offset / 64] |= std::uint64_t(1) << (offset % 64);
      }
      i = end;
      const bool empty = std::all_of(std::begin(bits), std::end(bits), [](std::uint64_t v) { return v == 0; });
      if (empty) {
        if (!existed) continue;
        if (!tables_.erase(token, block)) return false;
        if (token > 0) emptied_.push_back(token);
        continue;
      }
      if (!tables_.write(token, block, encodePostings(bits), existed)) return false;
    }
    edits_.clear();
    freshTokens_.clear();
    return true;
  }

  // Words that no row lists any more leave the word table, except the one with the highest
  // id: ids must never be given again (readers load the words above the last id they know).
  bool dropEmptyTokens() {
    if (emptied_.empty()) return true;
    std::sort(emptied_.begin(), emptied_.end());
    emptied_.erase(std::unique(emptied_.begin(), emptied_.end()), emptied_.end());
    qint64 last = 0;
    {
      auto max = c_.prepare("SELECT max(id) FROM NoteToken");
      if (!max.valid() || max.step() != db::Statement::Step::row) return false;
      last = max.int64(0);
    }
    auto drop = c_.prepare("DELETE FROM NoteToken WHERE id = ?");
    if (!drop.valid()) return false;
    for (qint64 token : emptied_) {
      if (token >= last) continue;
      bool listed = false;
      if (!tables_.listsAny(token, &listed)) return false;
      if (listed) continue;
      drop.reset();
      if (!drop.bind(1, token) || !drop.run()) return false;
    }
    emptied_.clear();
    return true;
  }

  static constexpr qint64 kNoId = std::numeric_limits<qint64>::min();

  db::Connection& c_;
  ListTables tables_{c_};
  bool kept_ = false;
  bool emptyLists_ = false;
  qint64 covered_ = -1;
  qint64 progress_ = 0;
  qint64 block_ = -1;
  std::uint32_t serial_ = 0;  // the number of the last text read into the dictionary
  std::string folded_;
  std::string unpacked_;  // the row's text, when it is packed
  SignatureBuilder signature_;
  std::vector<qint64> ids_;
  std::vector<Work> work_;
  std::vector<std::uint32_t> words_;  // dictionary index of each row's words, by Work
  std::vector<qint64> oldWords_;      // known listed words of the rows, by Work
  WordTable dictionary_;
  // The signature bits of every word of the dictionary: those of word i end at gramEnds_[i]
  // and begin where those of word i - 1 end.
  std::vector<std::uint16_t> gramBits_;
  std::vector<std::uint32_t> gramEnds_;
  std::vector<Edit> edits_;
  std::vector<Edit> sortedEdits_;  // room for sortEdits
  std::vector<qint64> freshTokens_;  // tokens made by this batch: no lists to read
  std::vector<qint64> forgotten_;  // rows whose known lists were removed, not yet out of -1
  std::unordered_set<qint64> forgottenRows_;  // every row whose known lists this batch removed
  std::vector<qint64> emptied_;                // tokens that lost a block
  size_t pendingPairs_ = 0;
};

// How many rows written since the posting lists last caught up may wait for the next catch-up.
constexpr size_t kUnlistedRows = 128;

// Appends the first column of every row the statement gives; false on a read error.
bool appendFirstColumn(db::Statement& statement, std::vector<qint64>& rows) {
  for (;;) {
    const auto next = statement.step();
    if (next == db::Statement::Step::done) return true;
    if (next == db::Statement::Step::error) return false;
    rows.push_back(statement.int64(0));
  }
}

}  // namespace

bool keepIndex(db::Connection& connection, const std::vector<db::RowChange>& changes, qint64* revisionOut) {
  struct RowState {
    bool fresh = false;     // inserted, or deleted and inserted again, in this transaction
    bool removed = false;   // deleted by the last change
    bool textKept = true;   // every change an update that kept the row's text
  };
  std::vector<qint64> order;
  std::unordered_map<qint64, RowState> rows;
  for (const db::RowChange& change : changes) {
    if (change.table != QLatin1String("Note")) continue;
    auto [it, added] = rows.try_emplace(change.rowId);
    if (added) order.push_back(change.rowId);
    RowState& state = it->second;
    switch (change.operation) {
      case db::RowChange::Operation::insert:
        state.fresh = true;
        state.removed = false;
        state.textKept = false;
        break;
      case db::RowChange::Operation::update:
        state.removed = false;
        if (!change.searchTextKept) state.textKept = false;
        break;
      case db::RowChange::Operation::remove:
        state.removed = true;
        state.textKept = false;
        break;
    }
  }
  if (order.empty()) return true;
  if (!tableExists(connection, kClockTable)) return true;
  if (!connection.exec("UPDATE NoteSearchClock SET value = value + 1 WHERE id = 0")) return false;
  const auto revision = currentRevision(connection);
  if (!revision) return false;
  if (revisionOut) *revisionOut = *revision;
  ListUpkeep upkeep(connection);
  if (!upkeep.open()) return false;
  std::vector<qint64> written;
  // Rows whose text stayed: their entry keeps its signature and words and gets the revision.
  std::vector<qint64> kept;
  size_t keptListed = 0;  // of them, those the lists covered (they leave the coverage)
  {
    auto entry = connection.prepare("SELECT revision FROM NoteSearch WHERE note = ?");
    if (!entry.valid()) return false;
    for (qint64 row : order) {
      const RowState& state = rows[row];
      if (state.textKept) {
        entry.reset();
        if (!entry.bind(1, row)) return false;
        const auto step = entry.step();
        if (step == db::Statement::Step::error) return false;
        if (step == db::Statement::Step::row) {
          if (upkeep.listsKept() && upkeep.covered() >= 0 && entry.int64(0) <= upkeep.covered()) ++keptListed;
          kept.push_back(row);
          continue;
        }
        // No entry (a writer that keeps no index, or a damaged one): made from the text.
      }
      if ((state.removed || state.fresh) && !upkeep.removeEntry(row)) return false;
      if (!state.removed) written.push_back(row);
    }
  }
  // Rows written since the lists last caught up are found by their revision (a search reads
  // their text anyway): single saves do not rewrite the lists each; they catch up in batches.
  std::vector<qint64> unlisted;
  bool catchUp = false;
  if (upkeep.listsKept() && upkeep.covered() >= 0) {
    auto later = connection.prepare("SELECT note FROM NoteSearch WHERE revision > ? LIMIT ?");
    if (!later.valid() || !later.bind(1, upkeep.covered()) || !later.bind(2, qint64(kUnlistedRows + 1)) ||
        !appendFirstColumn(later, unlisted)) {
      return false;
    }
    later = db::Statement();
    qint64 gone = 0;
    {
      auto count = connection.prepare("SELECT count(*) FROM (SELECT 1 FROM NoteTokenGone LIMIT ?)");
      if (!count.valid() || !count.bind(1, qint64(kUnlistedRows + 1)) || count.step() != db::Statement::Step::row) {
        return false;
      }
      gone = count.int64(0);
    }
    catchUp = unlisted.size() + size_t(gone) + written.size() + keptListed > kUnlistedRows;
    if (catchUp && unlisted.size() > kUnlistedRows) {
      unlisted.clear();
      later = connection.prepare("SELECT note FROM NoteSearch WHERE revision > ?");
      if (!later.valid() || !later.bind(1, upkeep.covered()) || !appendFirstColumn(later, unlisted)) return false;
    }
  }
  // After the rows listed since the coverage were read: a kept row the lists covered stays
  // covered only when this commit catches up (else it is found by its revision, as written ones).
  if (!kept.empty()) {
    auto bump = connection.prepare("UPDATE OR FAIL NoteSearch SET revision = ? WHERE note = ?");
    if (!bump.valid()) return false;
    for (qint64 row : kept) {
      bump.reset();
      if (!bump.bind(1, *revision) || !bump.bind(2, row) || !bump.run()) return false;
    }
  }
  std::sort(written.begin(), written.end());
  if (catchUp) {
    if (!upkeep.applyGone()) return false;
    std::sort(unlisted.begin(), unlisted.end());
  } else {
    unlisted.clear();
  }
  // Both in rowid order, merged.
  size_t w = 0;
  size_t u = 0;
  while (w < written.size() || u < unlisted.size()) {
    if (u == unlisted.size() || (w < written.size() && written[w] <= unlisted[u])) {
      const qint64 row = written[w++];
      if (u < unlisted.size() && unlisted[u] == row) ++u;
      if (!upkeep.addRow(row, true, rows[row].fresh, catchUp, *revision)) return false;
    } else {
      if (!upkeep.addRow(unlisted[u++], false, false, true, *revision)) return false;
    }
  }
  if (!upkeep.finish()) return false;
  if (!catchUp) return true;
  auto mark = connection.prepare("UPDATE NoteTokenState SET revision = ? WHERE id = 0");
  return mark.valid() && mark.bind(1, *revision) && mark.run();
}

bool addPostings(db::Connection& connection, const std::vector<qint64>& unsortedRows) {
  std::vector<qint64> rows = unsortedRows;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  ListUpkeep upkeep(connection);
  if (!upkeep.open()) return false;
  if (!upkeep.listsKept()) return true;
  upkeep.startFromEmptyLists();
  for (qint64 row : rows) {
    if (!upkeep.addRow(row, false, false, true, 0)) return false;
  }
  return upkeep.finish();
}

std::optional<qint64> postingCoverage(db::Connection& connection) {
  auto statement = connection.prepare("SELECT revision FROM NoteTokenState WHERE id = 0");
  if (!statement.valid() || statement.step() != db::Statement::Step::row) return std::nullopt;
  return statement.int64(0);
}

bool buildPostings(db::Connection& connection, const std::function<bool()>& cancelled) {
  // The trigram lists of the previous version go first, a block at a time, so that no single
  // write holds the store for long.
  // Lists retired when the index was made again, likewise.
  for (const char* retired : {kRetiredPostingTable, kRetiredTokenTable}) {
    while (tableExists(connection, retired)) {
      if (cancelled && cancelled()) return false;
      const bool ok = connection.write([&] {
        const std::string table(retired);
        const std::string key = table == kRetiredTokenTable ? "id" : "token";
        if (!connection.exec("DELETE FROM " + table + " WHERE " + key + " IN (SELECT " + key + " FROM " + table +
                             " ORDER BY " + key + " LIMIT 2000)")) {
          return false;
        }
        return connection.changes() > 0 || connection.exec("DROP TABLE " + table);
      });
      if (!ok) return false;
    }
  }
  while (tableExists(connection, kOldGramTable)) {
    if (cancelled && cancelled()) return false;
    bool gone = false;
    const bool ok = connection.write([&] {
      auto next = connection.prepare("SELECT block FROM NoteGram ORDER BY block LIMIT 1");
      if (!next.valid()) return false;
      const auto step = next.step();
      if (step == db::Statement::Step::error) return false;
      if (step == db::Statement::Step::done) {
        next = db::Statement();
        gone = true;
        return connection.exec("DROP TABLE NoteGram") && connection.exec("DROP TABLE IF EXISTS NoteGramState");
      }
      const qint64 block = next.int64(0);
      next = db::Statement();
      auto remove = connection.prepare("DELETE FROM NoteGram WHERE block = ?");
      return remove.valid() && remove.bind(1, block) && remove.run();
    });
    if (!ok) return false;
    if (gone) break;
  }
  for (;;) {
    if (cancelled && cancelled()) return false;
    bool done = false;
    const bool ok = connection.write([&] {
      auto state = connection.prepare("SELECT revision, start, progress FROM NoteTokenState WHERE id = 0");
      if (!state.valid()) return false;
      const auto step = state.step();
      if (step == db::Statement::Step::error) return false;
      if (step == db::Statement::Step::done || state.int64(0) >= 0) {
        done = true;
        return true;
      }
      // Every row changed after the build began is either listed by the writer that changed
      // it or found by its revision.
      std::optional<qint64> start;
      if (sqlite3_column_type(state.handle(), 1) != SQLITE_NULL) start = state.int64(1);
      const qint64 progress = state.int64(2);
      state = db::Statement();
      if (!start) {
        start = currentRevision(connection);
        if (!start) return false;
      }
      std::vector<qint64> rows;
      auto statement = connection.prepare("SELECT rowid FROM Note WHERE rowid >= ? ORDER BY rowid LIMIT 500");
      if (!statement.valid() || !statement.bind(1, progress)) return false;
      if (!appendFirstColumn(statement, rows)) return false;
      statement = db::Statement();
      if (rows.empty()) {
        done = true;
        auto mark = connection.prepare("UPDATE NoteTokenState SET revision = ?, start = NULL, progress = 0 WHERE id = 0");
        return mark.valid() && mark.bind(1, *start) && mark.run();
      }
      if (!addPostings(connection, rows)) return false;
      auto mark = connection.prepare("UPDATE NoteTokenState SET start = ?, progress = ? WHERE id = 0");
      return mark.valid() && mark.bind(1, *start) && mark.bind(2, rows.back() + 1) && mark.run();
    });
    if (!ok) return false;
    if (done) return true;
  }
}

// The posting lists' state: the revision they cover (-1: not built yet) and the generation of
// their words. Null when it cannot be read.
namespace {
struct PostingState {
  qint64 covered = -1;
  qint64 generation = 0;
};
std::optional<PostingState> readPostingState(db::Connection& connection) {
  auto state = connection.prepare("SELECT revision, generation FROM NoteTokenState WHERE id = 0");
  if (!state.valid() || state.step() != db::Statement::Step::row) return std::nullopt;
  return PostingState{state.int64(0), state.int64(1)};
}
}  // namespace

bool prepareCandidateLookup(db::Connection& connection) {
  if (connection.transactionDepth() != 0) return false;
  const std::optional<PostingState> state = readPostingState(connection);
  if (!state || state->covered < 0) return false;
  const qint64 generation = state->generation;
  // Interrupted (a search came), the words read so far stay: each is read whole, and the next
  // load goes on after the last.
  return loadKeptWords(connection, generation);
}

bool warmPostingLists(db::Connection& connection) {
  if (connection.transactionDepth() != 0) return false;
  // Each page read from the file is decrypted and checked: read once, the first search finds
  // its words' lists in memory as the later ones do. A long store's lists beyond these are
  // left to the searches, which keep the pages they read.
  constexpr qint64 kWarmedPostings = 200000;
  auto lists = connection.prepare("SELECT count(*) FROM (SELECT length(postings) FROM NoteTokenPosting LIMIT ?)");
  if (!lists.valid() || !lists.bind(1, kWarmedPostings) || lists.step() != db::Statement::Step::row) return false;
  lists = db::Statement();
  if (!tableExists(connection, kRecentPostingTable)) return true;
  auto recent = connection.prepare("SELECT count(*) FROM (SELECT length(postings) FROM NoteTokenRecent)");
  return recent.valid() && recent.step() == db::Statement::Step::row;
}

std::optional<QString> commonestListedWordOfRow(db::Connection& connection, qint64 row) {
  auto entry = connection.prepare("SELECT words FROM NoteSearch WHERE note = ?");
  if (!entry.valid() || !entry.bind(1, row) || entry.step() != db::Statement::Step::row) return std::nullopt;
  std::vector<qint64> ids;
  if (!decodeWordIds(static_cast<const unsigned char*>(sqlite3_column_blob(entry.handle(), 0)),
                     sqlite3_column_bytes(entry.handle(), 0), ids) ||
      ids.empty() || ids.front() <= 0) {  // 0: a run too long to list
    return std::nullopt;
  }
  // The size of a word's lists, block by block (a few index entries a word), and of its
  // recent lists.
  auto sized = connection.prepare("SELECT coalesce(sum(length(postings)), 0) FROM NoteTokenPosting WHERE token = ?");
  if (!sized.valid()) return std::nullopt;
  ListTables tables(connection);
  if (!tables.open()) return std::nullopt;
  db::Statement recentSize;
  if (tables.lastRecent() >= tables.firstRecent()) {
    recentSize = connection.prepare("SELECT length(postings) FROM NoteTokenRecent WHERE block = ? AND token = ?");
    if (!recentSize.valid()) return std::nullopt;
  }
  constexpr size_t kWordsWeighed = 64;  // a long note's first ones
  if (ids.size() > kWordsWeighed) ids.resize(kWordsWeighed);
  std::vector<std::pair<qint64, qint64>> sizes;  // list size, word
  for (qint64 id : ids) {
    sized.reset();
    if (!sized.bind(1, id) || sized.step() != db::Statement::Step::row) return std::nullopt;
    qint64 listBytes = sized.int64(0);
    for (qint64 block = tables.firstRecent(); block <= tables.lastRecent(); ++block) {
      recentSize.reset();
      if (!recentSize.bind(1, block) || !recentSize.bind(2, id)) return std::nullopt;
      const auto step = recentSize.step();
      if (step == db::Statement::Step::error) return std::nullopt;
      if (step == db::Statement::Step::row) listBytes += recentSize.int64(0);
    }
    sizes.emplace_back(listBytes, id);
  }
  sized.reset();
  const qint64 word = std::max_element(sizes.begin(), sizes.end())->second;
  auto token = connection.prepare("SELECT token FROM NoteToken WHERE id = ?");
  if (!token.valid() || !token.bind(1, word) || token.step() != db::Statement::Step::row) return std::nullopt;
  const auto* data = static_cast<const char*>(sqlite3_column_blob(token.handle(), 0));
  const int size = sqlite3_column_bytes(token.handle(), 0);
  if (!data || size <= 0) return std::nullopt;
  return QString::fromUtf8(data, size);
}

PostingLookup candidateRows(db::Connection& connection, const QStringList& words, std::vector<qint64>& rows,
                            std::vector<qint64>* unconfirmed) {
  rows.clear();
  if (unconfirmed) unconfirmed->clear();
  const std::optional<PostingState> state = readPostingState(connection);
  if (!state || state->covered < 0) return PostingLookup::unusable;
  const qint64 covered = state->covered;
  const qint64 generation = state->generation;
  // The words read inside a write transaction of this connection may still be rolled back
  // (and their ids given to other words): only words read outside one are kept for later.
  WordList uncommitted;
  const bool keeps = connection.transactionDepth() == 0;
  WordList& list = keeps ? keptWords() : uncommitted;
  if (!(keeps ? loadKeptWords(connection, generation) : loadWords(connection, generation, list))) {
    list = WordList();
    return PostingLookup::error;
  }
  // The listed words holding each search word; the narrowest first.
  std::vector<std::vector<qint64>> selective;
  bool allSelective = true;  // otherwise the text decides every candidate
  {
    std::string folded;
    std::vector<qint64> ids;
    for (const QString& word : words) {
      const QByteArray utf8 = word.toUtf8();
      foldUtf8(reinterpret_cast<const unsigned char*>(utf8.constData()), size_t(utf8.size()), folded);
      if (folded.empty()) continue;
      if (wordsHolding(list, folded, ids)) {
        selective.push_back(ids);
      } else {
        allSelective = false;
      }
    }
  }
  if (selective.empty()) return PostingLookup::unusable;
  std::sort(selective.begin(), selective.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });

  qint64 lastRow = 0;
  {
    auto statement = connection.prepare("SELECT max(rowid) FROM Note");
    if (!statement.valid() || statement.step() != db::Statement::Step::row) return PostingLookup::error;
    lastRow = statement.int64(0);
  }
  const size_t blocks = size_t(lastRow >> kBlockShift) + 1;
  auto read = connection.prepare("SELECT block, postings FROM NoteTokenPosting WHERE token = ?");
  if (!read.valid()) return PostingLookup::error;
  ListTables tables(connection);
  if (!tables.open()) return PostingLookup::error;
  // The rows listing any of ids, ORed into bits (blocks * kBlockWords words): the lists by
  // word in one pass, then those of the few recent blocks.
  auto unite = [&](qint64 id, std::vector<std::uint64_t>& bits) {
    read.reset();
    if (!read.bind(1, id)) return false;
    for (;;) {
      const auto step = read.step();
      if (step == db::Statement::Step::done) break;
      if (step == db::Statement::Step::error) return false;
      const qint64 block = read.int64(0);
      if (block < 0 || size_t(block) >= blocks) continue;
      orPostings(static_cast<const unsigned char*>(sqlite3_column_blob(read.handle(), 1)),
                 sqlite3_column_bytes(read.handle(), 1), bits.data() + size_t(block) * kBlockWords);
    }
    read.reset();
    for (qint64 block = tables.firstRecent(); block <= tables.lastRecent(); ++block) {
      if (block < 0 || size_t(block) >= blocks) continue;
      bool found = false;
      if (!tables.read(id, block, bits.data() + size_t(block) * kBlockWords, &found)) return false;
    }
    return true;
  };
  std::vector<std::uint64_t> longRuns(blocks * kBlockWords, 0);
  if (!unite(kLongRuns, longRuns)) return PostingLookup::error;
  std::vector<std::uint64_t> result;
  std::vector<std::uint64_t> bits;
  for (size_t w = 0; w < selective.size(); ++w) {
    bits = longRuns;
    for (qint64 id : selective[w]) {
      if (!unite(id, bits)) return PostingLookup::error;
    }
    if (w == 0) {
      result.swap(bits);
    } else {
      for (size_t i = 0; i < result.size(); ++i) result[i] &= bits[i];
    }
    if (std::all_of(result.begin(), result.end(), [](std::uint64_t v) { return v == 0; })) break;
  }
  // The rows whose lists may differ from their text: those with a run too long to list,
  // those marked stale, and those written since the lists last caught up (by
  // connections that do not keep them; these are candidates whatever their lists say).
  std::vector<std::uint64_t>& uncertain = longRuns;
  if (unconfirmed && !unite(kStaleRows, uncertain)) return PostingLookup::error;
  auto later = connection.prepare("SELECT note FROM NoteSearch WHERE revision > ?");
  if (!later.valid() || !later.bind(1, covered)) return PostingLookup::error;
  for (;;) {
    const auto step = later.step();
    if (step == db::Statement::Step::done) break;
    if (step == db::Statement::Step::error) return PostingLookup::error;
    const qint64 row = later.int64(0);
    if (row < 0) continue;
    const size_t word = size_t(row) / 64;
    if (word >= result.size()) {
      result.resize(word + 1, 0);
      uncertain.resize(word + 1, 0);
    }
    result[word] |= std::uint64_t(1) << (row % 64);
    uncertain[word] |= std::uint64_t(1) << (row % 64);
  }
  for (size_t i = 0; i < result.size(); ++i) {
    std::uint64_t word = result[i];
    const std::uint64_t doubtful = i < uncertain.size() ? uncertain[i] : 0;
    while (word) {
      const int bit = __builtin_ctzll(word);
      const qint64 row = qint64(i * 64) + bit;
      rows.push_back(row);
      if (unconfirmed && (!allSelective || ((doubtful >> bit) & 1))) unconfirmed->push_back(row);
      word &= word - 1;
    }
  }
  return PostingLookup::candidates;
}

}  // namespace brimwald::search
