// The engine over real databases: transactions, connections, caller texts,
// concurrent writers, the schema, and SQLite's own failures (a transaction
// SQLite ended, busy waits).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "Db/Engine/Backend.h"
#include "DivUdurezevudoZE/ApplicationDirsDB.h"
#include "DivUdurezevudoZE/VolumeSnapParamsDB.h"
#include "TestSupport.h"
#include "ZrLib/ZrLib.h"

namespace divu::test {
namespace {

// Rows as another connection sees them: counted on a fresh thread, which
// opens its own connection.
unsigned int countFromOtherConnection(const char* where = nullptr) {
  unsigned int count = 12345;
  std::thread([&] {
    ApplicationDirsDB dirs;
    if (!dirs.getNRows(where, count, nullptr)) count = 99999;
  }).join();
  return count;
}

class Transactions : public StorageTest {};

TEST_P(Transactions, CommitShowsRowsToOtherConnectionsAndRollbackLeavesNone) {
  ApplicationDirsDB dirs;
  {
    DBtran tran;
    ASSERT_EQ(tran.begin(), db::kOk);
    YLApplicationDirs_t row = makeDir(1, "/committed");
    ASSERT_TRUE(dirs.insert(row, &tran));
    // In memory, readers wait for an open writer; a file (WAL) or a server
    // lets them read.
    if (GetParam() != Storage::Memory) {
      EXPECT_EQ(countFromOtherConnection(), 0u);  // not before commit
    }
    ASSERT_EQ(tran.commit(), db::kOk);
  }
  EXPECT_EQ(countFromOtherConnection(), 1u);

  {
    DBtran tran;
    ASSERT_EQ(tran.begin(), db::kOk);
    YLApplicationDirs_t row = makeDir(2, "/rolled-back");
    ASSERT_TRUE(dirs.insert(row, &tran));
    ASSERT_EQ(tran.rollback(), db::kOk);
  }
  {
    DBtran tran;  // destroyed without commit or rollback
    ASSERT_EQ(tran.begin(), db::kOk);
    YLApplicationDirs_t row = makeDir(3, "/abandoned");
    ASSERT_TRUE(dirs.insert(row, &tran));
  }
  EXPECT_EQ(countFromOtherConnection(), 1u);
  EXPECT_EQ(countFromOtherConnection("clientId = 1"), 1u);
}

TEST_P(Transactions, MisuseIsRefusedAndTheRetryHelperStartsAgain) {
  DBtran tran;
  EXPECT_EQ(tran.commit(), db::kMisuse);
  EXPECT_EQ(tran.rollback(), db::kMisuse);
  ASSERT_EQ(tran.begin(), db::kOk);
  EXPECT_EQ(tran.begin(), db::kMisuse);
  ASSERT_EQ(tran.rollback(), db::kOk);

  db::fault::inject(db::fault::Call::Commit, db::kRestartTransaction, 2);
  int bodies = 0;
  ApplicationDirsDB dirs;
  int code = DBtran::run([&](DBtran& t) {
    ++bodies;
    YLApplicationDirs_t row = makeDir(7, "/retried");
    return dirs.insert(row, &t) ? db::kOk : dirs.m_dbError.m_errorCode;
  });
  EXPECT_EQ(code, db::kOk);
  EXPECT_EQ(bodies, 3);  // two commits refused, the third went through
  EXPECT_EQ(countFromOtherConnection("clientId = 7"), 1u);

  db::fault::inject(db::fault::Call::Begin, db::kRetry, -1);
  EXPECT_EQ(DBtran::run([](DBtran&) { return db::kOk; }, {.maxAttempts = 3, .firstDelayMs = 1}), db::kRetry);
  EXPECT_EQ(db::fault::injected(db::fault::Call::Begin), 3u);
}

// A commit in doubt (injected before the commit, so nothing is stored) is
// looked up by the caller's check, and run does what the answer says.
TEST_P(Transactions, AnInDoubtCommitIsLookedUpBeforeItIsDoneAgain) {
  struct Case {
    const char* name;
    bool check;        // run with a lookup
    int answer;        // what the lookup says (when it runs)
    int expected;      // run's result
    int bodies;        // times the work was done
    unsigned stored;   // rows it left
  };
  const Case cases[] = {
      {"no lookup: never done again", false, 0, db::kOutcomeInDoubt, 1, 0},
      {"not stored: done again", true, db::kNoRow, db::kOk, 2, 1},
      {"stored: not done again", true, db::kOk, db::kOk, 1, 0},
      {"lookup fails: still in doubt", true, db::kError, db::kOutcomeInDoubt, 1, 0},
  };
  ApplicationDirsDB dirs;
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int client = 20 + i;
    int bodies = 0, looks = 0;
    auto body = [&](DBtran& t) {
      ++bodies;
      YLApplicationDirs_t row = makeDir(client, "/in-doubt");
      return dirs.insert(row, &t) ? db::kOk : dirs.m_dbError.m_errorCode;
    };
    auto found = [&](DBtran& t) {
      ++looks;
      EXPECT_TRUE(t.isActive());
      return c.answer;
    };
    db::fault::inject(db::fault::Call::Commit, db::kOutcomeInDoubt, 1);
    int code = c.check ? DBtran::run(body, found) : DBtran::run(body);
    EXPECT_EQ(code, c.expected);
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(looks, c.check ? 1 : 0);
    EXPECT_EQ(countFromOtherConnection(("clientId = " + std::to_string(client)).c_str()), c.stored);
  }
}

TEST_P(Transactions, CallerTextsReachSqlUnchanged) {
  ApplicationDirsDB dirs;
  for (const char* path : {"a%s%n%x", "abc", "a_b"}) {
    YLApplicationDirs_t row = makeDir(1, path);
    ASSERT_TRUE(dirs.insert(row, nullptr));
  }
  struct Case {
    const char* where;
    unsigned int expected;
  } cases[] = {
      {"path LIKE 'a%'", 3},
      {"path = 'a%s%n%x'", 1},
      {"path LIKE 'a\\_b' ESCAPE '\\'", 1},
      {"path LIKE '%%%n%s'", 0},
      {"10 > 9 AND path = 'abc'", 1},  // integers stay integers wherever they stand
      {"CASE WHEN Flags = 0 THEN 10 ELSE 0 END > 9", 3},
      {"path = 'what? -- /* $1' OR 2 > 10", 0},
  };
  for (const Case& c : cases) {
    unsigned int count = 0;
    ASSERT_TRUE(dirs.getNRows(c.where, count, nullptr)) << c.where << ": " << dirs.m_dbError.m_errorText;
    EXPECT_EQ(count, c.expected) << c.where;
  }
  YLApplicationDirs_t* rows = nullptr;
  unsigned int count = 0;
  ASSERT_TRUE(dirs.getList(rows, count, "path LIKE '%\\%%' ESCAPE '\\'", nullptr, nullptr));
  ASSERT_EQ(count, 1u);
  ASSERT_TRUE(dirs.Update(rows[0].id, "objName = '100% %s done'", nullptr));
  YLApplicationDirs_t stored;
  ASSERT_TRUE(dirs.getInfo(rows[0].id, stored, nullptr));
  EXPECT_STREQ(stored.objName, "100% %s done");
  dirs.deleteList(rows);
}

TEST_P(Transactions, MalformedTextsFailWithTheDatabaseMessageAndChangeNothing) {
  ApplicationDirsDB dirs;
  YLApplicationDirs_t row = makeDir(1, "/keep");
  ASSERT_TRUE(dirs.insert(row, nullptr));

  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* message;
  } cases[] = {
      {"where syntax", [&] { return dirs.remove("clientId = = 1", nullptr); }, "syntax error"},
      {"unknown column", [&] { unsigned n; return dirs.getNRows("noSuchColumn = 1", n, nullptr); },
       backendText("no such column", "column \"nosuchcolumn\" does not exist")},
      {"order syntax",
       [&] { YLApplicationDirs_t* l = nullptr; unsigned n; return dirs.getList(l, n, nullptr, "id DESC DESC", nullptr); },
       "syntax error"},
      {"second statement", [&] { return dirs.remove("clientId = 2; DELETE FROM YLApplicationDirs", nullptr); },
       "more than one SQL statement"},
      {"set syntax", [&] { return dirs.Update(row.id, "Flags = ", nullptr); }, "syntax error"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kError) << c.name;
    EXPECT_NE(dirs.m_dbError.m_errorText.find(c.message), std::string::npos) << c.name << ": " << dirs.m_dbError.m_errorText;
    EXPECT_NE(dirs.m_dbError.m_errorText.find("YLApplicationDirs"), std::string::npos)
        << c.name << ": the failing statement is named";
  }
  EXPECT_EQ(countFromOtherConnection(), 1u);
}

