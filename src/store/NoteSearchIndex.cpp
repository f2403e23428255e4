#include "store/NoteSearchIndex.h"

#include <sqlcipher/sqlite3.h>

#include <QList>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
  for (int w = words; w < kWords; ++w) map[size_t(w % words)] |= map[size_t(w)];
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
      *o++ = char(b - 'A' < 26u ? b + 32 : b);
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
  thread_local std::string haystack;
  foldUtf8(sqlite3_value_text(argv[0]), size_t(sqlite3_value_bytes(argv[0])), haystack);
  bool found = true;
  for (const std::string* needle : needles) {
    found = memmem(haystack.data(), haystack.size(), needle->data(), needle->size()) != nullptr;
    if (!found) break;
  }
  if (haystack.capacity() > (1u << 22)) std::string().swap(haystack);
  sqlite3_result_int(ctx, found ? 1 : 0);
}

void signatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  thread_local std::string folded;
  folded.clear();
  if (argc == 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    foldUtf8(sqlite3_value_text(argv[0]), size_t(sqlite3_value_bytes(argv[0])), folded);
  }
  const QByteArray out = signatureOfFolded(folded);
  if (folded.capacity() > (1u << 22)) std::string().swap(folded);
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

const char* const kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS NoteSearch (note INTEGER PRIMARY KEY, born INTEGER NOT NULL, "
    "revision INTEGER NOT NULL, signature BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS NoteSearch_revision ON NoteSearch (revision)",
    // Note lists read only these (sort key, folder, favourite mark): a list of any length
    // never reads the large Note rows.
    "CREATE INDEX IF NOT EXISTS NoteList_dateEdited ON Note (dateEdited, folderIdentifier, favorite)",
    "CREATE INDEX IF NOT EXISTS NoteList_dateCreated ON Note (dateCreated, folderIdentifier, favorite)",
    "CREATE INDEX IF NOT EXISTS NoteList_summary ON Note (summary, folderIdentifier, favorite)",
    "CREATE TABLE IF NOT EXISTS NoteSearchClock (id INTEGER PRIMARY KEY CHECK (id = 0), value INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO NoteSearchClock (id, value) VALUES (0, 0)",
    "CREATE TABLE IF NOT EXISTS NoteToken (id INTEGER PRIMARY KEY, token BLOB NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS NoteTokenPosting (token INTEGER NOT NULL, block INTEGER NOT NULL, "
    "postings BLOB NOT NULL, PRIMARY KEY (token, block)) WITHOUT ROWID",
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

}  // namespace

bool isIndexTable(const char* table) {
  if (!table) return false;
  for (const char* name : {kSearchTable, kClockTable, kTokenTable, kPostingTable, kPostingStateTable, kOldGramTable,
                           kOldGramStateTable}) {
    if (std::strcmp(table, name) == 0) return true;
  }
  return false;
}

bool registerFunctions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "bw_search_signature", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    signatureFunction, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "bw_signature_match", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    matchFunction, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "bw_folded_contains", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    foldedContainsFunction, nullptr, nullptr, nullptr) == SQLITE_OK;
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

namespace {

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

// The posting lists' part of keepIndex: the grams of the rows written, and of rows written
// since the lists last caught up (by connections that do not keep them); then the lists
// cover everything up to this revision. While they are being built they only take the rows.
bool keepPostings(db::Connection& connection, qint64 revision) {
  if (!tableExists(connection, kPostingStateTable)) return true;  // no word lists in this file
  auto state = connection.prepare("SELECT revision FROM NoteTokenState WHERE id = 0");
  if (!state.valid()) return false;
  const auto step = state.step();
  if (step == db::Statement::Step::error) return false;
  if (step == db::Statement::Step::done) return true;
  const qint64 covered = state.int64(0);
  state = db::Statement();
  // While the lists are built, rows written after the build began are found by revision.
  if (covered < 0) return true;
  // A few rows written since are found by revision too (a search reads their text anyway):
  // single saves do not rewrite hundreds of lists each; the lists catch up in batches.
  auto later = connection.prepare("SELECT note FROM NoteSearch WHERE revision > ? LIMIT ?");
  if (!later.valid() || !later.bind(1, covered) || !later.bind(2, qint64(kUnlistedRows + 1))) return false;
  std::vector<qint64> rows;
  if (!appendFirstColumn(later, rows)) return false;
  later = db::Statement();
  if (rows.size() <= kUnlistedRows) return true;
  rows.clear();
  later = connection.prepare("SELECT note FROM NoteSearch WHERE revision > ?");
  if (!later.valid() || !later.bind(1, covered)) return false;
  if (!appendFirstColumn(later, rows)) return false;
  later = db::Statement();
  std::sort(rows.begin(), rows.end());
  if (!addPostings(connection, rows)) return false;
  auto mark = connection.prepare("UPDATE NoteTokenState SET revision = ? WHERE id = 0");
  return mark.valid() && mark.bind(1, revision) && mark.run();
}

}  // namespace

