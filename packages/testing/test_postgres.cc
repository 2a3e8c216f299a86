/*
 * Runs a private PostgreSQL server in a temporary folder for as long as the object lives. The
 * constructor creates the data folder and starts the server; the destructor stops it and deletes
 * everything. All work goes through the PostgreSQL command-line tools, each run as a child process
 * with its output in a file of that folder. Clients connect through a Unix socket there.
 */
#include "quarnel/testing/test_postgres.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "quarnel/testing/temp_dir.h"

namespace quarnel::testing {
namespace {

constexpr int kPort = 5432;  // the socket is in a private folder, so any port will do

// The environment variable wins over the path set at build time; an empty one counts as unset.
std::string bindir() {
  const char* env = std::getenv("QUARNEL_PG_BINDIR");
  return env != nullptr && *env != '\0' ? env : QUARNEL_PG_BINDIR;
}

// Runs argv (as "nobody" when we are root and asUser is set) with its output in
// `output`; returns its exit status, or -1.
int run(std::vector<std::string> argv, const std::filesystem::path& output, bool asUser) {
  // PostgreSQL refuses to run its server as root, so the command becomes "runuser -u nobody --
  // .../initdb ...".
  if (asUser && geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails, so a missing tool shows up as status 127.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


}  // namespace

TestPostgres::TestPostgres() {
  std::string templ = "/tmp/quarnel-pg-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return;
  dir_ = templ;
  // mkdtemp makes the folder accessible to its owner only, so "nobody" must own it to create the
  // data in it.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
  }
  const int status =
      run({bindir() + "/initdb", "-D", (dir_ / "data").string(), "-U", "postgres", "-A", "trust",
           "-E", "UTF8", "--no-sync", "--no-instructions"},
          dir_ / "initdb.log", true);
  ok_ = status == 0 && start();
}

TestPostgres::~TestPostgres() {
  if (dir_.empty()) return;
  // Immediate mode skips the clean shutdown, which loses nothing here as the data is deleted next.
  if (ok_) {
    (void)run({bindir() + "/pg_ctl", "-D", (dir_ / "data").string(), "-m", "immediate", "-w",
               "stop"},
              dir_ / "stop.log", true);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool TestPostgres::start() {
  if (dir_.empty()) return false;
  // An empty listen_addresses turns TCP off, leaving the socket that -k places in the folder.
  // fsync=off gives up crash durability for speed.
  const std::string options = "-k " + dir_.string() + " -p " + std::to_string(kPort) +
                              " -c listen_addresses= -c fsync=off";
  return run({bindir() + "/pg_ctl", "-D", (dir_ / "data").string(), "-l",
              (dir_ / "server.log").string(), "-o", options, "-w", "start"},
             dir_ / "start.log", true) == 0;
}

// Fast mode disconnects clients but shuts down cleanly, so start can bring the same data up again.
bool TestPostgres::stop() {
  return run({bindir() + "/pg_ctl", "-D", (dir_ / "data").string(), "-m", "fast", "-w", "stop"},
             dir_ / "stop.log", true) == 0;
}

std::string TestPostgres::url(const std::string& db, const std::string& user) const {
  return "postgresql:///" + db + "?host=" + dir_.string() + "&port=" + std::to_string(kPort) +
         "&user=" + user;
}

// Returns bare rows, so "SELECT 1, 2" gives "1|2" and a statement without output gives "".
// Failures start with "ERROR: ", which is why callers compare with "" for success.
std::string TestPostgres::sql(const std::string& db, const std::string& statements) const {
  const auto out = dir_ / "psql.out";
  const int status = run({bindir() + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                          "-d", url(db, "postgres"), "-c", statements},
                         out, false);
  std::string text = readFile(out);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return status == 0 ? text : "ERROR: " + text;
}

bool TestPostgres::makeFleetDatabase() const {
  // The role must exist before the grant, and the grant must run inside "fleet", since each
  // database has its own public schema.
  return sql("postgres", "CREATE ROLE agent LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE") == "" &&
         sql("postgres", "CREATE DATABASE fleet") == "" &&
         sql("fleet", "GRANT USAGE, CREATE ON SCHEMA public TO agent") == "";
}

bool TestPostgres::requirePassword(const std::string& user, const std::string& password) {
  if (sql("postgres", "ALTER ROLE " + user + " PASSWORD '" + password + "'") != "") return false;
  const auto hba = dir_ / "data" / "pg_hba.conf";
  const std::string rest = readFile(hba);
  {
    std::ofstream out(hba, std::ios::trunc);
    // PostgreSQL applies the first matching line, so the new rule has to precede the "trust" lines
    // that initdb wrote.
    out << "local all " << user << " scram-sha-256\n" << rest;
    if (!out) return false;
  }
  // The block above has closed the file by now, so the reload reads the complete rules.
  return run({bindir() + "/pg_ctl", "-D", (dir_ / "data").string(), "-w", "reload"},
             dir_ / "reload.log", true) == 0;
}

}  // namespace quarnel::testing
