// Soak test of quarnel-mcp: thousands of mixed tool calls (search, describe, quote, and
// paid calls against the local demonstration marketplace) at several numbers of requests
// in flight, over one server process. Checks that every request gets exactly one
// response, that each result is the expected success or error, that the marketplace saw
// exactly one payment per paid call, and, when a bound is given, that the server's
// resident memory grows by less than the bound after the warm-up. It reports the server's
// resident memory at the start, after the warm-up and at the end, and its peak.
//
//   mcp_soak --mcp PROGRAM --market PROGRAM [--calls N] [--levels 1,4,16]
//            [--rss-bound-kib K] [--only-search]
//
// --only-search makes every call a search (a long session of the commonest call).
//
// It stores a fresh payment key, so it runs only inside scripts/with-test-keyring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/signer.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "mcp_soak: " << why << "\n";
  std::exit(1);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, for writing
  int out = -1;  // its standard output, for reading
};

// Starts a program; with pipes, its standard input and output are ours to use.
Child spawn(const std::vector<std::string>& argv, bool pipes) {
  int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  if (pipes && (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)) {
    die("no pipes");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    // A soak that dies (a failed check, a sanitizer report) takes its children with it:
    // a marketplace left running would hold the test runner's output pipe open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (pipes) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
    } else {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execv(args[0], args.data());
    std::perror("exec");
    ::_exit(127);
  }
  Child child{.pid = pid};
  if (pipes) {
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
  }
  return child;
}

int waitFor(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field in kB of /proc/PID/status: "VmRSS" (resident now) or "VmHWM" (peak).
long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  die("no " + std::string(field) + " for the server");
}

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

// GET of a path on the marketplace; the body of a 200 answer.
std::string httpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("cannot reach the marketplace");
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    die("cannot ask the marketplace");
  }
  std::string answer;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, n);
  ::close(fd);
  const auto body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) die("ledger: " + answer);
  return answer.substr(body + 4);
}

struct Market {
  Child child;
  std::string baseURL;
  int port = 0;
};

Market startMarket(const std::string& program, const fs::path& dir) {
  const fs::path ready = dir / "base-url";
  Market market;
  market.child = spawn({program, "--listen", "127.0.0.1:0", "--ready-file", ready.string()}, false);
  for (int i = 0; i < 2000 && market.baseURL.empty(); ++i) {
    std::ifstream(ready) >> market.baseURL;
    if (market.baseURL.empty()) std::this_thread::sleep_for(10ms);
  }
  if (market.baseURL.empty()) die("the demonstration marketplace did not start");
  market.port = std::stoi(market.baseURL.substr(market.baseURL.rfind(':') + 1));
  return market;
}

// The line-delimited JSON-RPC connection to the server.
class Connection {
 public:
  explicit Connection(Child child) : child_(child) {}

