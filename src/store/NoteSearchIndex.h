#pragma once
// The note search index: what lets the note list search and follow changes quickly in
// large stores without every writer having to know about it.
//
// Three tables beside Note, kept in step with every write of a Note row: the store's own
// connections do it when they commit (keepIndex, called by db::Connection, with triggers
// turned off on them), and triggers on Note do it for any other connection that writes:
//
//   NoteSearch(rowid = the Note row's rowid, born, revision, signature, words)
//     born       the revision at which the row was inserted
//     revision   bumped on every insert or update of the Note row
//     signature  a bit set of the note's case-folded text trigrams (see below)
//     words      the ids of the listed words the posting lists hold the row under (below);
//                NULL when not known (not listed yet, or listed by a writer that keeps no
//                words; older files have no such column and get their lists built again)
//   NoteSearchClock(id = 0, value)  the revision counter; only ever grows. Moved on by one
//                for every commit of the store's own connections that inserts, updates or
//                deletes Note rows, and by the triggers for every such row of other writers
//                (deletions included: files whose delete trigger did not yet do so get the
//                trigger made again when they open)
//
// Revisions let an observer ask "which notes changed since I last looked" (revision > r)
// and tell a reused rowid (born > r) from a modified note, also for writes made by other
// connections or processes; a clock that did not move means no Note row changed at all.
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
//   bw_row_among(row, rows)             1 when row is one of rows (as made by db::encodeRowIds)

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "store/Database.h"

struct sqlite3;

