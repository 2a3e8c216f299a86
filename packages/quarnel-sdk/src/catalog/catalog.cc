#include "catalog/catalog.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "client/api.h"
#include "catalog/product_reader.h"
#include "quarnel/json/decode.h"
#include "quarnel/base/text.h"
#include "catalog/schema.h"

namespace quarnel {
namespace {

constexpr std::string_view kBadServiceRef = "serviceRef must use slug@positiveVersion";

// An optional sign and ASCII decimal digits whose value fits int64 and is above 0.
std::optional<std::int64_t> positiveVersion(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // A negative version, "-0" included, is never above 0.
  if (negative || value <= 0) return std::nullopt;
  return value;
}

std::int64_t normaliseLimit(std::int64_t limit) {
  if (limit <= 0) return kDefaultSearchLimit;
  return std::min(limit, kMaxSearchLimit);
}

using PaymentModes = std::optional<std::vector<std::string>>;

// A copy of a list of payment modes; an empty list becomes none.
PaymentModes modesOf(const PaymentModes& modes) {
  if (!modes || modes->empty()) return std::nullopt;
  return modes;
}

}  // namespace

ProductSearch::ProductSearch(std::string_view query, std::int64_t limit)
    : needle_(toLower(trimSpace(query))), max_(static_cast<std::size_t>(normaliseLimit(limit))) {}

void ProductSearch::take(const Product& p) {
  if (found_.size() == max_) return;
  if (!needle_.empty()) {
    text_.clear();
    appendLower(text_, p.Slug);
    text_ += '\n';
    appendLower(text_, p.Name);
    text_ += '\n';
    appendLower(text_, p.Description);
    if (text_.find(needle_) == std::string::npos) return;
  }
  found_.push_back(summaryFromProduct(p));
  if (found_.size() == max_) wanted_ = 0;
}

namespace {

// The first product whose ID or Slug is the key.
class FirstMatch {
 public:
  // `fields`: what the match must carry besides "id" and "slug".
  FirstMatch(std::string_view key, ProductFieldSet fields)
      : key_(key), fields_(fields | productFields({"id", "slug"})), wanted_(fields_) {}

  // Nothing more once the match is found.
  [[nodiscard]] const ProductFieldSet& wanted() const { return wanted_; }

  void take(Product&& p) {
    if (!match_ && (p.ID == key_ || p.Slug == key_)) {
      match_ = std::move(p);
      wanted_ = 0;
    }
  }

  [[nodiscard]] std::optional<Product>& match() { return match_; }

 private:
  std::string_view key_;
  ProductFieldSet fields_;
  ProductFieldSet wanted_;
  std::optional<Product> match_;
};

// Every product.
class AllProducts {
 public:
  [[nodiscard]] const ProductFieldSet& wanted() const { return kAllProductFields; }
  void take(Product&& p) { products_.push_back(std::move(p)); }
  [[nodiscard]] std::vector<Product> products() && { return std::move(products_); }

 private:
  std::vector<Product> products_;
};

// Reads the product list as it arrives and hands its products to a consumer, in
// catalogue order, so that only what the consumer keeps outlives each piece of the
// body. A body that gives its list more than once has a consumer per list until it
// says which list stands.
template <class Consumer>
class ProductListBody final : public JSONBodyReader {
 public:
  explicit ProductListBody(const Consumer& fresh) : fresh_(fresh) {}

  void begin() override {
    reader_.reset();
    consumers_.assign(1, fresh_);
    wanted_ = fresh_.wanted();
    reader_.emplace(
        [this](Product&& p) {
          consumers_.back().take(std::move(p));
          wanted_ = consumers_.back().wanted();
        },
        wanted_,
        [this](std::size_t list) {
          if (list > 0) consumers_.push_back(fresh_);
          wanted_ = consumers_.back().wanted();
        });
  }

  void write(std::string_view piece) override { reader_->write(piece); }

  bool finish() override { return reader_ && reader_->finish(); }

  // After finish() returned true: the consumer of the list that stands.
  [[nodiscard]] Consumer chosen() && {
    const auto list = reader_->chosenList();
    return list ? std::move(consumers_[*list]) : fresh_;
  }