  void send(const json::value& message) {
    std::string line = json::serialize(message) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(child_.in, rest.data(), rest.size());
      if (n <= 0) die("the server stopped reading");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line from the server; nullopt at its end of output or after the limit.
  std::optional<std::string> readLine(std::chrono::seconds limit) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{child_.out, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(limit.count() * 1000)) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(child_.out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void closeInput() {
    ::close(child_.in);
    child_.in = -1;
  }

 private:
  Child child_;
  std::string buffer_;
};

enum class Expect { Success, ToolError };

struct Call {
  std::string tool;
  json::object arguments;
  Expect expect = Expect::Success;
};

// The i-th call of the mix: four in ten search, two describe, two quote, one pays, and
// one asks about a service that does not exist.
// With --only-search, every call is a search.
bool onlySearch = false;

Call mixedCall(int i) {
  static const char* const kQueries[] = {"echo", "checksum", "json", "file", "safety", "zzz"};
  switch (onlySearch ? 0 : i % 10) {
    case 0: case 1: case 2: case 3:
      return {"search_services", {{"query", kQueries[i % 6]}, {"limit", 1 + i % 20}}};
    case 4: case 5:
      return {"describe_service", {{"serviceRef", i % 2 ? "echo-json@2" : "file-checksum"}}};
    case 6: case 7:
      return {"quote_service", {{"serviceRef", i % 2 ? "echo-json@2" : "file-checksum@1"}}};
    case 8:
      return {"call_service",
              {{"serviceRef", "echo-json@2"},
               {"params", {{"json", {{"n", i}, {"text", std::string(i % 200, 'x')}}}}},
               {"maxAmountAtomic", "1000"}}};
    default:
      return {"describe_service", {{"serviceRef", "no-such-service-" + std::to_string(i)}},
              Expect::ToolError};
  }
}

struct Tally {
  int sent = 0;
  int answered = 0;
  int paid = 0;
  std::set<std::string> orderIDs;
  std::vector<std::string> faults;
};

// Sends calls [first, first+count) keeping `level` requests in flight, and reads every
// response; checks each against what its request expects.
void drive(Connection& server, int first, int count, int level, Tally& tally) {
  std::map<std::int64_t, Expect> waiting;
  std::map<std::int64_t, bool> paying;
  int next = first;
  const int end = first + count;
  auto sendNext = [&] {
    const Call call = mixedCall(next);
    const std::int64_t id = next + 1;  // 0 is the initialize request
    server.send(json::object{{"jsonrpc", "2.0"},
                             {"id", id},
                             {"method", "tools/call"},
                             {"params", {{"name", call.tool}, {"arguments", call.arguments}}}});
    waiting[id] = call.expect;
    paying[id] = call.tool == "call_service";
    ++tally.sent;
    ++next;
  };
  while (next < end && static_cast<int>(waiting.size()) < level) sendNext();
  while (!waiting.empty()) {
    const auto line = server.readLine(60s);
    if (!line) die("no response within 60 s; " + std::to_string(waiting.size()) + " unanswered");
    json::value message;
    try {
      message = json::parse(*line);
    } catch (const std::exception&) {
      die("not JSON: " + *line);
    }
    const auto* object = message.if_object();
    if (object == nullptr) die("not an object: " + *line);
    if (!object->contains("id")) continue;  // a notification
    const auto* id = object->at("id").if_int64();
    if (id == nullptr || !waiting.contains(*id)) die("a response to no open request: " + *line);
    ++tally.answered;
    const Expect expect = waiting[*id];
    const bool paid = paying[*id];
    waiting.erase(*id);
    paying.erase(*id);
    const auto* result = object->contains("result") ? object->at("result").if_object() : nullptr;
    const bool isError = result == nullptr ||
                         (result->contains("isError") && result->at("isError") == true);
    if (isError != (expect == Expect::ToolError) && tally.faults.size() < 5) {
      tally.faults.push_back(*line);
    }
    if (paid && !isError) {
      ++tally.paid;
      const auto* content = result->if_contains("structuredContent");
      const auto* order = content && content->is_object() ? content->as_object().if_contains("orderId")
                                                          : nullptr;
      if (order == nullptr || !order->is_string()) {
        tally.faults.push_back("a paid call without an order id: " + *line);
      } else if (!tally.orderIDs.insert(std::string(order->as_string())).second) {
        tally.faults.push_back("an order id twice: " + *line);
      }
    }
    if (next < end) sendNext();
  }
}

std::vector<int> parseLevels(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoi(part));
  if (out.empty()) die("--levels needs numbers");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mcp, marketProgram, levelsText = "1,4,16";
  int calls = 3000;
  long rssBoundKiB = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--only-search") {
      onlySearch = true;
      --i;
      continue;
    }
    if (i + 1 == argc) die("option " + name + " needs a value");
    const std::string value = argv[i + 1];
    if (name == "--mcp") mcp = value;
    else if (name == "--market") marketProgram = value;
    else if (name == "--calls") calls = std::stoi(value);
    else if (name == "--levels") levelsText = value;
    else if (name == "--rss-bound-kib") rssBoundKiB = std::stol(value);
    else die("unknown option " + name);
  }
  if (mcp.empty() || marketProgram.empty()) die("usage: mcp_soak --mcp PROGRAM --market PROGRAM ...");
  if (std::getenv("QUARNEL_THROWAWAY_KEYRING") == nullptr) {
    die("refusing to store a key outside scripts/with-test-keyring");
  }
  const std::vector<int> levels = parseLevels(levelsText);
  ::signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/quarnel-soak-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("no temporary folder");
  const fs::path dir = pattern;
  Market market = startMarket(marketProgram, dir);

  // A fresh key for the default profile; the buyer's balance covers every paid call.
  const auto key = quarnel::toHex(quarnel::keccak256("quarnel soak " + std::to_string(::getpid())));
  if (auto stored = quarnel::KeyringSignerStore().Import("default", key); !stored) {
    die("cannot store the key: " + stored.error().text());
  }

  const Child child = spawn({mcp, "--base-url", market.baseURL}, true);
  Connection server(child);
  server.send(json::object{
      {"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
      {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object{}},
                  {"clientInfo", {{"name", "mcp-soak"}, {"version", "1"}}}}}});
  if (!server.readLine(30s)) die("no answer to initialize");
  server.send(json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const long startKiB = residentKiB(child.pid);

  // A fifth of the calls warm up, spread over every level; the rest are measured.
  Tally tally;
  const int warmup = calls / 5;
  int next = 0;
  const auto started = std::chrono::steady_clock::now();
  auto run = [&](int total) {
    for (std::size_t l = 0; l < levels.size(); ++l) {
      const int share = total / static_cast<int>(levels.size()) +
                        (l + 1 == levels.size() ? total % static_cast<int>(levels.size()) : 0);
      drive(server, next, share, levels[l], tally);
      next += share;
    }
  };
  run(warmup);
  const long warmKiB = residentKiB(child.pid);
  run(calls - warmup);
  const long endKiB = residentKiB(child.pid);
  const long peakKiB = statusKiB(child.pid, "VmHWM");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  server.closeInput();
  const auto extra = server.readLine(30s);
  const int serverStatus = waitFor(child.pid, 30s);
  const json::value ledger = json::parse(httpGet(market.port, "/_demo/ledger"));
  ::kill(market.child.pid, SIGTERM);
  waitFor(market.child.pid, 10s);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  const auto paidCalls = ledger.as_object().at("paidCalls").to_number<std::int64_t>();
  const auto paymentHeaders = ledger.as_object().at("paymentHeadersReceived").to_number<std::int64_t>();
  std::cout << "mcp_soak: " << tally.sent << " calls at levels " << levelsText << " in " << seconds
            << " s; " << tally.paid << " paid; server RSS " << startKiB << " KiB at the start, "
            << warmKiB << " KiB after warm-up, " << endKiB << " KiB at the end (growth "
            << endKiB - warmKiB << " KiB), peak " << peakKiB << " KiB\n";

  std::vector<std::string> failures = tally.faults;
  if (tally.sent != calls || tally.answered != calls) {
    failures.push_back("sent " + std::to_string(tally.sent) + ", answered " +
                       std::to_string(tally.answered) + " of " + std::to_string(calls));
  }
  if (extra) failures.push_back("a line after the last response: " + *extra);
  if (serverStatus != 0) failures.push_back("the server ended with status " + std::to_string(serverStatus));
  int expectedPaid = 0;
  for (int i = 0; i < calls; ++i) expectedPaid += mixedCall(i).tool == "call_service";
  if (tally.paid != expectedPaid || paidCalls != expectedPaid || paymentHeaders != expectedPaid) {
    failures.push_back("paid calls: " + std::to_string(tally.paid) + " settled, marketplace saw " +
                       std::to_string(paidCalls) + " paid calls and " + std::to_string(paymentHeaders) +
                       " payment headers; expected " + std::to_string(expectedPaid));
  }
  if (rssBoundKiB > 0 && endKiB - warmKiB >= rssBoundKiB) {
    failures.push_back("resident memory grew by " + std::to_string(endKiB - warmKiB) +
                       " KiB after the warm-up; the bound is " + std::to_string(rssBoundKiB) + " KiB");
  }
  for (const auto& f : failures) std::cerr << "mcp_soak: FAILED: " << f << "\n";
  return failures.empty() ? 0 : 1;
}
