#include "session.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "message_reader.h"
#include "protocol.h"
#include "quarnel/json/writer.h"

namespace quarnel::mcp {
namespace json = boost::json;

const ErrorKind ErrOutputClosed{"output closed"};
const ErrorKind ErrClientRequest{"client request"};
const ErrorKind ErrConnectionClosed{"connection closed"};

namespace {

// A request at least this large gives its memory back to the system when it ends.
constexpr std::size_t kLargeRequestBytes = std::size_t{1} << 20;

// Ids and progress tokens: a string or an integer that 64 bits hold, so that it is
// written back exactly as it came.
bool isValidId(const json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// The "_meta.progressToken" of a request's params, when it has a valid one.
std::optional<json::value> progressToken(const std::optional<json::value>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  const json::value* meta = params->get_object().if_contains("_meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const json::value* token = meta->get_object().if_contains("progressToken");
  if (token == nullptr || !isValidId(*token)) return std::nullopt;
  return *token;
}

// "300 ms", or "5 min" and "90 s" when whole.
std::string durationText(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

bool acceptsFormElicitation(const json::object& clientCapabilities) {
  const json::value* elicitation = clientCapabilities.if_contains("elicitation");
  if (elicitation == nullptr || !elicitation->is_object()) return false;
  const json::object& modes = elicitation->get_object();
  return modes.empty() || modes.contains("form");
}

// An answer the client gives to a request of the server.
struct Session::Outbound {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Result<json::value>> answer;

  void settle(Result<json::value> result) {
    {
      std::lock_guard lock(mutex);
      if (answer) return;
      answer = std::move(result);
    }
    answered.notify_all();
  }
};

// What a running request's call sees of the connection.
class Session::RequestSession final : public ToolSession {
 public:
  RequestSession(Session& session, const Context& ctx, std::optional<json::value> token,
                 const std::atomic<bool>& abandoned)
      : session_(session), ctx_(ctx), token_(std::move(token)), abandoned_(abandoned) {}

  const Context& context() const override { return ctx_; }

  json::object clientCapabilities() const override {
    std::lock_guard lock(session_.capabilitiesMutex_);
    return session_.clientCapabilities_;
  }

  void progress(double progress, std::optional<double> total, std::string_view message) override {
    if (!token_ || abandoned()) return;
    json::object params;
    {
      std::lock_guard lock(mutex_);
      if (last_ && progress <= *last_) return;
      last_ = progress;
      params["progressToken"] = *token_;
      params["progress"] = progress;
      if (total) params["total"] = *total;
      if (!message.empty()) params["message"] = message;
      // Sent under the lock so that the client sees the amounts in order.
      session_.send(notification("notifications/progress", std::move(params)));
    }
  }

  void log(LogLevel level, std::string_view logger, json::value data) override {
    if (abandoned()) return;
    json::object params;
    params["level"] = logLevelName(level);
    if (!logger.empty()) params["logger"] = logger;
    params["data"] = std::move(data);
    session_.send(notification("notifications/message", std::move(params)), level);
  }

  Result<json::value> request(const Context& ctx, std::string_view method,
                              json::object params) override {
    return session_.ask(ctx, method, std::move(params));
  }

  // True once the client cancelled the request: it hears nothing more about it.
  [[nodiscard]] bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  Session& session_;
  const Context& ctx_;
  const std::optional<json::value> token_;
  const std::atomic<bool>& abandoned_;
  std::mutex mutex_;
  std::optional<double> last_;
};

Session::Session(const Implementation& info, const ToolRegistry& tools,
                 const ServerLimits& limits, Context ctx, LineWriter write,
                 std::function<void()> onWriteFailure)
    : info_(info),
      tools_(tools),
      limits_(limits),
      ctx_(std::move(ctx)),
      write_(std::move(write)),
      onWriteFailure_(std::move(onWriteFailure)),
      readingThread_(std::this_thread::get_id()) {
  try {
    writer_ = std::thread([this] { writeOut(); });
  } catch (const std::system_error&) {
    // Without a writer thread every message is written by the thread that sends it.
  }
}

Session::~Session() { close(); }

void Session::handle(Result<json::value> message, std::size_t bytes) {
  if (!message) {
    if (message.error().is(ErrMessageTooLarge)) {
      sendError(nullptr, kInvalidRequest, "invalid request: " + message.error().text());
    } else {
      sendError(nullptr, kParseError, "parse error: " + message.error().text());
    }
    return;
  }
  if (message->is_array()) {
    sendError(nullptr, kInvalidRequest, "invalid request: batches are not supported");
    return;
  }
  json::object* fields = message->if_object();
  if (fields == nullptr) {
    sendError(nullptr, kInvalidRequest, "invalid request: a message must be a JSON object");
    return;
  }
  const json::value* id = fields->if_contains("id");
  const json::value* method = fields->if_contains("method");
  // A response, to a request of the server's or to nothing: it is never answered.
  if (id != nullptr && method == nullptr && (fields->contains("result") || fields->contains("error"))) {
    handleResponse(*fields);
    return;
  }
  if (id != nullptr && !isValidId(*id)) {
    sendError(nullptr, kInvalidRequest,
              "invalid request: \"id\" must be a string or an integer of at most 64 bits");
    return;
  }
  const json::value replyId = id != nullptr ? *id : json::value(nullptr);
  const json::value* version = fields->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    sendError(replyId, kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"");
    return;
  }
  if (method == nullptr || !method->is_string()) {
    sendError(replyId, kInvalidRequest, "invalid request: \"method\" must be a string");
    return;
  }
  json::value* params = fields->if_contains("params");
  if (params != nullptr && !params->is_object() && !params->is_array()) {
    sendError(replyId, kInvalidRequest,
              "invalid request: \"params\" must be an object or an array");
    return;
  }

  const std::string_view name = view(method->get_string());
  if (id == nullptr) {
    handleNotification(name, params);
  } else {
    handleRequest(*id, name, params, bytes);
  }
}

void Session::handleRequest(const json::value& id, std::string_view name,
                            json::value* params, std::size_t bytes) {
  if (name == "initialize") {
    if (initialized_) {
      sendError(id, kInvalidRequest, "invalid request: the session is already initialized");
      return;
    }
    RpcResult result = initialize(info_, params);
    if (result) {
      initialized_ = true;
      const json::value* capabilities = params->get_object().if_contains("capabilities");
      std::lock_guard lock(capabilitiesMutex_);
      clientCapabilities_ =
          capabilities != nullptr && capabilities->is_object() ? capabilities->get_object()
                                                               : json::object();
    }
    send(response(id, result));
  } else if (std::optional<RpcResult> result = answerAtOnce(tools_, name)) {
    // Cheap answers that must not wait behind slow calls.
    send(response(id, *result));
  } else if (name == "logging/setLevel") {
    // Here rather than on a worker, so that it binds every message sent after it.
    const auto level = requestedLogLevel(params);
    if (!level) {
      send(response(id, std::unexpected(level.error())));
    } else {
      // Set under the write lock with its answer queued: a log message queued after
      // the answer has been judged by the new level.
      writeLine(protocolJson(response(id, json::object())), [&] {
        logLevel_.store(static_cast<int>(*level), std::memory_order_relaxed);
        return true;
      });
    }
  } else {
    start(Job{.id = id,
              .key = protocolJson(id),
              .serial = 0,
              .method = std::string(name),
              // Moved, not copied: a large request is held once.
              .params = params != nullptr ? std::optional(std::move(*params)) : std::nullopt,
              .ctx = Context::background(),
              .bytes = bytes,
              .abandoned = nullptr});
  }
}

void Session::handleNotification(std::string_view method, const json::value* params) {
  // "notifications/initialized" and any other notification need no action.
  if (method != "notifications/cancelled" || params == nullptr || !params->is_object()) return;
  const json::value* requestId = params->get_object().if_contains("requestId");
  if (requestId == nullptr || !isValidId(*requestId)) return;
  const std::string key = protocolJson(*requestId);
  std::lock_guard lock(mutex_);
  const auto [first, last] = running_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    it->second.abandoned->store(true, std::memory_order_release);
    it->second.cancel();
  }
}

void Session::handleResponse(const json::object& fields) {
  std::shared_ptr<Outbound> waiting;
  {
    std::lock_guard lock(mutex_);
    const auto it = outbound_.find(protocolJson(fields.at("id")));
    if (it == outbound_.end()) return;
    waiting = it->second;
    outbound_.erase(it);
  }
  if (const json::value* result = fields.if_contains("result")) {
    waiting->settle(*result);
    return;
  }
  std::string message = "the client answered with an error";
  if (const json::value* error = fields.if_contains("error"); error && error->is_object()) {
    if (const json::value* text = error->get_object().if_contains("message");
        text && text->is_string()) {
      message = std::string(view(text->get_string()));
    }
  }
  waiting->settle(std::unexpected(Error(ErrClientRequest, std::move(message))));
}

void Session::start(Job job) {
  auto [ctx, cancel] = Context::withCancel(ctx_);
  job.ctx = std::move(ctx);
  job.abandoned = std::make_shared<std::atomic<bool>>(false);
  std::unique_lock lock(mutex_);
  if (closing_) return;
  if (running_.contains(job.key)) {
    lock.unlock();
    sendError(job.id, kInvalidRequest,
              "invalid request: id " + job.key + " belongs to a request still in progress");
    return;
  }
  const bool full = queue_.size() >= limits_.queuedRequests ||
                    (!queue_.empty() && queuedBytes_ + job.bytes > limits_.queuedBytes);
  if (full) {
    lock.unlock();
    sendError(job.id, kServerBusy, "server busy: too many requests in progress");
    return;
  }
  job.serial = nextSerial_++;
  running_.emplace(job.key, Running{job.serial, std::move(cancel), job.abandoned});
  queuedBytes_ += job.bytes;
  queue_.push_back(std::move(job));
  // A worker is started unless an idle one is left for this job: every idle worker
  // may already be promised to a job queued before it that it has not taken yet.
  if (idle_ < queue_.size() && workers_.size() < limits_.workers) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      if (workers_.empty()) {
        Job refused = std::move(queue_.back());
        queue_.pop_back();
        queuedBytes_ -= refused.bytes;
        lock.unlock();
        finishRequest(refused.key, refused.serial);
        sendError(refused.id, kInternalError,
                  std::string("internal error: starting a worker: ") + e.what());
        return;
      }
      // The workers already running will take it.
    }
  }
  lock.unlock();
  wake_.notify_one();
}

void Session::work() {
  for (;;) {
    std::unique_lock lock(mutex_);
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= job.bytes;
    lock.unlock();
    run(job);
    finishRequest(job.key, job.serial);
    if (job.bytes >= kLargeRequestBytes) {
      job = Job{};
      // The heap keeps the pages a large request needed unless asked to give them back.
      (void)::malloc_trim(0);
    }
  }
}

void Session::run(const Job& job) {
  RequestSession session(*this, job.ctx, progressToken(job.params), *job.abandoned);
  RpcResult result;
  try {
    result = dispatch(session, tools_, job.method, job.params ? &*job.params : nullptr);
  } catch (const std::exception& e) {
    result = std::unexpected(RpcError{kInternalError, std::string("internal error: ") + e.what()});
  } catch (...) {
    result = std::unexpected(RpcError{kInternalError, "internal error"});
  }
  // A request the client cancelled gets no answer.
  if (!session.abandoned()) send(response(job.id, result));
}

void Session::finishRequest(const std::string& idKey, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  const auto [first, last] = running_.equal_range(idKey);
  for (auto it = first; it != last; ++it) {
    if (it->second.serial == serial) {
      running_.erase(it);
      break;
    }
  }
}

void Session::cancelAll() {
  std::map<std::string, std::shared_ptr<Outbound>> waiting;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [key, running] : running_) running.cancel();
    waiting.swap(outbound_);
  }
  wake_.notify_all();
  for (auto& [key, outbound] : waiting) {
    outbound->settle(std::unexpected(Error(ErrConnectionClosed, "the client connection is closed")));
  }
}