bool keepIndex(db::Connection& connection, const std::vector<db::RowChange>& changes) {
  struct RowState {
    bool fresh = false;    // inserted, or deleted and inserted again, in this transaction
    bool removed = false;  // deleted by the last change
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
        break;
      case db::RowChange::Operation::update: state.removed = false; break;
      case db::RowChange::Operation::remove: state.removed = true; break;
    }
  }
  if (order.empty()) return true;
  {
    auto present = connection.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'NoteSearchClock'");
    if (!present.valid() || present.step() != db::Statement::Step::row) return false;
    if (present.int64(0) == 0) return true;
  }
  if (!connection.exec("UPDATE NoteSearchClock SET value = value + 1 WHERE id = 0")) return false;
  const auto revision = currentRevision(connection);
  if (!revision) return false;
  std::string folded;
  auto readText = connection.prepare("SELECT searchable FROM Note WHERE rowid = ?");
  auto remove = connection.prepare("DELETE FROM NoteSearch WHERE note = ?");
  auto insert = connection.prepare("INSERT INTO NoteSearch (note, born, revision, signature) VALUES (?, ?, ?, ?)");
  auto update = connection.prepare("UPDATE NoteSearch SET revision = ?, signature = ? WHERE note = ?");
  if (!readText.valid() || !remove.valid() || !insert.valid() || !update.valid()) return false;
  for (qint64 row : order) {
    const RowState& state = rows[row];
    if (state.removed || state.fresh) {
      remove.reset();
      if (!remove.bind(1, row) || !remove.run()) return false;
      if (state.removed) continue;
    }
    readText.reset();
    if (!readText.bind(1, row)) return false;
    const auto step = readText.step();
    if (step == db::Statement::Step::error) return false;
    if (step == db::Statement::Step::done) continue;  // gone again (a rowid change)
    const auto* text = reinterpret_cast<const unsigned char*>(sqlite3_column_text(readText.handle(), 0));
    foldUtf8(text, size_t(sqlite3_column_bytes(readText.handle(), 0)), folded);
    const QByteArray bits = signatureOfFolded(folded);
    readText.reset();
    if (!state.fresh) {
      update.reset();
      if (!update.bind(1, *revision) || !update.bind(2, bits) || !update.bind(3, row) || !update.run()) return false;
      if (connection.changes() == 1) continue;
    }
    insert.reset();
    if (!insert.bind(1, row) || !insert.bind(2, *revision) || !insert.bind(3, *revision) || !insert.bind(4, bits) ||
        !insert.run()) {
      return false;
    }
  }
  return keepPostings(connection, *revision);
}

bool schemaExists(db::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('NoteSearch', 'NoteSearchClock', "
      "'NoteToken', 'NoteTokenPosting', 'NoteTokenState')) "
      "OR (type = 'trigger' AND name IN ('NoteSearch_insert', 'NoteSearch_update', 'NoteSearch_delete')) "
      "OR (type = 'index' AND name IN ('NoteList_dateEdited', 'NoteList_dateCreated', 'NoteList_summary'))");
  return statement.valid() && statement.step() == db::Statement::Step::row && statement.int64(0) == 11;
}