TEST_P(Transactions, AFailedStatementIsUndoneAloneAndTheTransactionGoesOn) {
  ApplicationDirsDB dirs;
  CVolumeSnapParamsDB params;
  YLVolSnapParams_t keyed;
  keyed.SNRVolumeId = 5;
  DBtran tran;
  ASSERT_EQ(tran.begin(), db::kOk);
  YLApplicationDirs_t first = makeDir(1, "/first");
  ASSERT_TRUE(dirs.insert(first, &tran));
  ASSERT_TRUE(params.insert(keyed, &tran));

  EXPECT_FALSE(params.insert(keyed, &tran));  // the same key again
  EXPECT_EQ(params.m_dbError.m_errorCode, db::kConstraint);
  EXPECT_NE(params.m_dbError.m_errorText.find(backendText("UNIQUE constraint failed", "[SQLSTATE 23505]")),
            std::string::npos)
      << params.m_dbError.m_errorText;
  EXPECT_FALSE(dirs.Update(first.id, "Flags = Flags +", &tran));
  EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kError);
  EXPECT_FALSE(tran.isAborted());

  YLApplicationDirs_t second = makeDir(2, "/second");
  ASSERT_TRUE(dirs.insert(second, &tran)) << dirs.m_dbError.m_errorText;
  ASSERT_TRUE(dirs.Update(first.id, "Flags = 4", &tran)) << dirs.m_dbError.m_errorText;
  ASSERT_EQ(tran.commit(), db::kOk) << tran.lastError();
  EXPECT_EQ(countFromOtherConnection(), 2u);
  EXPECT_EQ(countFromOtherConnection("Flags = 4"), 1u);
  unsigned int count = 0;
  ASSERT_TRUE(params.getNRows(nullptr, count, nullptr));
  EXPECT_EQ(count, 1u);
}

