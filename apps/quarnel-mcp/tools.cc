/*
 * Builds the MCP server through which an agent searches, quotes, pays for and tracks marketplace
 * services. newServer registers the list made by newTools, where each tool joins an input schema,
 * a decoder, a handler around the client and an encoder for the result. Paid calls take a longer
 * path: a chain of observers turns each stage into progress, log messages and journal records, and
 * the call passes through the guards when any are in force. Guards and journal are shared objects,
 * settled once in newTools before the tools are built.
 */
#include "tools.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "guarded_call.h"
#include "paid_wait_progress.h"
#include "quarnel/sdk/failure.h"
#include "quarnel/json/decode.h"
#include "quarnel/json/writer.h"
#include "quarnel/mcp/schema.h"
#include "quarnel/journal/payment_recorder.h"
#include "quarnel/base/text.h"
#include "quarnel/sdk/types.h"

namespace quarnel {
namespace json = boost::json;

namespace {

// A failure as the agent reads it: its own text first, then what else it carries
// (the service's message, the refused term, how to recover after a paid request).
template <class T>
Result<T> reported(Result<T> result) {
  // A success, or a failure that carries no details, passes through unchanged. Otherwise the new
  // error is made from the descriptive text alone, so any test of the error's kind has to come
  // before this call.
  if (result || failureDetails(result.error()).empty()) return result;
  return fail(Error(describeFailure(result.error())));
}

// The logger named in the log messages of a paid call.
constexpr std::string_view kLogger = "quarnel";

void logText(mcp::ToolSession& session, mcp::LogLevel level, std::string_view text) {
  session.log(level, kLogger, json::string(text));
}

// The tools' argument and result records, named by their JSON members.
struct searchInput {
  std::string query;
  // An absent limit is decoded as 0 and handed to SearchServices as 0; the default of 20 named in
  // the input schema is not filled in here.
  std::int64_t limit = 0;
};
struct describeInput {
  std::string serviceRef;
};
struct quoteInput {
  std::string serviceRef;
};
struct callInput {
  std::string serviceRef;
  json::object params;                        // empty when absent
  std::map<std::string, std::string> files;  // empty when absent
  // Stays text all the way to the client. Nothing in the decoder checks that it is a number.
  std::string maxAmountAtomic;
  std::string idempotencyKey;
};
struct orderInput {
  std::string orderId;
};
struct searchOutput {
  std::vector<ServiceSummary> services;
};
constexpr auto jsonTable(std::type_identity<searchOutput>) {
  // The encoder builds the result from this table, so a member added to searchOutput also needs an
  // entry here to appear in the JSON.
  return std::tuple{jsonMember<&searchOutput::services>("services")};
}

// --- Decoding arguments that have passed the input schema. Members are matched by
// their exact names; an absent optional member stays empty. The type checks repeat
// the schema's so that the decoder never trusts its caller.

std::unexpected<Error> decodeFailure(std::string_view member, std::string_view reason) {
  return fail("decoding " + quote(member) + ": " + std::string(reason));
}

// Absent and empty text give the same result, so callers cannot tell them apart. An explicit JSON
// null is not treated as absent: it is refused as not being a string.
Result<std::string> textMember(const json::object& arguments, std::string_view name) {
  const json::value* value = arguments.if_contains(name);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return decodeFailure(name, "want a string");
  return std::string(value->get_string());
}

// A JSON integer as a signed 64-bit integer; numbers beyond its range are refused
// rather than clamped.
Result<std::int64_t> integerMember(const json::object& arguments, std::string_view name) {
  const json::value* value = arguments.if_contains(name);
  if (value == nullptr) return 0;
  // The parser may hold a number in one of three forms. A signed integer is taken as it is. A
  // double is accepted when it is whole and in range, so 20.0 gives 20 and 2.5 is refused. An
  // unsigned integer, the form used for values above the signed maximum, falls through to the
  // refusal below.
  if (value->is_int64()) return value->get_int64();
  // This is 2^63, which a double holds exactly, while the largest signed value, 2^63 - 1, would
  // round up to it. The upper bound is therefore strict and the lower one is not: -2^63 converts,
  // 2^63 is refused. Converting a double outside the range would be undefined behaviour.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value->is_double()) {
    const double d = value->get_double();
    // NaN fails the first comparison, since it never equals itself, and the infinities fail one of
    // the range checks.
    if (std::trunc(d) == d && d >= -kTwo63 && d < kTwo63) return static_cast<std::int64_t>(d);
  }
  // A number of the wrong kind is quoted back to the caller; any other type gets the plain message
  // at the end.
  if (value->is_number()) {
    return decodeFailure(name, "the number " + protocolJson(*value) +
                                   " is not an integer of 64 bits");
  }
  return decodeFailure(name, "want an integer");
}

Result<json::object> objectMember(const json::object& arguments, std::string_view name) {
  const json::value* value = arguments.if_contains(name);
  if (value == nullptr) return json::object();
  if (!value->is_object()) return decodeFailure(name, "want an object");
  // Returns a copy, so the decoded input does not depend on the lifetime of the arguments.
  return value->get_object();
}

Result<std::map<std::string, std::string>> textMapMember(const json::object& arguments,
                                                         std::string_view name) {
  // An absent member comes back as an empty object, which gives an empty map below.
  QUARNEL_TRY(const json::object object, objectMember(arguments, name));
  std::map<std::string, std::string> texts;
  for (const auto& [key, value] : object) {
    // One bad entry refuses the whole map. The message names both the member and the key: for
    // files {"image": 5} it mentions "files" and "image".
    if (!value.is_string()) return decodeFailure(name, "want a string for " + quote(key));
    texts.insert_or_assign(std::string(key), std::string(value.get_string()));
  }
  return texts;
}

// QUARNEL_TRY leaves at the first failure, so when several members are wrong only the first one
// read is reported. Empty arguments succeed, with an empty query and a limit of 0.
Result<searchInput> decodeSearch(const json::object& arguments) {
  searchInput in;
  QUARNEL_TRY(in.query, textMember(arguments, "query"));
  QUARNEL_TRY(in.limit, integerMember(arguments, "limit"));
  return in;
}

template <class In>
Result<In> decodeServiceRef(const json::object& arguments) {
  // The one text member of describeInput and quoteInput is filled by position, so it must remain
  // the first member of both records.
  QUARNEL_TRY(std::string ref, textMember(arguments, "serviceRef"));
  return In{std::move(ref)};
}

Result<orderInput> decodeOrder(const json::object& arguments) {
  QUARNEL_TRY(std::string id, textMember(arguments, "orderId"));
  return orderInput{std::move(id)};
}

// Required members are left to the schema. An absent maxAmountAtomic would come out of this
// decoder as empty text, not as a failure.
Result<callInput> decodeCall(const json::object& arguments) {
  callInput in;
  QUARNEL_TRY(in.serviceRef, textMember(arguments, "serviceRef"));
  QUARNEL_TRY(in.params, objectMember(arguments, "params"));
  QUARNEL_TRY(in.files, textMapMember(arguments, "files"));
  QUARNEL_TRY(in.maxAmountAtomic, textMember(arguments, "maxAmountAtomic"));
  QUARNEL_TRY(in.idempotencyKey, textMember(arguments, "idempotencyKey"));
  return in;
}

// --- Encoding results: a record as the generic value that the library's JSON writer
// would write, built from its field table without the text.

template <class T>
Result<json::value> writtenJson(const T& record) {
  return toJsonValue(record);
}

// A paid call's result: it has been paid for, so a number in the service's answer that
// a double cannot hold is passed on as the text the service sent, never refused.
template <>
Result<json::value> writtenJson<CallResult>(const CallResult& record) {
  // For example, 1e400 is beyond the range of a double. This specialization has to stay above
  // callService, because the language requires it to be declared before the first use that would
  // instantiate the general template.
  return toJsonValue(record, &parseJsonKeepingHugeNumbers);
}

// --- Schemas.

mcp::SchemaProperty input(std::string name, json::value schema, std::string description,
                          bool required) {
  return {std::move(name), std::move(schema), std::move(description), required};
}

constexpr mcp::ToolAnnotations kReadOnly{
    .readOnlyHint = true, .idempotentHint = true, .openWorldHint = true};
// Leaves the read-only and idempotent hints at their defaults, so a client is not told that a paid
// call may be repeated freely.
constexpr mcp::ToolAnnotations kPaid{.destructiveHint = true, .openWorldHint = true};

// --- The tools.

mcp::Tool searchServices(const Client& client) {
  return {
      .name = "search_services",
      .title = "Search paid services",
      .description = "Search the published Quarnel service catalog. This does not sign or pay.",
      .annotations = kReadOnly,
      .inputSchema = mcp::recordSchema(
          {input("query", mcp::stringSchema(),
                 "Natural-language text matched against the service slug, name, and description.",
                 false),
           input("limit", mcp::integerSchema(),
                 "Maximum number of results, from 1 to 100. Defaults to 20.", false)}),
      .outputSchema = mcp::recordSchemaOf<searchOutput>(),
      .call = mcp::typedCall<searchInput, searchOutput>(
          decodeSearch,
          [client](const Context& ctx, searchInput in) -> Result<searchOutput> {
            QUARNEL_TRY(std::vector<ServiceSummary> found,
                        client.SearchServices(ctx, in.query, in.limit));
            // The list is wrapped in a record so that the result is a JSON object even when
            // nothing was found: {"services": []}.
            return searchOutput{std::move(found)};
          },
          writtenJson<searchOutput>),
  };
}

mcp::Tool describeService(const Client& client) {
  return {
      .name = "describe_service",
      .title = "Describe a paid service",
      .description = "Return the versioned input schema, file fields, payment terms and call "
                     "metadata for one published service. This does not sign or pay.",
      .annotations = kReadOnly,
      .inputSchema = mcp::recordSchema({input(
          "serviceRef", mcp::stringSchema(),
          "Published service slug or versioned reference, for example glimmet-safety-scan@3.",
          true)}),
      .outputSchema = mcp::anyObjectSchema(),
      .call = mcp::typedCall<describeInput, ServiceDescriptor>(
          decodeServiceRef<describeInput>,
          [client](const Context& ctx, describeInput in) {
            return client.DescribeService(ctx, in.serviceRef);
          },
          writtenJson<ServiceDescriptor>),
  };
}

mcp::Tool quoteService(const Client& client) {
  return {
      .name = "quote_service",
      .title = "Quote a paid service",
      .description = "Return the current published catalog price and receiver for a versioned "
                     "service. The live x402 challenge is revalidated before signing. This does "
                     "not sign or pay.",
      .annotations = kReadOnly,
      .inputSchema = mcp::recordSchema(
          {input("serviceRef", mcp::stringSchema(),
                 "Versioned published service reference, for example glimmet-safety-scan@3.",
                 true)}),
      .outputSchema = mcp::recordSchemaOf<Quote>(),
      .call = mcp::typedCall<quoteInput, Quote>(
          decodeServiceRef<quoteInput>,
          [client](const Context& ctx, quoteInput in) {
            // Adds the details carried by the error, such as a refused term, to the text the agent
            // reads.
            return reported(client.QuoteService(ctx, in.serviceRef));
          },
          writtenJson<Quote>),
  };
}

// A null guards pointer means that no guards are in force. The journal has to be a real object,
// which newTools ensures by putting the default in place of a null one.
mcp::Tool callService(const Client& client, std::shared_ptr<guards::Guards> guards,
                      std::shared_ptr<journal::Journal> journal) {
  std::string description =
      "Paid operation. Reads approved local files, verifies the live x402 challenge against the "
      "catalog and maxAmountAtomic, requests a local keyring signature, and calls the service. "
      "Never accepts a private key.";
  // The limits in force become part of the tool's description, so the agent can read them before
  // it tries a call.
  if (guards) description += "\n\n" + guardsDescription(guards->config());
  return {
      .name = "call_service",
      .title = "Pay for and call a service",
      .description = std::move(description),
      .annotations = kPaid,
      .inputSchema = mcp::recordSchema(
          {input("serviceRef", mcp::stringSchema(),
                 "Versioned published service reference returned by search_services or "
                 "describe_service.",
                 true),
           input("params", mcp::mapSchema(mcp::anySchema()),
                 "Non-file service parameters matching the descriptor input schema.", false),
           input("files", mcp::mapSchema(mcp::stringSchema()),
                 "Map of file field names to local paths. Paths must be inside a server "
                 "--file-root.",
                 false),
           input("maxAmountAtomic", mcp::stringSchema(),
                 "Required hard payment limit in token atomic units. The call fails instead of "
                 "exceeding it.",
                 true),
           input("idempotencyKey", mcp::stringSchema(),
                 "Optional stable 8-128 character ID. Reuse it only when recovering the same "
                 "call.",
                 false)}),
      .outputSchema = mcp::anyObjectSchema(),
      .call = mcp::typedCall<callInput, CallResult>(
          decodeCall,
          [client, guards, journal](mcp::ToolSession& session, callInput in) -> Result<CallResult> {
            // Declared before the options, and so destroyed after them and the observer they hold.
            PaidWaitProgress waiting(session);
            // Must be read before the key is moved into the options just below. A key of only
            // white space counts as not given.
            const bool keyGiven = !isBlank(in.idempotencyKey);
            CallOptions options{.ServiceRef = std::move(in.serviceRef),
                                .Parameters = std::move(in.params),
                                .Files = std::move(in.files),
                                .MaxAmountAtomic = std::move(in.maxAmountAtomic),
                                .IdempotencyKey = std::move(in.idempotencyKey),
                                .Expected = std::nullopt,
                                .Observer = waiting.observer(callReporter(session))};
            // Guards in force keep the journal themselves; otherwise every paid attempt
            // is recorded here, before anything is signed.
            if (!guards) {
              // The recorder is wrapped around the observer already in place, which itself
              // contains the progress and log reporter. Doing this with guards in force as well
              // would record the same attempt twice.
              options.Observer =
                  journal::recordingObserver(journal, {}, std::move(options.Observer), keyGiven);
            }
            // Both branches use up or lend the same options, so everything in them, the observer
            // included, must be complete by now.
            Result<CallResult> result =
                guards ? guardedCall(client, *guards, session, std::move(options))
                       : client.CallService(session.context(), options);
            // A failure after the paid request was sent has been logged at its stage.
            if (!result && !result.error().is(ErrPaymentMayHaveSettled)) {
              logText(session, mcp::LogLevel::Warning,
                      "paid call refused: " + describeFailure(result.error()));
            }
            return reported(std::move(result));
          },
          writtenJson<CallResult>),
      .argumentHint = callArgumentHint,
  };
}

mcp::Tool getOrder(const Client& client) {
  return {
      .name = "get_order",
      .title = "Get paid call order",
      .description = "Read the public status of a Quarnel order. This does not sign or pay.",
      .annotations = kReadOnly,
      .inputSchema = mcp::recordSchema({input(
          "orderId", mcp::stringSchema(), "Order identifier returned by call_service.", true)}),
      .outputSchema = mcp::anyObjectSchema(),
      .call = mcp::typedCall<orderInput, std::optional<json::object>>(
          decodeOrder,
          [client](const Context& ctx, orderInput in) {
            // The result type is optional, so a success without an order object goes on to the
            // encoder and is not turned into an error here.
            return client.GetOrder(ctx, in.orderId);
          },
          writtenJson<std::optional<json::object>>),
  };
}

}  // namespace