void Session::close() {
  cancelAll();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  stopWriting();
}

void Session::stopWriting() {
  {
    std::lock_guard lock(writeMutex_);
    stopWriting_ = true;
  }
  outputReady_.notify_all();
  if (writer_.joinable()) writer_.join();
}

Result<json::value> Session::ask(const Context& ctx, std::string_view method, json::object params) {
  // Nothing is asked for a request that has already ended.
  if (std::optional<Error> done = ctx.err()) return fail(*done);
  auto waiting = std::make_shared<Outbound>();
  json::value id;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return fail(Error(ErrConnectionClosed, "the client connection is closed"));
    id = "quarnel-" + std::to_string(nextOutbound_++);
    key = protocolJson(id);
    outbound_.emplace(key, waiting);
  }
  json::object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  send(message);

  // The client's time to answer, and the caller's context, bound the wait.
  const auto [bounded, release] = Context::withDeadline(
      ctx, Context::Clock::now() +
               std::chrono::duration_cast<Context::Clock::duration>(limits_.clientRequestTimeout));
  std::unique_lock lock(waiting->mutex);
  // The context tells no one when it is cancelled, so it is looked at now and then.
  while (!waiting->answer && !bounded.done()) {
    waiting->answered.wait_for(lock, std::chrono::milliseconds(20));
  }
  release();
  if (waiting->answer) return *waiting->answer;
  lock.unlock();
  {
    std::lock_guard sessionLock(mutex_);
    outbound_.erase(key);
  }
  const Error why = ctx.done() ? *ctx.err()
                               : Error(ErrDeadlineExceeded, "the client did not answer within " +
                                                                durationText(limits_.clientRequestTimeout));
  send(notification("notifications/cancelled",
                    json::object{{"requestId", id}, {"reason", why.text()}}));
  return fail(why);
}

