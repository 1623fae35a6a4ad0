// The load tool's PostgreSQL side: the same workloads on tables
// docs(id bigserial primary key, doc jsonb) and docs_insert (same shape),
// with expression indexes on doc->>'name' and ((doc->>'age')::int), through
// libpq with prepared statements, on the server's durable defaults
// (synchronous_commit on, fsync on).
#pragma once

#include <memory>
#include <string>

#include "workload.h"

namespace corvane::bench {

class PostgresTarget : public Target {
 public:
  // `conninfo` is a libpq connection string; it must name a 127.0.0.1 host.
  explicit PostgresTarget(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  std::string Name() const override { return "postgres"; }
  void Load(int64_t docs) override;
  std::unique_ptr<Session> Open() override;

 private:
  std::string conninfo_;
};

}  // namespace corvane::bench