bool ensureSchema(db::Connection& connection) {
  const bool present = schemaExists(connection);
  if (present) {
    // Lists that claim more than the clock ever reached are not to be trusted.
    auto statement = connection.prepare(
        "SELECT (SELECT revision FROM NoteTokenState WHERE id = 0) > (SELECT value FROM NoteSearchClock WHERE id = 0)");
    if (!statement.valid() || statement.step() != db::Statement::Step::row) return false;
    if (statement.int64(0) != 1) return true;
  }
  // Whatever of the index is missing is made again. The word lists are built in the
  // background (NoteTokenState -1) and the search goes without them meanwhile: lists that are
  // there stay (they only ever claim too much) and every row is listed again into them; a
  // word table without its lists, or lists without their words, start empty.
  return connection.write([&] {
    const bool words = tableExists(connection, kTokenTable);
    const bool lists = tableExists(connection, kPostingTable);
    const bool state = tableExists(connection, kPostingStateTable);
    if (!(words && lists && state)) {
      if (!connection.exec("DROP TABLE IF EXISTS NoteToken") || !connection.exec("DROP TABLE IF EXISTS NoteTokenPosting") ||
          !connection.exec("DROP TABLE IF EXISTS NoteTokenState")) {
        return false;
      }
    }
    if (!createSchema(connection)) return false;
    return connection.exec(
        "UPDATE NoteTokenState SET start = NULL, progress = 0, revision = CASE WHEN EXISTS (SELECT 1 FROM Note) "
        "THEN -1 ELSE (SELECT value FROM NoteSearchClock WHERE id = 0) END WHERE id = 0");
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
// Every row ever listed, and the rows listed more than once (edited, or a rowid taken again):
// their lists may hold words their text no longer has. The others' lists are exactly the
// words of their text.
constexpr qint64 kListedRows = -1;
constexpr qint64 kStaleRows = -2;
// A search word inside more listed words than this narrows too little for what reading their
// lists costs: it is left to the text (a short word or a common piece of words).
constexpr size_t kMaxTokensPerWord = 1500;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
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
  QByteArray out;
  out.reserve(qsizetype(count * 2));
  for (int w = 0; w < kBlockWords; ++w) {
    std::uint64_t word = bits[w];
    while (word) {
      const unsigned offset = unsigned(w * 64 + __builtin_ctzll(word));
      word &= word - 1;
      out.append(char(offset & 0xff));
      out.append(char(offset >> 8));
    }
  }
  return out;
}

// Adds rows (ascending) to the postings of one listed word. Rows that were listed already go
// to `alreadyListed` when given.
bool addRowsToWord(db::Connection& connection, qint64 token, bool fresh, const std::vector<qint64>& rows,
                   db::Statement& read, db::Statement& write, std::vector<qint64>* alreadyListed = nullptr) {
  std::uint64_t bits[kBlockWords];
  size_t i = 0;
  while (i < rows.size()) {
    const qint64 block = rows[i] >> kBlockShift;
    std::memset(bits, 0, sizeof(bits));
    if (!fresh) {
      read.reset();
      if (!read.bind(1, token) || !read.bind(2, block)) return false;
      const auto step = read.step();
      if (step == db::Statement::Step::error) return false;
      if (step == db::Statement::Step::row) {
        orPostings(static_cast<const unsigned char*>(sqlite3_column_blob(read.handle(), 0)),
                   sqlite3_column_bytes(read.handle(), 0), bits);
      }
      read.reset();
    }
    for (; i < rows.size() && (rows[i] >> kBlockShift) == block; ++i) {
      const auto offset = unsigned(rows[i] & (kBlockRows - 1));
      const std::uint64_t bit = std::uint64_t(1) << (offset % 64);
      if (alreadyListed && (bits[offset / 64] & bit)) alreadyListed->push_back(rows[i]);
      bits[offset / 64] |= bit;
    }
    write.reset();
    if (!write.bind(1, token) || !write.bind(2, block) || !write.bind(3, encodePostings(bits)) || !write.run()) {
      return false;
    }
  }
  return true;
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

// The ids of the listed words that hold needle; false when there are more than the limit.
bool wordsHolding(const WordList& words, const std::string& needle, std::vector<qint64>& ids) {
  ids.clear();
  const char* base = words.bytes.data();
  const size_t n = words.bytes.size();
  size_t at = 0;
  while (at < n) {
    const void* hit = memmem(base + at, n - at, needle.data(), needle.size());
    if (!hit) break;
    const auto offset = std::uint32_t(static_cast<const char*>(hit) - base);
    const size_t k = size_t(std::upper_bound(words.starts.begin(), words.starts.end(), offset) - words.starts.begin()) - 1;
    ids.push_back(words.ids[k]);
    if (ids.size() > kMaxTokensPerWord) return false;
    at = k + 1 < words.starts.size() ? words.starts[k + 1] : n;
  }
  return true;
}

}  // namespace

bool addPostings(db::Connection& connection, const std::vector<qint64>& unsortedRows) {
  if (unsortedRows.empty()) return true;
  std::vector<qint64> rows = unsortedRows;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // listed word -> the rows holding it, ascending
  std::unordered_map<std::string, std::vector<qint64>, StringHash, std::equal_to<>> rowsOfWord;
  std::vector<qint64> longRows;
  std::vector<qint64> readRows;  // the rows that exist
  {
    auto readText = connection.prepare("SELECT searchable FROM Note WHERE rowid = ?");
    if (!readText.valid()) return false;
    std::string folded;
    for (qint64 row : rows) {
      readText.reset();
      if (!readText.bind(1, row)) return false;
      const auto step = readText.step();
      if (step == db::Statement::Step::error) return false;
      if (step == db::Statement::Step::done) continue;
      readRows.push_back(row);
      const auto* text = reinterpret_cast<const unsigned char*>(sqlite3_column_text(readText.handle(), 0));
      foldUtf8(text, size_t(sqlite3_column_bytes(readText.handle(), 0)), folded);
      readText.reset();
      bool hasLong = false;
      forEachRun(folded, [&](std::string_view run) {
        if (run.size() > kMaxTokenBytes) {
          hasLong = true;
          return;
        }
        auto it = rowsOfWord.find(run);
        if (it == rowsOfWord.end()) it = rowsOfWord.emplace(std::string(run), std::vector<qint64>()).first;
        if (it->second.empty() || it->second.back() != row) it->second.push_back(row);
      });
      if (hasLong) longRows.push_back(row);
    }
  }
  auto read = connection.prepare("SELECT postings FROM NoteTokenPosting WHERE token = ? AND block = ?");
  auto write = connection.prepare("INSERT OR REPLACE INTO NoteTokenPosting (token, block, postings) VALUES (?, ?, ?)");
  if (!read.valid() || !write.valid()) return false;
  // Rows listed before become stale; every row read is listed.
  std::vector<qint64> stale;
  if (!addRowsToWord(connection, kListedRows, false, readRows, read, write, &stale)) return false;
  auto findWord = connection.prepare("SELECT id FROM NoteToken WHERE token = ?");
  auto addWord = connection.prepare("INSERT INTO NoteToken (token) VALUES (?)");
  if (!findWord.valid() || !addWord.valid()) return false;
  struct Entry {
    qint64 id;
    bool fresh;
    const std::vector<qint64>* rows;
  };
  std::vector<Entry> entries;
  entries.reserve(rowsOfWord.size() + 1);
  for (const auto& [word, wordRows] : rowsOfWord) {
    const QByteArray bytes(word.data(), qsizetype(word.size()));
    findWord.reset();
    if (!findWord.bind(1, bytes)) return false;
    const auto step = findWord.step();
    if (step == db::Statement::Step::error) return false;
    if (step == db::Statement::Step::row) {
      entries.push_back({findWord.int64(0), false, &wordRows});
      findWord.reset();
      continue;
    }
    findWord.reset();
    addWord.reset();
    if (!addWord.bind(1, bytes) || !addWord.run()) return false;
    entries.push_back({connection.lastInsertRowId(), true, &wordRows});
  }
  if (!longRows.empty()) entries.push_back({kLongRuns, false, &longRows});
  if (!stale.empty()) entries.push_back({kStaleRows, false, &stale});
  // In key order: the pages of the lists are visited once each.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  for (const Entry& entry : entries) {
    if (!addRowsToWord(connection, entry.id, entry.fresh, *entry.rows, read, write)) return false;
  }
  return true;
}

std::optional<qint64> postingCoverage(db::Connection& connection) {
  auto statement = connection.prepare("SELECT revision FROM NoteTokenState WHERE id = 0");
  if (!statement.valid() || statement.step() != db::Statement::Step::row) return std::nullopt;
  return statement.int64(0);
}

bool buildPostings(db::Connection& connection, const std::function<bool()>& cancelled) {
  // The trigram lists of the previous version go first, a block at a time, so that no single
  // write holds the store for long.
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

PostingLookup candidateRows(db::Connection& connection, const QStringList& words, std::vector<qint64>& rows,
                            std::vector<qint64>* unconfirmed) {
  rows.clear();
  if (unconfirmed) unconfirmed->clear();
  qint64 covered = -1;
  qint64 generation = 0;
  {
    auto state = connection.prepare("SELECT revision, generation FROM NoteTokenState WHERE id = 0");
    if (!state.valid() || state.step() != db::Statement::Step::row) return PostingLookup::unusable;
    covered = state.int64(0);
    generation = state.int64(1);
  }
  if (covered < 0) return PostingLookup::unusable;
  // The words read inside a write transaction of this connection may still be rolled back
  // (and their ids given to other words): only words read outside one are kept for later.
  thread_local WordList kept;
  WordList uncommitted;
  WordList& list = connection.transactionDepth() == 0 ? kept : uncommitted;
  if (!loadWords(connection, generation, list)) {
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
  // The rows listing any of ids, ORed into bits (blocks * kBlockWords words).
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
  // those listed more than once, and those written since the lists last caught up (by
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
