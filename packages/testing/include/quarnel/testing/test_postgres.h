// A throwaway PostgreSQL server for the journal's and the fleet's tests: its own data
// folder and Unix socket folder under /tmp, no TCP, run as "nobody" when the tests run
// as root.
#pragma once

#include <filesystem>
#include <string>

namespace quarnel::testing {

class TestPostgres {
 public:
  // initdb and start; a failure ends the test with a fatal assertion in start().
  TestPostgres();
  ~TestPostgres();
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  // Each returns true when the server did what was asked.
  [[nodiscard]] bool start();
  [[nodiscard]] bool stop();

  // The URL of database `db` as `user` over the private socket.
  [[nodiscard]] std::string url(const std::string& db, const std::string& user) const;

  // Runs SQL as the superuser in `db` and returns psql's unaligned, tuples-only output
  // (without the last line feed), or "ERROR: ..." when psql failed.
  [[nodiscard]] std::string sql(const std::string& db, const std::string& statements) const;

  // A database "fleet" and a role "agent" that may only connect and create in its
  // public schema (no superuser, no CREATEDB).
  [[nodiscard]] bool makeFleetDatabase() const;

  // From now on `user` must give `password` (SCRAM) to connect over the socket.
  [[nodiscard]] bool requirePassword(const std::string& user, const std::string& password);

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace quarnel::testing