TEST_P(Transactions, StoredValuesOutsideTheRecordRulesAreReadSafely) {
  dropLimits(YLApplicationDirs_def::table);  // as a catalogue of revision 0 takes them
  std::string longPath(3000, 'p');
  std::string sql = "INSERT INTO YLApplicationDirs (id, clientId, objName, path) VALUES (40, NULL, NULL, '" + longPath + "')";
  ASSERT_EQ(m_db->exec(sql.c_str()), db::kOk);
  YLApplicationDirs_t row;
  row.clientId = 5;
  strcpy_s(row.objName, sizeof row.objName, "before");
  ApplicationDirsDB dirs;
  ASSERT_TRUE(dirs.getInfo(40, row, nullptr));
  EXPECT_EQ(row.clientId, 0);  // NULL reads as 0
  EXPECT_STREQ(row.objName, "");  // and as the empty text
  EXPECT_EQ(strlen(row.path), sizeof row.path - 1);  // cut to fit, terminated
}

TEST_P(Transactions, CursorsOnTheSameTextNestAndTheStatementCacheEvicts) {
  ApplicationDirsDB dirs;
  for (int i = 0; i < 3; ++i) {
    YLApplicationDirs_t row = makeDir(i, "/n");
    ASSERT_TRUE(dirs.insert(row, nullptr));
  }
  YLApplicationDirs outer(nullptr), inner(nullptr);
  outer.setWhere("clientId >= 0");
  inner.setWhere("clientId >= 0");
  ASSERT_EQ(outer.openCursor(), db::kOk);
  ASSERT_EQ(outer.fetchCursor(true), db::kOk);
  ASSERT_EQ(inner.openCursor(), db::kOk);  // same SQL while the first is open
  int innerRows = 0;
  while (inner.fetchCursor(true) == db::kOk) ++innerRows;
  EXPECT_EQ(innerRows, 3);
  EXPECT_EQ(outer.fetchCursor(true), db::kOk);
  EXPECT_EQ(outer.getDataPtr()->clientId, 1);

  for (int i = 0; i < 300; ++i) {  // more distinct texts than the cache holds
    unsigned int count = 0;
    ASSERT_TRUE(dirs.getNRows(("clientId = " + std::to_string(i % 5)).c_str(), count, nullptr));
    ASSERT_EQ(count, i % 5 < 3 ? 1u : 0u);
    ASSERT_TRUE(dirs.getNRows(("id > " + std::to_string(i)).c_str(), count, nullptr));
  }
}

