/*
 * Runs the PostgreSQL side of the benchmark through libpq. Load rebuilds the docs and docs_insert
 * tables over one connection, fills docs with batched multi-row inserts inside one transaction,
 * then indexes, analyzes and checkpoints. Open gives each worker a PgSession with its own
 * connection, which prepares every statement in kStatements before its first operation. Each
 * session method passes its arguments as text parameters to one prepared statement and returns the
 * count Run reports, and any server error ends the process through Die.
 */
#include "postgres_target.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

namespace corvane::bench {

namespace {

// The statements each session prepares, by name.
constexpr const char* kStatements[][2] = {
    {"insert", "INSERT INTO docs_insert (doc) VALUES ($1::jsonb)"},
    {"find_name", "SELECT doc FROM docs WHERE doc->>'name' = $1"},
    {"age_range",
     "SELECT doc FROM docs WHERE (doc->>'age')::int BETWEEN $1::int AND $1::int + 5 "
     "ORDER BY (doc->>'age')::int LIMIT 10"},
    {"find_city", "SELECT doc FROM docs WHERE doc->>'city' = $1"},
    {"group_city",
     "SELECT doc->>'city', sum((doc->>'score')::float8), avg((doc->>'age')::int) "
     "FROM docs GROUP BY doc->>'city'"},
    {"set_score",
     "UPDATE docs SET doc = jsonb_set(doc, '{score}', to_jsonb($2::float8)) "
     "WHERE doc->>'name' = $1"},
};

class PgConnection {
 public:
  explicit PgConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    // PQconnectdb returns a connection object even on failure, so this status check is what
    // catches a bad conninfo or an unreachable server.
    if (PQstatus(conn_) != CONNECTION_OK) Die(std::string("postgres: ") + PQerrorMessage(conn_));
  }
  ~PgConnection() { PQfinish(conn_); }

  void Exec(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(res, sql);
    PQclear(res);
  }

  void Prepare(const char* name, const char* sql) {
    PGresult* res = PQprepare(conn_, name, sql, 0, nullptr);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) Fail(res, sql);
    PQclear(res);
  }

  // Runs a prepared statement; returns the rows returned or changed.
  int64_t Run(const char* name, std::initializer_list<const char*> params) {
    std::vector<const char*> values(params);
    PGresult* res = PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(),
                                   nullptr, nullptr, 0);
    int64_t count = 0;
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
        count = PQntuples(res);
        break;
      case PGRES_COMMAND_OK:
        // For INSERT and UPDATE the count comes from the command tag, so an UPDATE that matches
        // two rows gives 2.
        count = std::atoll(PQcmdTuples(res));
        break;
      default:
        Fail(res, name);
    }
    PQclear(res);
    return count;
  }

 private:
  [[noreturn]] void Fail(PGresult* res, const std::string& what) {
    // The message is copied before PQclear because it points into the result being freed.
    std::string message = PQresultErrorMessage(res);
    PQclear(res);
    Die("postgres: " + what + ": " + message);
  }

  PGconn* conn_;
};

class PgSession : public Session {
 public:
  explicit PgSession(const std::string& conninfo) : conn_(conninfo) {
    // Prepared statements belong to one connection, so each session prepares all of them once,
    // outside the timed operations.
    for (const auto& [name, sql] : kStatements) conn_.Prepare(name, sql);
  }

  // Each temporary string behind c_str() lives until the end of the full expression, so it
  // outlasts the Run call that reads it.
  int64_t Insert(int64_t i) override { return conn_.Run("insert", {DocumentJSON(i).c_str()}); }
  int64_t FindName(int64_t i) override {
    return conn_.Run("find_name", {("user" + std::to_string(i)).c_str()});
  }
  int64_t AgeRange(int a) override { return conn_.Run("age_range", {std::to_string(a).c_str()}); }
  int64_t FindCity(int c) override {
    return conn_.Run("find_city", {("city" + std::to_string(c)).c_str()});
  }
  int64_t GroupByCity() override { return conn_.Run("group_city", {}); }
  int64_t SetScore(int64_t i, double score) override {
    return conn_.Run("set_score",
                     {("user" + std::to_string(i)).c_str(), std::to_string(score).c_str()});
  }

 private:
  PgConnection conn_;
};

}  // namespace

void PostgresTarget::Load(int64_t docs) {
  PgConnection conn(conninfo_);
  // Silences the notices that DROP TABLE IF EXISTS raises for a missing table.
  conn.Exec("SET client_min_messages = warning");
  for (const char* table : {"docs", "docs_insert"}) {
    std::string t = table;
    conn.Exec("DROP TABLE IF EXISTS " + t);
    conn.Exec("CREATE TABLE " + t + " (id bigserial PRIMARY KEY, doc jsonb)");
  }
  // With 2500 docs the batches start at 0, 1000 and 2000, and the last one holds 500 rows.
  constexpr int64_t kBatch = 1000;
  conn.Exec("BEGIN");
  for (int64_t first = 0; first < docs; first += kBatch) {
    std::string sql = "INSERT INTO docs (doc) VALUES ";
    for (int64_t i = first; i < std::min(docs, first + kBatch); ++i) {
      if (i > first) sql += ',';
      sql += "('" + DocumentJSON(i) + "')";  // the documents hold no quotes
    }
    conn.Exec(sql);
  }
  conn.Exec("COMMIT");
  // Indexes are built once after the bulk load instead of row by row. docs_insert is still empty
  // here, so its indexes already exist when the insert workload writes to it.
  for (const char* table : {"docs", "docs_insert"}) {
    std::string t = table;
    conn.Exec("CREATE INDEX ON " + t + " ((doc->>'name'))");
    conn.Exec("CREATE INDEX ON " + t + " (((doc->>'age')::int))");
    conn.Exec("ANALYZE " + t);
  }
  conn.Exec("CHECKPOINT");
}

std::unique_ptr<Session> PostgresTarget::Open() { return std::make_unique<PgSession>(conninfo_); }

}  // namespace corvane::bench