void Session::send(const json::value& message, std::optional<LogLevel> level) {
  if (!level) {
    writeLine(protocolJson(message), {});
    return;
  }
  // Judged under the write lock, so that a "logging/setLevel" answered before this
  // message is written always applies to it.
  writeLine(protocolJson(message), [this, severity = static_cast<int>(*level)] {
    return severity >= logLevel_.load(std::memory_order_relaxed);
  });
}

void Session::writeLine(std::string line, const std::function<bool()>& whileLocked) {
  std::unique_lock lock(writeMutex_);
  if (!writer_.joinable()) {
    // No writer thread: written here, under the lock.
    if (writeError_ || (whileLocked && !whileLocked())) return;
    if (Result<void> written = write_(line); !written) {
      writeError_ = written.error();
      lock.unlock();
      cancelAll();
      if (onWriteFailure_) onWriteFailure_();
    }
    return;
  }
  // The reading thread waits only when the client has left very much unread.
  const std::size_t room = std::this_thread::get_id() == readingThread_
                               ? 4 * limits_.pendingOutputBytes
                               : limits_.pendingOutputBytes;
  outputRoom_.wait(lock, [&] { return writeError_ || outputBytes_ < room; });
  if (writeError_) return;
  if (whileLocked && !whileLocked()) return;
  outputBytes_ += line.size();
  output_.push_back(std::move(line));
  lock.unlock();
  outputReady_.notify_one();
}

void Session::writeOut() {
  std::unique_lock lock(writeMutex_);
  for (;;) {
    outputReady_.wait(lock, [this] { return stopWriting_ || !output_.empty(); });
    if (output_.empty()) return;
    const std::string line = std::move(output_.front());
    output_.pop_front();
    lock.unlock();
    Result<void> written = write_(line);
    lock.lock();
    outputBytes_ -= line.size();
    if (!written && !writeError_) {
      writeError_ = written.error();
      for (const std::string& dropped : output_) outputBytes_ -= dropped.size();
      output_.clear();
      lock.unlock();
      outputRoom_.notify_all();
      // Nobody can read the answers any more: stop the work that would produce them,
      // including requests that arrive before the reader stops.
      cancelAll();
      if (onWriteFailure_) onWriteFailure_();
      lock.lock();
      continue;
    }
    outputRoom_.notify_all();
  }
}

void Session::sendError(const json::value& id, int code, std::string message) {
  send(response(id, std::unexpected(RpcError{code, std::move(message)})));
}

std::optional<Error> Session::writeError() const {
  std::lock_guard lock(writeMutex_);
  return writeError_;
}

}  // namespace quarnel::mcp