// The returned observer refers to the session without owning it, so it must not be kept beyond the
// tool call.
CallObserver callReporter(mcp::ToolSession& session) {
  return [&session](const CallEvent& event) -> Result<void> {
    // Counts only the stages that move the progress on. A complete call reports 1 to 5 out of 5;
    // authorising and failing are logged without a step of their own, so a failed call stays at
    // the last step it reached.
    constexpr double kStages = 5;
    const auto report = [&](double stage, const std::string& message) {
      session.progress(stage, kStages, message);
      logText(session, mcp::LogLevel::Info, message);
    };
    // Built for every event, but read only when authorising and after signing. With an amount of
    // 2500 it begins "2500 atomic units of".
    const std::string terms = event.Amount + " atomic units of " + event.Asset + " on " +
                              event.Network + " to " + event.PayTo;
    switch (event.Stage) {
      case CallStage::CatalogueRead:
        report(1, "catalogue read: " + event.ServiceRef);
        break;
      case CallStage::ChallengeReceived:
        report(2, "payment challenge received from " + event.ServiceRef);
        break;
      case CallStage::Authorizing:
        logText(session, mcp::LogLevel::Info, "authorising " + terms);
        break;
      case CallStage::PaymentSigned:
        report(3, "payment signed: " + terms);
        break;
      case CallStage::PaidRequestSent:
        report(4, "paid request sent; request id " + event.IdempotencyKey);
        break;
      case CallStage::Settled:
        // The order is left out when the event has no order ID, so the message then ends with the
        // transaction.
        report(5, "settled: transaction " + event.Transaction +
                      (event.OrderID.empty() ? "" : ", order " + event.OrderID));
        break;
      case CallStage::Failed:
        // Names the idempotency key because a retry has to repeat it to recover this call. The
        // event may come without a failure, hence the fallback to "unknown".
        logText(session, mcp::LogLevel::Error,
                "paid call failed after the paid request was sent: " +
                        (event.Failure ? describeFailure(*event.Failure) : std::string("unknown")) +
                        "; the payment may have settled; retry with idempotencyKey " +
                        event.IdempotencyKey + " to recover the same call");
        break;
    }
    // Always a success: reporting a stage never gives the client a reason to stop the call.
    return {};
  };
}