TEST_P(Transactions, ThreadsWriteConcurrentlyOnTheirOwnConnections) {
  constexpr int kThreads = 4, kRows = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ApplicationDirsDB dirs;
      for (int i = 0; i < kRows; ++i) {
        int code = DBtran::run([&](DBtran& tran) {
          YLApplicationDirs_t row = makeDir(t, "/thread");
          return dirs.insert(row, &tran) ? db::kOk : dirs.m_dbError.m_errorCode;
        });
        if (code != db::kOk) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(countFromOtherConnection(), static_cast<unsigned>(kThreads * kRows));
}

INSTANTIATE_TEST_SUITE_P(Storages, Transactions, everyStorage(), storageName);

class ConcurrentTransactions : public DatabaseTest, public testing::WithParamInterface<Storage> {};

TEST_P(ConcurrentTransactions, ReadModifyWriteFromSixteenThreadsCountsEveryIncrement) {
  // A relaxed sync keeps the file case about the locking, not the disk.
  openDatabase(GetParam(), GetParam() == Storage::File ? "synchronous=normal" : "");
  if (IsSkipped() || HasFatalFailure()) return;
  ApplicationDirsDB dirs;
  YLApplicationDirs_t counter = makeDir(1, "/counter");
  ASSERT_TRUE(dirs.insert(counter, nullptr));

  constexpr int kThreads = 16, kIncrements = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      ApplicationDirsDB mine;
      for (int i = 0; i < kIncrements; ++i) {
        int code = DBtran::run(
            [&](DBtran& tran) {
              YLApplicationDirs_t row;
              if (!mine.getInfo(counter.id, row, &tran) || !mine.Update(counter.id, "Flags = Flags + 1", &tran))
                return mine.m_dbError.m_errorCode;
              return db::kOk;
            },
            // Sixteen writers on one row conflict most of the time; through a
            // pooler each attempt is slower, so more of them do. The point is
            // the count, not how few attempts it takes.
            {.maxAttempts = 100});
        if (code != db::kOk) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  YLApplicationDirs_t stored;
  ASSERT_TRUE(dirs.getInfo(counter.id, stored, nullptr));
  EXPECT_EQ(stored.Flags, kThreads * kIncrements);
}

TEST_P(ConcurrentTransactions, AReadTransactionKeepsItsSnapshotAndAWriteAfterAConcurrentChangeRestarts) {
  openDatabase(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  ApplicationDirsDB dirs;
  YLApplicationDirs_t row = makeDir(1, "/snapshot");
  ASSERT_TRUE(dirs.insert(row, nullptr));

  DBtran reader;
  ASSERT_EQ(reader.begin(DBtran::Mode::Read), db::kOk);
  YLApplicationDirs_t seen;
  ASSERT_TRUE(dirs.getInfo(row.id, seen, &reader));             // its snapshot starts here
  ASSERT_TRUE(dirs.Update(row.id, "Flags = 5", nullptr));       // another connection commits
  unsigned int count = 99;
  ASSERT_TRUE(dirs.getNRows("Flags = 5", count, &reader));
  EXPECT_EQ(count, 0u) << "the reader still sees its snapshot";
  EXPECT_FALSE(dirs.Update(row.id, "Flags = Flags + 1", &reader));
  EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kRestartTransaction) << dirs.m_dbError.m_errorText;
  EXPECT_EQ(reader.rollback(), db::kOk);
  ASSERT_TRUE(dirs.getInfo(row.id, seen, nullptr));
  EXPECT_EQ(seen.Flags, 5);
}

INSTANTIATE_TEST_SUITE_P(Storages, ConcurrentTransactions, fileAndServer(), storageName);

class EngineFailures : public DatabaseTest {};

TEST_F(EngineFailures, ATransactionTheDatabaseEndedIsNeverContinued) {
  openDatabase(Storage::File);
  // Without CHECK constraints an insert keeps no statement journal, so a
  // full database makes SQLite end the whole transaction (with them it
  // undoes the one statement).
  dropLimits(YLApplicationDirs_def::table);
  ASSERT_EQ(m_db->exec("VACUUM"), db::kOk);  // no free pages: the big row must grow the file
  ApplicationDirsDB dirs;
  DBtran tran;
  ASSERT_EQ(tran.begin(), db::kOk);
  YLApplicationDirs_t first = makeDir(1, "/first");
  ASSERT_TRUE(dirs.insert(first, &tran));

  // A size limit on this transaction's connection makes the next big row fail
  // with a full database, and SQLite then rolls the whole transaction back.
  ASSERT_EQ(tran.connection()->exec("PRAGMA max_page_count = 1"), db::kOk);
  db::fault::watch();
  YLApplicationDirs_t big = makeDir(2, std::string(2048, 'b').c_str());
  strcpy_s(big.objName, sizeof big.objName, std::string(2048, 'o').c_str());
  EXPECT_FALSE(dirs.insert(big, &tran));
  EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kFull);
  EXPECT_EQ(db::fault::seen(db::fault::Call::Insert), 1u) << "a full database is not retried";
  EXPECT_NE(dirs.m_dbError.m_errorText.find("rolled the transaction back"), std::string::npos)
      << dirs.m_dbError.m_errorText;
  EXPECT_TRUE(tran.isAborted());

  // Nothing more runs on that transaction: not in it, and not in autocommit.
  traceStatements();
  YLApplicationDirs_t later = makeDir(3, "/later");
  EXPECT_FALSE(dirs.insert(later, &tran));
  EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kTransactionAborted);
  EXPECT_FALSE(dirs.Update(first.id, "Flags = 1", &tran));
  EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kTransactionAborted);
  EXPECT_TRUE(m_statements.empty()) << m_statements.front();
  EXPECT_EQ(tran.commit(), db::kTransactionAborted);
  EXPECT_EQ(tran.rollback(), db::kOk);
  EXPECT_EQ(countFromOtherConnection(), 0u);
}

// Holds a write transaction on a thread of its own until destroyed.
class OtherThreadWriter {
 public:
  explicit OtherThreadWriter(std::shared_ptr<db::Database> database) {
    m_thread = std::thread([this, database] {
      DBtran tran(database);
      int code = tran.begin();
      YLApplicationDirs_t row = makeDir(900, "/other-writer");
      ApplicationDirsDB dirs;
      if (code == db::kOk && !dirs.insert(row, &tran)) code = dirs.m_dbError.m_errorCode;
      m_begun.set_value(code);
      m_release.get_future().wait();
    });
  }
  int begun() { return m_begun.get_future().get(); }
  ~OtherThreadWriter() {
    m_release.set_value();
    m_thread.join();
  }

 private:
  std::promise<int> m_begun;
  std::promise<void> m_release;
  std::thread m_thread;
};

TEST_F(EngineFailures, ABusyDatabaseGivesTheRetryCodeAndIsRetriedWithinTheBudget) {
  openDatabase(Storage::File, "busy_timeout=5");
  auto writer = std::make_unique<OtherThreadWriter>(m_db);  // holds the write lock
  ASSERT_EQ(writer->begun(), db::kOk);

  db::fault::watch();
  ApplicationDirsDB dirs;
  YLApplicationDirs_t row = makeDir(1, "/blocked");
  EXPECT_FALSE(dirs.insert(row, nullptr));
  EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kRetry);
  EXPECT_EQ(db::fault::seen(db::fault::Call::Insert), 6u);
  EXPECT_NE(dirs.m_dbError.m_errorText.find("locked"), std::string::npos) << dirs.m_dbError.m_errorText;

  writer.reset();  // rolls back
  EXPECT_TRUE(dirs.insert(row, nullptr));
}

