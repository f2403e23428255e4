#pragma once
// How much of the store a piece of work reads or writes, for tests that check that it follows
// the work and not the size of the store: the pages a connection has read so far (from its
// cache or the file), and written. The difference before and after the work is the same on
// every run.

#include <sqlcipher/sqlite3.h>

#include "store/Database.h"

namespace brimwald::test {

inline qint64 pagesRead(db::Connection& connection) {
  int hit = 0, miss = 0, highest = 0;
  sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &highest, 0);
  sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &highest, 0);
  return qint64(hit) + miss;
}

// The pages a connection has written to the file so far (at its commits, or to make room in
// its cache during a write).
inline qint64 pagesWritten(db::Connection& connection) {
  int written = 0, highest = 0;
  sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 0);
  return written;
}

}  // namespace brimwald::test