// Attached to call_service as its argument hint. A maxAmountAtomic sent as the number 2500 gets
// the advice; the string "2500", or no such member, gives an empty text, meaning no hint.
std::string callArgumentHint(const json::object& arguments) {
  const json::value* limit = arguments.if_contains("maxAmountAtomic");
  if (limit != nullptr && limit->is_number()) {
    return "write amounts as decimal strings, e.g. \"2500\"";
  }
  return {};
}

std::vector<mcp::Tool> newTools(const Client& client, std::shared_ptr<guards::Guards> guards,
                                std::shared_ptr<journal::Journal> journal) {
  // Guards with nothing configured are treated as no guards. This has to happen before the tools
  // are built, since the null pointer decides three things: the path of a paid call, the text
  // added to its description, and whether the status tool is offered.
  if (guards && !guards->config().any()) guards = nullptr;
  std::vector<mcp::Tool> tools;
  tools.push_back(searchServices(client));
  tools.push_back(describeService(client));
  tools.push_back(quoteService(client));
  // The default journal is opened only when the caller passed none. The guards are copied rather
  // than moved because they are needed again below.
  tools.push_back(callService(client, guards, journal ? std::move(journal) : defaultPaymentJournal()));
  tools.push_back(getOrder(client));
  if (guards) tools.push_back(paymentStatusTool(guards));
  return tools;
}

Result<mcp::Server> newServer(const Client& client, std::shared_ptr<guards::Guards> guards,
                              std::shared_ptr<journal::Journal> journal) {
  mcp::Server server(mcp::Implementation{std::string(kServerName), std::string(kServerVersion)});
  for (mcp::Tool& tool : newTools(client, std::move(guards), std::move(journal))) {
    // The first tool that the server refuses ends the start with that error, so a server with only
    // some of its tools is never returned.
    QUARNEL_TRY(server.addTool(std::move(tool)));
  }
  return server;
}

std::shared_ptr<journal::Journal> defaultPaymentJournal() {
  Result<std::filesystem::path> path = journal::defaultJournalPath();
  if (!path) return journal::unavailableJournal(path.error());
  Result<std::unique_ptr<journal::Journal>> opened = journal::openFileJournal(*path);
  if (!opened) return journal::unavailableJournal(opened.error());
  (*opened)->setAdmissionReach(journal::kRetryCheckReach);
  // Turns the sole ownership into a shared one. The admission reach is set before this, while
  // nothing else can be using the journal.
  return std::move(*opened);
}

}  // namespace quarnel