// Lock conflicts that waiting or repeating the statement cannot resolve get a
// code that says what can.
TEST_F(EngineFailures, LockConflictsThatNoWaitResolvesFailAtOnceWithTheirOwnCode) {
  struct Case {
    const char* name;
    Storage storage;
    DBtran::Mode mode;     // of this thread's transaction
    bool otherThread;      // another thread writes meanwhile
    bool writeInOwn;       // the write runs in this thread's transaction (else with none)
    int expected;
    const char* text;
  } cases[] = {
      {"null-transaction write beside the thread's own write transaction", Storage::File, DBtran::Mode::Write, false,
       false, db::kOwnLock, "own open transaction"},
      {"a read transaction writing while another connection writes", Storage::File, DBtran::Mode::Read, true, true,
       db::kRestartTransaction, "cannot start writing"},
      {"the same on a server runs on a connection of its own", Storage::Postgres, DBtran::Mode::Write, false, false,
       db::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.storage == Storage::Postgres && postgresTestUrl().empty()) continue;
    openDatabase(c.storage, c.storage == Storage::Postgres ? "" : "busy_timeout=3000");
    ApplicationDirsDB dirs;
    DBtran tran;
    ASSERT_EQ(tran.begin(c.mode), db::kOk);
    unsigned int count = 0;
    ASSERT_TRUE(dirs.getNRows(nullptr, count, &tran));  // a read snapshot
    YLApplicationDirs_t mine = makeDir(1, "/mine");
    if (c.mode == DBtran::Mode::Write) {
      ASSERT_TRUE(dirs.insert(mine, &tran));
    }
    std::unique_ptr<OtherThreadWriter> writer;
    if (c.otherThread) {
      writer = std::make_unique<OtherThreadWriter>(m_db);
      ASSERT_EQ(writer->begun(), db::kOk);
    }
    db::fault::watch();
    YLApplicationDirs_t row = makeDir(2, "/second");
    auto start = std::chrono::steady_clock::now();
    bool stored = dirs.insert(row, c.writeInOwn ? &tran : nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stored ? db::kOk : dirs.m_dbError.m_errorCode, c.expected) << dirs.m_dbError.m_errorText;
    EXPECT_NE(dirs.m_dbError.m_errorText.find(c.text), std::string::npos) << dirs.m_dbError.m_errorText;
    if (c.expected != db::kOk) {
      EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "no busy wait";
      EXPECT_EQ(db::fault::seen(db::fault::Call::Insert), 1u) << "not retried";
    }
    tran.rollback();
    writer.reset();
    TearDown();
    SetUp();
  }
}

TEST_F(EngineFailures, AFailedRegistrationIsLoggedOnceAndTheBindingRunsNowhere) {
  openDatabase(Storage::File);
  std::string log = m_dir.file("log.txt");
  ASSERT_TRUE(zrSetLogFile(log.c_str()));
  DBtran notBegun;  // addObject throws for a transaction that is not active
  ApplicationDirsDB dirs;
  YLApplicationDirs_t row = makeDir(1, "/nowhere");
  EXPECT_FALSE(dirs.insert(row, &notBegun));
  EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kNotRegistered);
  ASSERT_TRUE(zrSetLogFile(nullptr));

  std::ifstream in(log);
  std::string line, all;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    all += line;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_NE(all.find("Db/Tbl/YLApplicationDirs:556 YLApplicationDirs Constructor [0x"), std::string::npos) << all;
  EXPECT_EQ(countFromOtherConnection(), 0u);
}

class CatalogueSchema : public StorageTest {};