namespace brimwald::search {

// The note lists' index by summary holds the summaries' first characters (substr(summary, 1,
// 64)); a list sorted by summary is asked for "ORDER BY substr(summary, 1, 64), summary", which
// is the order of the whole summaries.
inline constexpr int kSummaryKeyCharacters = 64;

inline constexpr const char* kSearchTable = "NoteSearch";
inline constexpr const char* kClockTable = "NoteSearchClock";
inline constexpr const char* kTokenTable = "NoteToken";
inline constexpr const char* kPostingTable = "NoteTokenPosting";
inline constexpr const char* kPostingStateTable = "NoteTokenState";
// The trigram lists of the previous version (dropped by the background build).
inline constexpr const char* kOldGramTable = "NoteGram";
inline constexpr const char* kOldGramStateTable = "NoteGramState";
// Word lists set aside when the index is made again (emptied and dropped by the build).
inline constexpr const char* kRetiredTokenTable = "NoteTokenRetired";
inline constexpr const char* kRetiredPostingTable = "NoteTokenPostingRetired";
// Deleted rows whose words wait for the next catch-up to leave the lists.
inline constexpr const char* kGoneTable = "NoteTokenGone";
// The lists of the newest blocks, by block, and the first block they hold.
inline constexpr const char* kRecentPostingTable = "NoteTokenRecent";
inline constexpr const char* kRecentStartTable = "NoteTokenRecentStart";
// How many blocks after the start of the recent lists a block with lists moves those before it:
// kRecentBlocks, or half the blocks before the start once that is more, up to kMostRecentBlocks.
// A move rewrites nearly every page of the lists by word; with a fixed count the moves came as
// often in a large store as in a small one, each costlier, so that a note's share of them grew
// with the store (at 100,000 notes a move wrote five times the pages of a save of 500 notes).
// A search reads each recent block's list of a word apart: the most keeps that bounded.
inline constexpr qint64 kRecentBlocks = 4;
inline constexpr qint64 kMostRecentBlocks = 16;
inline constexpr qint64 recentBlocksBeforeMove(qint64 recentStart) {
  return std::clamp(recentStart / 2, kRecentBlocks, kMostRecentBlocks);
}

// Whether a table is one of the index's own (their rows are not reported as commit changes).
bool isIndexTable(const char* table);
// Whether setting the Note column may change a row's entry: its text and its rowid. An update
// that sets none of them (db::RowChange::searchTextKept) keeps the entry's signature and words.
bool isSearchTextColumn(const char* column);

// Registers the SQL functions above on a connection; false on failure.
bool registerFunctions(sqlite3* db);

// Creates the tables, index and triggers (when missing) and indexes every Note row that has
// no entry yet. Must run inside a write transaction. False on failure.
bool createSchema(db::Connection& connection);
// Brings the index in step with the Note rows that a write transaction changed (the changes
// in the order made), inside that transaction: every changed row gets one new revision, a
// row inserted or deleted and made again gets a new birth, a deleted row loses its entry.
// A row whose every change is an update that kept its text (searchTextKept) only gets its new
// revision: its text is not read again.
// Does nothing on a connection whose file has no index (one is built when the store opens).
// When it changed Note rows, the clock's new value goes to *revision (when given).
// False on a database error.
bool keepIndex(db::Connection& connection, const std::vector<db::RowChange>& changes, qint64* revision = nullptr);

// Whether the tables and triggers exist.
bool schemaExists(db::Connection& connection);
// createSchema in its own write transaction when the schema is missing; true when present.
// Also adds the upload queue's indexes to stores made before them, and makes again a delete
// trigger of an earlier version that left the clock alone.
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

// ---- Word posting lists: the notes that may hold a search word, at a cost that follows how
// rare the word is instead of the number of notes.
//
// A search word holds no white space, so a text holds the word only inside one of its runs
// without ASCII white space ("listed words": the text case-folded as bw_folded_contains
// folds it, as UTF-8, split at ASCII white-space bytes). The notes that may hold a search
// word are those listing any listed word that contains it; the words of the whole store are
// few next to its text, and are searched in memory.
//
//   NoteToken(id INTEGER PRIMARY KEY, token BLOB UNIQUE)
//     every listed word of the store, once (ids only grow; never reused while the table lives)
//   NoteTokenPosting(token, block, postings) WITHOUT ROWID, primary key (token, block)
//     token     a NoteToken id; 0 names the rows that hold a run longer than 64 bytes (not
//               listed: such a row is a candidate for every search word), -1 every row
//               listed, -2 the rows listed again while their earlier words were not known
//               (their lists may hold words their text no longer has; they stay marked until
//               the lists are built again)
//     block     Note rowid >> 12
//     postings  the rows of the block (rowid & 4095) whose text listed the word: 512 bytes
//               are a bit map (bit i in byte i / 8, value 1 << (i % 8)); fewer are the row
//               offsets as sorted 16-bit little-endian numbers
//   NoteTokenRecent(block, token, postings) WITHOUT ROWID, primary key (block, token)
//     the lists of the blocks from NoteTokenRecentStart.block on, as in NoteTokenPosting
//     (which holds none of these blocks): the words of new notes go into a few pages beside
//     each other, not into a page of every word's list of a store that outgrows the cache.
//     Once a block recentBlocksBeforeMove(start) after the start has lists, the blocks before
//     it move to NoteTokenPosting (in the commit that listed it) and the start moves on to it:
//     the move rewrites nearly every page of NoteTokenPosting, so it comes once for several
//     blocks, and for more of them the more blocks NoteTokenPosting holds.
//     A reader takes every block from the start to the last one listed
//   NoteTokenRecentStart(id = 0, block)
//     the first block whose lists are in NoteTokenRecent; made, for a store whose lists
//     came before it, after the last block that NoteTokenPosting lists a row of
//   NoteTokenGone(note INTEGER PRIMARY KEY, words BLOB)
//     a deleted row whose listed words (as in NoteSearch.words) leave the lists with the next
//     catch-up; until then the lists still name the row
//   NoteTokenState(id = 0, revision, generation, start, progress)
//     revision    every Note row whose NoteSearch revision is at most this one has its words
//                 listed; -1 while the lists of a store that had notes before them are built
//     generation  a random number drawn when the tables were made (tells readers that keep
//                 the words in memory that they were made again)
//     start       while building: the revision when the build began (NULL before)
//     progress    while building: every rowid below it is listed
//
// The lists are exact once caught up: a row listed again leaves the lists of the words its
// text no longer has, a deleted row leaves all of its own (and -1), and a word no row holds any more leaves
// NoteToken (except the one with the highest id, so that ids are never given twice). The
// words of a row are encoded in NoteSearch.words as ascending ids, each as its difference
// to the one before (the first as it is) in LEB128 (7 bits a byte, low bits first, high bit
// set on every byte but the last); 0 stands for a run too long to list.
// They are kept by keepIndex; rows written by connections that do not keep them, and rows
// written or deleted by single saves (up to a hundred or so), are found by their revision
// (deleted ones wait in NoteTokenGone) until a commit with more rows catches the lists up. Lists found damaged, and those of files
// without NoteSearch.words, are retired whole (renamed NoteTokenRetired and
// NoteTokenPostingRetired) and built again from the texts in the background; that build
// empties and drops the retired tables and the trigram lists of older stores
// (NoteGram/NoteGramState) in short steps first.

// Lists the rows by the words of their texts, into lists that are being built from empty
// (inside a write transaction; what NoteSearch.words says of them is not read).
bool addPostings(db::Connection& connection, const std::vector<qint64>& rows);
// The revision through which the lists are complete; -1 while not built; absent without them.
std::optional<qint64> postingCoverage(db::Connection& connection);
// Builds the lists of a store whose notes came before them (NoteTokenState -1), in short
// write transactions, until done (true) or cancelled or failed (false). A later call goes on
// where a cancelled one stopped.
bool buildPostings(db::Connection& connection, const std::function<bool()>& cancelled);

enum class PostingLookup { candidates, unusable, error };
// The rows that may hold every word (a superset of those that do, ascending), read inside
// one read transaction: candidates. Unusable when no word narrows the search (each is part
// of too many listed words) or the lists are not built: the caller searches without them.
// With unconfirmed, the candidates whose text must decide are put there (ascending); every
// other candidate that still exists holds every word (its lists are exactly its words).
PostingLookup candidateRows(db::Connection& connection, const QStringList& words, std::vector<qint64>& rows,
                            std::vector<qint64>* unconfirmed = nullptr);

// Reads the store's listed words into the calling thread's memory ahead of its first
// candidateRows (which otherwise reads them then: a hundred thousand words at as many notes);
// a later call reads only the words added since. Outside a write transaction; false when
// there are no lists yet or on a read error (or an interrupt).
bool prepareCandidateLookup(db::Connection& connection);

// Reads the pages of the lists (as many as a connection's cache holds at about a hundred
// thousand notes) into the connection's cache. Once per connection: the pages stay there
// from one search to the next. Outside a write transaction; false on a read error (or an
// interrupt).
bool warmPostingLists(db::Connection& connection);

// Of the words listed for a row (the first 64 of a long one), the one with the longest lists,
// as a search would type it. Absent when the row has no listed words or on a read error.
std::optional<QString> commonestListedWordOfRow(db::Connection& connection, qint64 row);

// The words of a search text: split at every white-space or newline character, empty
// pieces dropped. Quotes and punctuation stay part of the words.
QStringList searchWords(const QString& searchText);

// The current revision (0 for none), or absent on a database error.
std::optional<qint64> currentRevision(db::Connection& connection);

}  // namespace brimwald::search