 private:
  Consumer fresh_;
  std::vector<Consumer> consumers_;
  ProductFieldSet wanted_ = 0;
  std::optional<ProductListReader> reader_;
};

// Fetches the product list into the consumer (see ProductListBody).
template <class Consumer>
Result<void> readProducts(const ClientState& client, const Context& ctx, Consumer& consumer) {
  ProductListBody<Consumer> body(consumer);
  QUARNEL_TRY(getJSON(client, ctx, kProductsPath, body));
  consumer = std::move(body).chosen();
  return {};
}

}  // namespace

Result<ParsedServiceRef> parseServiceRef(std::string_view reference) {
  const std::string_view trimmed = trimSpace(reference);
  if (trimmed.empty()) return fail("serviceRef is required");
  const auto at = trimmed.rfind('@');
  if (at == std::string_view::npos) return ParsedServiceRef{std::string(trimmed), 0, false};

  const std::string_view key = trimSpace(trimmed.substr(0, at));
  const auto version = positiveVersion(trimSpace(trimmed.substr(at + 1)));
  if (key.empty() || !version) return fail(std::string(kBadServiceRef));
  return ParsedServiceRef{std::string(key), *version, true};
}

ServiceSummary summaryFromProduct(const Product& p) {
  ServiceSummary s;
  s.ServiceRef = p.ServiceRef();
  s.ID = p.ID;
  s.Slug = p.Slug;
  s.Version = p.Version;
  s.Name = p.Name;
  s.Description = p.Description;
  s.ProductType = p.ProductType;
  s.RequestEncoding = p.RequestEncoding;
  s.SupportedPaymentModes = modesOf(p.SupportedPaymentModes);
  s.Network = p.Network;
  s.Asset = p.TokenAddress;
  s.AmountAtomic = p.PriceUSDCAtomic;
  return s;
}

std::vector<ServiceSummary> searchProducts(std::span<const Product> products,
                                           std::string_view query, std::int64_t limit) {
  ProductSearch search(query, limit);
  for (const Product& p : products) search.take(p);
  return std::move(search).found();
}

std::string exactCallPath(const Product& p) {
  if (!isBlank(p.CallPaths.Exact)) return p.CallPaths.Exact;
  if (!isBlank(p.CallPath)) return p.CallPath;
  return "/v1/products/" + p.ID + "/call";
}

Result<Product> product(const ClientState& client, const Context& ctx, std::string_view reference,
                        bool requireVersion, ProductFieldSet fields) {
  QUARNEL_TRY(const ParsedServiceRef ref, parseServiceRef(reference));
  if (requireVersion && !ref.hasVersion) {
    return fail("a versioned serviceRef such as slug@3 is required");
  }

  FirstMatch first(ref.key, fields);
  QUARNEL_TRY(readProducts(client, ctx, first));
  std::optional<Product>& match = first.match();
  if (!match) return fail(APIError{404, "", "published service not found"}.toError());
  if (ref.hasVersion && ref.version != match->Version) {
    return fail("service version changed: requested " + std::string(reference) + ", current " +
                match->ServiceRef());
  }
  return std::move(*match);
}

Result<std::vector<Product>> listProducts(const ClientState& client, const Context& ctx) {
  AllProducts all;
  QUARNEL_TRY(readProducts(client, ctx, all));
  return std::move(all).products();
}

Result<std::vector<ServiceSummary>> searchServices(const ClientState& client, const Context& ctx,
                                                   std::string_view query, std::int64_t limit) {
  ProductSearch search(query, limit);
  QUARNEL_TRY(readProducts(client, ctx, search));
  return std::move(search).found();
}

Result<ServiceDescriptor> describeService(const ClientState& client, const Context& ctx,
                                          std::string_view serviceRef) {
  QUARNEL_TRY(const Product p, product(client, ctx, serviceRef, false));
  auto parameters = decodeParameterDefinitions(p.RequestSchema);
  if (!parameters) return fail(std::string(kInvalidRequestSchema));

  ServiceDescriptor d;
  d.SchemaVersion = "quarnel.service/v1";

  d.Service.ID = p.ID;
  d.Service.Slug = p.Slug;
  d.Service.Version = p.Version;
  d.Service.ServiceRef = p.ServiceRef();
  d.Service.Name = p.Name;
  d.Service.Description = p.Description;
  d.Service.ProductType = p.ProductType;

  d.Operation.Method = p.Method;
  d.Operation.CallPath = exactCallPath(p);
  d.Operation.RequestEncoding = p.RequestEncoding;
  d.Operation.InputSchema = *parameters ? inputJSONSchema(**parameters) : inputJSONSchema({});
  d.Operation.Parameters = std::move(*parameters);
  if (isValidJson(p.ResponseSchema)) d.Operation.Response = p.ResponseSchema;

  d.Payment.Protocol = "x402";
  d.Payment.Version = 2;
  d.Payment.Modes = modesOf(p.SupportedPaymentModes);
  d.Payment.Network = p.Network;
  d.Payment.Asset = p.TokenAddress;
  d.Payment.Symbol = "USDC";
  d.Payment.Decimals = 6;
  d.Payment.AmountAtomic = p.PriceUSDCAtomic;
  d.Payment.PayTo = p.ReceiverWallet;

  d.Safety.ApprovalClass = "paid-read";
  d.Safety.ExternalSideEffect = true;
  d.Safety.PrivateKeyInput = false;
  return d;
}

Result<Quote> quoteService(const ClientState& client, const Context& ctx, std::string_view serviceRef) {
  static const ProductFieldSet kQuoteFields = productFields(
      {"name", "network", "tokenAddress", "priceUsdcAtomic", "receiverWallet"});
  QUARNEL_TRY(const Product p, product(client, ctx, serviceRef, true, kQuoteFields));
  Quote q;
  q.ServiceRef = p.ServiceRef();
  q.ProductID = p.ID;
  q.ProductName = p.Name;
  q.Protocol = "x402";
  q.Scheme = "exact";
  q.Network = p.Network;
  q.Asset = p.TokenAddress;
  q.Symbol = "USDC";
  q.Decimals = 6;
  q.AmountAtomic = p.PriceUSDCAtomic;
  q.PayTo = p.ReceiverWallet;
  q.Source = "published-catalog";
  q.ChallengeValidated = false;
  return q;
}

}  // namespace quarnel