TEST_P(CatalogueSchema, IsIdempotentAndAnotherVersionIsRefused) {
  std::string error;
  ASSERT_EQ(createCatalogue(*m_db, &error), db::kOk) << error;
  ASSERT_EQ(m_db->exec("UPDATE ZrSchemaVersion SET version = '9.9.9.9' WHERE tableName = 'YLApplicationDirs'"), db::kOk);

  EXPECT_EQ(createCatalogue(*m_db, &error), db::kSchemaVersion);
  EXPECT_NE(error.find("YLApplicationDirs has version 9.9.9.9"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(openCatalogue(m_url, &error));
  EXPECT_NE(error.find("1.6.304.1"), std::string::npos) << error;
}

TEST_P(CatalogueSchema, ConcurrentCreatorsOfAnEmptyDatabaseAllSucceed) {
  PostgresSchema other;  // used on the server only
  std::string url = "sqlite:" + m_dir.file("other.sqlite");
  if (onPostgres()) {
    ASSERT_EQ(other.create(), "");
    url = other.url();
  }
  constexpr int kCreators = 4;
  std::vector<std::string> errors(kCreators);
  std::vector<std::shared_ptr<db::Database>> databases;  // as separate processes would
  for (int t = 0; t < kCreators; ++t) {
    databases.push_back(db::Database::open(url, &errors[t]));
    ASSERT_TRUE(databases.back()) << errors[t];
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kCreators; ++t)
    threads.emplace_back([&, t] {
      if (createCatalogue(*databases[t], &errors[t]) == db::kOk) errors[t] = "ok";
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors, std::vector<std::string>(kCreators, "ok"));
  std::string error;
  EXPECT_TRUE(openCatalogue(url, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Storages, CatalogueSchema, fileAndServer(), storageName);

TEST(DatabaseUrls, BadUrlsAreRefusedWithAReason) {
  TempDir dir;
  const std::string x = dir.file("x.sqlite");
  struct Case {
    std::string url;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"sqlite:", {"no database path"}, {}},
      {"sqlite:" + x + "?busy_timeout=soon", {"busy_timeout"}, {}},
      {"sqlite:" + x + "?colour=blue", {"unknown SQLite option"}, {}},
      {"sqlite:" + x + "?cache_size=0", {"cache_size takes KiB"}, {}},
      {"sqlite:" + x + "?cache_size=12kb", {"cache_size takes KiB"}, {}},
      {"sqlite:" + x + "?cache_size=", {"cache_size takes KiB"}, {}},
      {"sqlite:" + x + "?synchronous=sometimes", {"synchronous takes full"}, {}},
      {"sqlite:" + x + "?read_only=yes", {"read_only takes 1 or 0"}, {}},
      {"sqlite:" + x + "?read_only=1", {"there is no file " + x}, {"unable to open"}},
      {"sqlite::memory:?read_only=1", {"read_only needs a database file"}, {}},
      {dir.file("missing/dir/x.sqlite"),
       {"cannot open " + dir.file("missing/dir/x.sqlite") + ": the folder " + dir.file("missing/dir") + " does not exist"},
       {"cannot open " + dir.file("missing/dir/x.sqlite") + ": cannot open"}},
      {"mysql://x/y", {"unknown scheme 'mysql'", "sqlite:PATH"}, {"unable to open"}},
      {"sqlite:file:" + x + "?cache=shared", {"shared-cache"}, {}},
      {"sqlite:file:scratch?mode=memory", {"own empty database", "sqlite::memory:"}, {}},
      {"sqlite:file::memory:", {"own empty database", "sqlite::memory:"}, {}},
      {"sqlite:file:" + x + "?mode=rwc&colour=blue", {"unknown SQLite option 'colour'"}, {}},
      {"sqlite:file:" + x + "?cache_size=0", {"cache_size takes KiB"}, {}},
      {"sqlite:" + x + "?read_hosts=h:5432", {"an SQLite database has none"}, {}},
      {"sqlite:" + x + "?max_connections=-1", {"max_connections takes a count"}, {}},
      {"sqlite:" + x + "?statement_timeout=1s", {"statement_timeout takes milliseconds"}, {}},
#ifdef DIVU_WITH_POSTGRESQL
      {"postgresql://user:pw-a5Tz@127.0.0.1:1/catalogue?read_hosts=127.0.0.1:99999", {"user:***@", "read_hosts item"},
       {"pw-a5Tz"}},
      {"postgresql://user:pw-a5Tz@127.0.0.1:1/catalogue?connect_timeout=2", {"user:***@127.0.0.1"}, {"pw-a5Tz"}},
      {"postgresql://user@127.0.0.1:1/catalogue?password=pw-a5Tz&connect_timeout=2", {"password=***"}, {"pw-a5Tz"}},
      {"postgresql:host=127.0.0.1 port=1 password='pw-a5Tz' connect_timeout=2", {"password='***'"}, {"pw-a5Tz"}},
      {"postgresql://user:pw-a5Tz@127.0.0.1:1/catalogue?lock_timeout=soon", {"lock_timeout"}, {"pw-a5Tz"}},
      {"postgresql:host=h statement_timeout=3600001", {"statement_timeout takes milliseconds"}, {}},
#endif
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(db::Database::open(c.url, &error)) << c.url;
    for (const std::string& text : c.present) EXPECT_NE(error.find(text), std::string::npos) << c.url << ": " << error;
    for (const std::string& text : c.absent) EXPECT_EQ(error.find(text), std::string::npos) << c.url << ": " << error;
  }
  EXPECT_FALSE(std::filesystem::exists(x)) << "read_only created the file";
  EXPECT_EQ(db::redactUrl("postgres://u:pw-a5Tz@h/db"), "postgres://u:***@h/db");
}

TEST(DatabaseUrls, EachFormIsReadIntoItsOptions) {
  using Location = db::DatabaseOptions::Location;
  struct Case {
    const char* url;
    Location location;
    const char* target;
    const char* file;  // null: none
    bool readOnly, upgrade;
    int busyTimeoutMs, lockTimeoutMs;
    long cacheKiB;
    const char* synchronous;
    int statementTimeoutMs = 0;
  } cases[] = {
      {"/srv/c.sqlite", Location::File, "/srv/c.sqlite", "/srv/c.sqlite", false, false, 5000, 5000, 0, "FULL"},
      {"plain?x", Location::File, "plain?x", "plain?x", false, false, 5000, 5000, 0, "FULL"},  // no query
      {"sqlite:///srv/c.sqlite?busy_timeout=20&synchronous=normal&cache_size=64&read_only=1&upgrade=1",
       Location::File, "/srv/c.sqlite", "/srv/c.sqlite", true, true, 20, 5000, 64, "NORMAL"},
      {"sqlite::memory:?upgrade=1", Location::Memory, "", nullptr, false, true, 5000, 5000, 0, "FULL"},
      {"sqlite::memory:?statement_timeout=150", Location::Memory, "", nullptr, false, false, 5000, 5000, 0, "FULL", 150},
      {":memory:", Location::Memory, "", nullptr, false, false, 5000, 5000, 0, "FULL"},
      {"sqlite:file://localhost/srv/my%20c.sqlite?mode=ro", Location::UriFilename,
       "file://localhost/srv/my%20c.sqlite?mode=ro", "/srv/my c.sqlite", false, false, 5000, 5000, 0, "FULL"},
      {"sqlite:file:/m?vfs=memdb", Location::UriFilename, "file:/m?vfs=memdb", nullptr, false, false, 5000, 5000, 0,
       "FULL"},
      {"sqlite:file:/m?cache_size=65536&vfs=memdb&busy_timeout=20&cache=private&synchronous=normal&upgrade=1",
       Location::UriFilename, "file:/m?vfs=memdb&cache=private", nullptr, false, true, 20, 5000, 65536, "NORMAL"},
      {"sqlite:file:/srv/c.sqlite?read_only=1&mode=ro", Location::UriFilename, "file:/srv/c.sqlite?mode=ro",
       "/srv/c.sqlite", true, false, 5000, 5000, 0, "FULL"},
      {"sqlite:file:/srv/c.sqlite?statement_timeout=7&mode=ro", Location::UriFilename, "file:/srv/c.sqlite?mode=ro",
       "/srv/c.sqlite", false, false, 5000, 5000, 0, "FULL", 7},
      {"postgresql://u@h/db?read_only=1&lock_timeout=10", Location::Server, "postgresql://u@h/db", nullptr, true,
       false, 5000, 10, 0, "FULL"},
      {"postgres: host=/tmp upgrade=1 dbname=x", Location::Server, "host=/tmp dbname=x", nullptr, false, true, 5000,
       5000, 0, "FULL"},
      {"postgresql://u@h/db?statement_timeout=250&pooler=transaction", Location::Server, "postgresql://u@h/db", nullptr,
       false, false, 5000, 5000, 0, "FULL", 250},
      {"postgres: host=/tmp statement_timeout = '40'", Location::Server, "host=/tmp", nullptr, false, false, 5000,
       5000, 0, "FULL", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    std::optional<db::DatabaseOptions> options = db::DatabaseOptions::parse(c.url, &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->url, c.url);
    EXPECT_EQ(options->scheme, c.location == Location::Server ? "postgresql" : "sqlite");
    EXPECT_EQ(options->location, c.location);
    EXPECT_EQ(options->isServer(), c.location == Location::Server);
    EXPECT_EQ(options->target, c.target);
    EXPECT_EQ(options->file(), c.file ? std::optional<std::string>(c.file) : std::nullopt);
    EXPECT_EQ(options->inMemory(), !c.file && c.location != Location::Server);
    EXPECT_EQ(options->readOnly, c.readOnly);
    EXPECT_EQ(options->createIfMissing(), !c.readOnly && c.location != Location::Server);
    EXPECT_EQ(options->upgradeOnOpen, c.upgrade);
    EXPECT_EQ(options->busyTimeoutMs, c.busyTimeoutMs);
    EXPECT_EQ(options->lockTimeoutMs, c.lockTimeoutMs);
    EXPECT_EQ(options->cacheKiB, c.cacheKiB);
    EXPECT_EQ(options->synchronous, c.synchronous);
    EXPECT_EQ(options->statementTimeoutMs, c.statementTimeoutMs);
  }
}

// The name the statement hook reports: a file's decoded path, ":memory:", or
// the server database the URL names, as libpq reads it; never a password.
TEST(DatabaseUrls, ObserversSeeTheDatabaseByItsNameAlone) {
  struct Case {
    const char* url;
    const char* name;
    const char* pgdatabase = nullptr;  // the environment's default database
  } cases[] = {
      {"sqlite:/srv/c.sqlite?busy_timeout=20", "/srv/c.sqlite"},
      {"plain?x", "plain?x"},
      {"sqlite:file://localhost/srv/my%20c.sqlite?mode=ro", "/srv/my c.sqlite"},
      {"sqlite::memory:", ":memory:"},
      {"sqlite:file:/m?vfs=memdb", ":memory:"},
#ifdef DIVU_WITH_POSTGRESQL
      {"postgresql://u:secret@h:5433/catalogue?sslmode=disable", "catalogue"},
      {"postgresql://u@h/first?dbname=second&password=secret", "second"},
      {"postgresql:///c%20d?host=/tmp", "c d"},
      {"postgres: host=/tmp password=secret dbname='my db'", "my db"},
      {"postgresql://u@h/db?pooler=transaction&statement_timeout=5", "db"},
      // No dbname: libpq's default, the user name, unless PGDATABASE names one.
      {"postgresql://alice@h", "alice"},
      {"postgres: host=/tmp user=bob", "bob"},
      {"postgresql://alice@h", "fromenv", "fromenv"},
      {"postgresql://alice@h/named", "named", "fromenv"},
#endif
  };
  const char* saved = getenv("PGDATABASE");
  const std::string savedValue = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.pgdatabase) setenv("PGDATABASE", c.pgdatabase, 1);
    else unsetenv("PGDATABASE");
    std::string error;
    std::optional<db::DatabaseOptions> options = db::DatabaseOptions::parse(c.url, &error);
    ASSERT_TRUE(options) << error;
    std::unique_ptr<db::engine::Backend> backend = db::engine::makeBackend(*options, &error);
    ASSERT_TRUE(backend) << error;
    EXPECT_EQ(backend->databaseName(), c.name);
  }
  if (saved) setenv("PGDATABASE", savedValue.c_str(), 1);
  else unsetenv("PGDATABASE");
}

// A value changed after it was read is checked again when it is opened:
// nothing it holds reaches the database unchecked, and the text names no
// password put into it.
TEST(DatabaseUrls, ChangedOptionsAreCheckedWhenOpened) {
  TempDir dir;
  const std::string file = dir.file("changed.sqlite");
  struct Case {
    const char* name;
    void (*change)(db::DatabaseOptions&);
    const char* found;
  } cases[] = {
      {"a statement after the mode", [](db::DatabaseOptions& o) { o.synchronous = "OFF; DROP TABLE t"; }, "synchronous takes"},
      {"a negative wait", [](db::DatabaseOptions& o) { o.busyTimeoutMs = -1; }, "busy_timeout takes"},
      {"a cache past the limit", [](db::DatabaseOptions& o) { o.cacheKiB = 1L << 40; }, "cache_size takes"},
      {"read only in memory",
       [](db::DatabaseOptions& o) {
         o.location = db::DatabaseOptions::Location::Memory;
         o.readOnly = true;
       },
       "read_only needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<db::DatabaseOptions> options = db::DatabaseOptions::parse("sqlite:" + file);
    ASSERT_TRUE(options);
    c.change(*options);
    std::string error;
    EXPECT_FALSE(db::Database::open(*options, &error));
    EXPECT_NE(error.find(c.found), std::string::npos) << error;
  }
  // The check passes what parse passes, and the database is untouched.
  auto options = db::DatabaseOptions::parse("sqlite:" + file);
  ASSERT_TRUE(options && options->check());
  options->synchronous = "NORMAL";
  std::string error;
  auto database = db::Database::open(*options, &error);
  ASSERT_TRUE(database) << error;
  EXPECT_EQ(database->exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)", &error), db::kOk) << error;
}

// SQLite files: opening changes nothing, WAL comes with the catalogue, a
// read-only open leaves no trace, and a database of another kind is named.
class SqliteFiles : public DatabaseTest {
 protected:
  std::string journalMode(const std::string& path) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &statement, nullptr);
    std::string mode = sqlite3_step(statement) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                           : "?";
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return mode;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(SqliteFiles, OpeningLeavesAFileAsItIsUntilTheCatalogueIsCreated) {
  const std::string path = m_dir.file("foreign.sqlite");
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle, "CREATE TABLE other (a); INSERT INTO other VALUES (1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  const std::string before = slurp(path);
  for (const std::string& url : {"sqlite:" + path, "sqlite:" + path + "?read_only=1", path}) {
    SCOPED_TRACE(url);
    std::string error;
    EXPECT_FALSE(openExistingCatalogue(url, &error));
    EXPECT_NE(error.find("not a catalogue"), std::string::npos) << error;
    EXPECT_NE(error.find("repdb init"), std::string::npos) << error;
    EXPECT_TRUE(openCatalogue(url, &error)) << error;  // may be made one
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(journalMode(path), "delete");
  }
  std::string error;
  std::shared_ptr<db::Database> database = db::Database::open("sqlite:" + path, &error);
  ASSERT_TRUE(database) << error;
  ASSERT_EQ(createCatalogue(*database, &error), db::kOk) << error;
  database.reset();
  EXPECT_EQ(journalMode(path), "wal");

  // Read only: reads, refuses writes, and leaves neither the file nor a log changed.
  const std::string catalogue = slurp(path);
  database = openExistingCatalogue("sqlite:" + path + "?read_only=1", &error);
  ASSERT_TRUE(database) << error;
  db::Database::setDefault(database);
  ApplicationDirsDB dirs;
  unsigned int count = 99;
  EXPECT_TRUE(dirs.getNRows(nullptr, count, nullptr));
  EXPECT_EQ(count, 0u);
  YLApplicationDirs_t row = makeDir(1, "/refused");
  EXPECT_FALSE(dirs.insert(row, nullptr));
  EXPECT_EQ(dirs.m_dbError.m_errorCode, db::kReadOnly);
  db::Database::setDefault(nullptr);
  database.reset();
  EXPECT_EQ(slurp(path), catalogue);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
}

class SchemaCheck : public StorageTest {};

TEST_P(SchemaCheck, OnlyAMissingVersionTableMeansNotCreatedYet) {
  struct Case {
    const char* name;
    const char* sql;  // run on a database with the catalogue
    int lenient;      // verifySchema
    int strict;       // verifySchema that requires the tables
  } cases[] = {
      {"the catalogue", "SELECT 1", db::kOk, db::kOk},
      {"no version table", "DROP TABLE ZrSchemaVersion", db::kOk, db::kNoSchema},
      {"a version table of another layout",
       "DROP TABLE ZrSchemaVersion; CREATE TABLE ZrSchemaVersion (name TEXT, rel INTEGER)", db::kSchemaVersion,
       db::kSchemaVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_EQ(createCatalogue(*m_db, &error), db::kOk) << error;
    ASSERT_EQ(m_db->exec(c.sql, &error), db::kOk) << error;
    error.clear();
    EXPECT_EQ(m_db->verifySchema(catalogueTables(), &error), c.lenient) << error;
    if (c.lenient == db::kSchemaVersion) {
      EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    }
    EXPECT_EQ(m_db->verifySchema(catalogueTables(), &error, true), c.strict) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Storages, SchemaCheck, fileAndServer(), storageName);

}  // namespace
}  // namespace divu::test
