#pragma once
// The note search index: what lets the note list search and follow changes quickly in
// large stores without every writer having to know about it.
//
// Three tables beside Note, kept in step with every write of a Note row: the store's own
// connections do it when they commit (keepIndex, called by db::Connection, with triggers
// turned off on them), and triggers on Note do it for any other connection that writes:
//
//   NoteSearch(rowid = the Note row's rowid, born, revision, signature)
//     born       the revision at which the row was inserted
//     revision   bumped on every insert or update of the Note row
//     signature  a bit set of the note's case-folded text trigrams (see below)
//   NoteSearchClock(id = 0, value)  the revision counter; only ever grows
//
// Revisions let an observer ask "which notes changed since I last looked" (revision > r)
// and tell a reused rowid (born > r) from a modified note, also for writes made by other
// connections or processes.
//
// Signature (a stored format): the searchable text is case-folded code point by code point
// (QChar::toCaseFolded, the folding that bw_contains' case-insensitive match uses), encoded as
// UTF-8, and every run ("gram") of 3, 4 or 5 bytes that holds no ASCII white-space byte sets
// bit (fmix64(gram | length << 56) & (bits - 1)), the gram's bytes packed big-endian (first
// byte highest) and fmix64 the MurmurHash3 finaliser truncated to 32 bits; bits = a power of
// two, at least 64 and at most 65536 (written now: the smallest with at least half as many
// bits as distinct values of fmix64(...) & 65535; readers take any size). Stored as bits / 8 bytes, bit i in byte i / 8, value 1 << (i % 8). A word
// (no white space) can be contained in the text only if the bits of all its grams are set,
// so the signature rules out most notes before their text is read; words shorter than three
// UTF-8 bytes rule out nothing.
//
// SQL functions (registered on every connection):
//   bw_search_signature(text)           the signature of a text
//   bw_signature_match(signature, keys) 1 when every key (32-bit little-endian hashes, as
//                                       made by searchKeys) has its bit set in the signature
//   bw_folded_contains(text, word, ...) 1 when the text holds every word by bw_contains'
//                                       match (case-insensitive by the same folding,
//                                       diacritics count, no wildcards), faster: a byte
//                                       search in the folded UTF-8, folded once for all words

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "store/Database.h"

struct sqlite3;

namespace brimwald::search {

inline constexpr const char* kSearchTable = "NoteSearch";
inline constexpr const char* kClockTable = "NoteSearchClock";
inline constexpr const char* kGramTable = "NoteGram";
inline constexpr const char* kGramStateTable = "NoteGramState";

// Whether a table is one of the index's own (their rows are not reported as commit changes).
bool isIndexTable(const char* table);

// Registers the SQL functions above on a connection; false on failure.
bool registerFunctions(sqlite3* db);

// Creates the tables, index and triggers (when missing) and indexes every Note row that has
// no entry yet. Must run inside a write transaction. False on failure.
bool createSchema(db::Connection& connection);
// Brings the index in step with the Note rows that a write transaction changed (the changes
// in the order made), inside that transaction: every changed row gets one new revision, a
// row inserted or deleted and made again gets a new birth, a deleted row loses its entry.
// Does nothing on a connection whose file has no index (one is built when the store opens).
// False on a database error.
bool keepIndex(db::Connection& connection, const std::vector<db::RowChange>& changes);

// Whether the tables and triggers exist.
bool schemaExists(db::Connection& connection);
// createSchema in its own write transaction when the schema is missing; true when present.
bool ensureSchema(db::Connection& connection);

// The case folding of the index, one code point at a time.
QString fold(const QString& text);
// The signature of a text (the format above).
QByteArray signature(const QString& text);
// The hashes of the trigrams of the folded words, each once, as the blob that
// bw_signature_match takes. Empty when no word is three UTF-8 bytes long.
QByteArray searchKeys(const QStringList& words);
// Whether a signature has the bit of every key set.
bool signatureMatches(const QByteArray& signature, const QByteArray& keys);

// ---- Trigram posting lists: the notes that may hold a word, at a cost that follows the
// rarest of its trigrams instead of the number of notes.
//
//   NoteGram(block, gram, postings) WITHOUT ROWID, primary key (block, gram)
//     gram      a run of three bytes of case-folded UTF-8 text (the folding of
//               bw_folded_contains) with no ASCII white-space byte, packed big-endian; or a
//               run of four such bytes r as (1 << 24) | (fmix64(r) & 0xffffff), fmix64 as for
//               the signature (a search word of four bytes or more looks up only these)
//     block     Note rowid >> 12
//     postings  the rows of the block (rowid & 4095) whose text held the gram: 512 bytes are
//               a bit map (bit i in byte i / 8, value 1 << (i % 8)); fewer are the row
//               offsets as sorted 16-bit little-endian numbers
//   NoteGramState(id = 0, revision)
//     every Note row whose NoteSearch revision is at most this one has its grams listed;
//     -1 while the lists of a store that had notes before them are being built
//
// The lists only grow: an edited or deleted note leaves its old grams behind, so a listed
// row is a candidate that the text must confirm. They are kept by keepIndex; rows written
// by connections that do not keep them are found by their revision until the next commit
// of one that does catches the lists up.

// Adds the grams of the texts of the rows (inside a write transaction).
bool addGrams(db::Connection& connection, const std::vector<qint64>& rows);
// The revision through which the lists are complete; -1 while not built; absent without them.
std::optional<qint64> gramCoverage(db::Connection& connection);
// Builds the lists of a store whose notes came before them (NoteGramState -1), in short write
// transactions, until done (true) or cancelled or failed (false).
bool buildGrams(db::Connection& connection, const std::function<bool()>& cancelled);
// The distinct grams of the folded words.
std::vector<std::uint32_t> wordGrams(const QStringList& words);

enum class GramLookup { candidates, unusable, error };
// The rows that may hold every word (a superset of those that do, ascending), read inside
// one read transaction: candidates. Unusable when no word is three bytes long or the lists
// are not built (the caller searches without them).
GramLookup gramCandidates(db::Connection& connection, const QStringList& words, std::vector<qint64>& rows);

// The words of a search text: split at every white-space or newline character, empty
// pieces dropped. Quotes and punctuation stay part of the words.
QStringList searchWords(const QString& searchText);

// The current revision (0 for none), or absent on a database error.
std::optional<qint64> currentRevision(db::Connection& connection);

}  // namespace brimwald::search
