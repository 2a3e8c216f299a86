// The catalogue at scale: 10,000 products of realistic size (about 15 MiB), read as
// plain JSON, decoded into records (by the direct reader that decodeProductList uses,
// and by the general decoder it falls back to), and searched as SearchServices does.
//
//   catalog_bench [--catalog=FILE] [benchmark options]   runs the benchmarks, on the
//                                                        catalogue in FILE if given
//   catalog_bench --write-catalog=FILE                   writes the generated catalogue and exits
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/parse.hpp>

#include "catalog/catalog.h"
#include "catalog/product_reader.h"
#include "quarnel/json/writer.h"
#include "quarnel/sdk/types.h"

namespace quarnel {
namespace {

constexpr int kProducts = 10000;

constexpr std::array<std::string_view, 48> kWords = {
    "image",    "scan",      "safety",   "content",  "fast",      "accurate", "model",
    "returns",  "json",      "results",  "upload",   "detects",   "objects",  "faces",
    "labels",   "text",      "language", "translate", "summary",  "documents", "pdf",
    "invoice",  "extract",   "fields",   "weather",  "forecast",  "hourly",   "city",
    "market",   "prices",    "token",    "wallet",   "address",   "risk",     "score",
    "audio",    "transcribe", "speaker", "minutes",  "video",     "frames",   "thumbnail",
    "resize",   "crop",      "convert",  "format",   "quality",   "archive"};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += kWords[pick(kWords.size())];
    }
    return out;
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

 private:
  std::mt19937 random_;
};

// One parameter definition of a request schema, written compactly.
void writeParameter(JsonWriter& w, Generator& g, int index) {
  static constexpr std::array<std::string_view, 6> kTypes = {"string", "file",    "integer",
                                                             "array",  "boolean", "number"};
  const std::string_view type = kTypes[g.pick(kTypes.size())];
  w.beginObject();
  w.key("name").string("param" + std::to_string(index));
  w.key("label").string(g.words(1));
  w.key("type").string(type);
  w.key("required").boolean(index == 0);
  w.key("description").string(g.words(3));
  if (type == "file") {
    w.key("accept").string("image/png,image/jpeg,application/pdf");
    w.key("maxBytes").integer(5242880);
  } else if (type == "string") {
    w.key("minLength").integer(1);
    w.key("maxLength").integer(2000);
  } else if (type == "array") {
    w.key("maxItems").integer(10);
    w.key("items").beginObject().key("name").string("item").key("type").string("string");
    w.key("label").string("Item").endObject();
  }
  w.endObject();
}

std::string requestSchema(Generator& g) {
  JsonWriter w(JsonLayout::Compact);
  w.beginArray();
  const int count = 3 + static_cast<int>(g.pick(2));
  for (int i = 0; i < count; ++i) writeParameter(w, g, i);
  w.endArray();
  return w.finish().value_or("[]");
}

void writeProduct(JsonWriter& w, Generator& g, int i) {
  const std::string n = std::to_string(i);
  const std::string slug = std::string(kWords[g.pick(kWords.size())]) + "-" +
                           std::string(kWords[g.pick(kWords.size())]) + "-" + n;
  w.beginObject();
  w.key("id").string("prod_" + n + "_7f3a9c2e41d8");
  w.key("productType").string("api");
  w.key("slug").string(slug);
  w.key("name").string(g.words(3) + " " + n);
  w.key("description").string(g.words(32));
  w.key("method").string("POST");
  w.key("providerType").string("http");
  w.key("requestEncoding").string("json");
  w.key("requestSchema").string(requestSchema(g));
  w.key("requestTemplate").string(R"({"input": "{{param0}}", "mode": "{{param1}}"})");
  w.key("responseSchema")
      .string(R"({"type": "object", "properties": {"result": {"type": "string"}}})");
  w.key("paymentMode").string("exact");
  w.key("supportedPaymentModes").beginArray().string("exact").string("batch").endArray();
  w.key("network").string("eip155:8453");
  w.key("tokenAddress").string("0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  w.key("priceUsdcAtomic").string(std::to_string(1000 + i % 9000));
  w.key("receiverWallet").string("0x1f9840a85d5aF5bf1D1762F925BDADdC4201F984");
  w.key("callPath").string("/v1/products/prod_" + n + "/call");
  w.key("callPaths").beginObject();
  w.key("exact").string("/v1/products/prod_" + n + "/call");
  w.key("batch").string("/v1/products/prod_" + n + "/batch");
  w.key("batchTopUp").string("/v1/products/prod_" + n + "/batch/top-up");
  w.endObject();
  w.key("version").integer(1 + i % 7);
  w.endObject();
}

// A catalogue read from a file (--catalog), used instead of the generated one.
std::string& fileCatalogue() {
  static std::string body;
  return body;
}

// The product list body of kProducts generated products, the same on every run, or the
// one read from a file.
const std::string& catalogue() {
  if (!fileCatalogue().empty()) return fileCatalogue();
  static const std::string body = [] {
    Generator g(20240611);
    JsonWriter w(JsonLayout::Compact);
    w.beginObject().key("products").beginArray();
    for (int i = 0; i < kProducts; ++i) writeProduct(w, g, i);
    w.endArray().endObject();
    return w.finish().value_or("");
  }();
  return body;
}

// The number of products in the catalogue benchmarked.
std::size_t productCount() {
  static const std::size_t count = [] {
    auto products = decodeProductListWhole(catalogue());
    return products ? products->size() : 0;
  }();
  return count;
}

void BM_ParseBoostJSON(benchmark::State& state) {
  const std::string& body = catalogue();
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseBoostJSON)->Unit(benchmark::kMillisecond);

void BM_DecodeProductList(benchmark::State& state) {
  const std::string& body = catalogue();
  for (auto _ : state) {
    auto products = decodeProductList(body);
    if (!products || products->size() != productCount()) {
      state.SkipWithError("the generated catalogue does not decode");
      break;
    }
    benchmark::DoNotOptimize(products->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeProductList)->Unit(benchmark::kMillisecond);

// The general decoder that bodies the direct reader leaves fall back to.
void BM_DecodeProductListWhole(benchmark::State& state) {
  const std::string& body = catalogue();
  for (auto _ : state) {
    auto products = decodeProductListWhole(body);
    if (!products || products->size() != productCount()) {
      state.SkipWithError("the generated catalogue does not decode");
      break;
    }
    benchmark::DoNotOptimize(products->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeProductListWhole)->Unit(benchmark::kMillisecond);

// The reading of a search: the body arrives in pieces of libcurl's receive buffer and
// each product carries only the members of a summary.
void BM_ReadSummariesInPieces(benchmark::State& state) {
  const std::string& body = catalogue();
  const ProductFieldSet summary =
      productFields({"id", "slug", "name", "description", "productType", "requestEncoding",
                     "supportedPaymentModes", "network", "tokenAddress", "priceUsdcAtomic"});
  constexpr std::size_t kPiece = 256 * 1024;
  for (auto _ : state) {
    std::size_t count = 0;
    ProductListReader reader([&count](Product&& p) { count += p.Slug.empty() ? 0 : 1; }, summary);
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      reader.write(std::string_view(body).substr(at, kPiece));
    }
    if (!reader.finish() || count != productCount()) {
      state.SkipWithError("the generated catalogue does not decode");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadSummariesInPieces)->Unit(benchmark::kMillisecond);

// The search as SearchServices runs it on the body as it arrives, in pieces of libcurl's
// receive buffer: the reader carries what the search asks for, and the search takes
// each product.
void searchInPieces(benchmark::State& state, std::string_view query) {
  const std::string& body = catalogue();
  constexpr std::size_t kPiece = 256 * 1024;
  for (auto _ : state) {
    ProductSearch search(query, 20);
    ProductListReader reader([&search](Product&& p) { search.take(p); }, search.wanted());
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      reader.write(std::string_view(body).substr(at, kPiece));
    }
    if (!reader.finish()) {
      state.SkipWithError("the catalogue does not decode");
      break;
    }
    auto found = std::move(search).found();
    benchmark::DoNotOptimize(found.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// A query that no product holds: every product is read and searched.
void BM_SearchInPiecesNoMatch(benchmark::State& state) { searchInPieces(state, "xyzzy plugh"); }
BENCHMARK(BM_SearchInPiecesNoMatch)->Unit(benchmark::kMillisecond);

// A common word: the limit is reached early, and the rest is only checked.
void BM_SearchInPiecesCommon(benchmark::State& state) { searchInPieces(state, "invoice"); }
BENCHMARK(BM_SearchInPiecesCommon)->Unit(benchmark::kMillisecond);

// A query that no product holds: every product's text is lowered and scanned.
void BM_SearchNoMatch(benchmark::State& state) {
  const auto products = decodeProductList(catalogue());
  for (auto _ : state) {
    auto found = searchProducts(*products, "Quantum Ledger", 20);
    benchmark::DoNotOptimize(found.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(productCount()));
}
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond);

// A two-word query that some products hold, up to the largest limit.
void BM_SearchPhraseLimit100(benchmark::State& state) {
  const auto products = decodeProductList(catalogue());
  for (auto _ : state) {
    auto found = searchProducts(*products, "IMAGE scan safety", 100);
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(BM_SearchPhraseLimit100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-catalog=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWrite)) {
    const std::string path(std::string_view(argv[1]).substr(kWrite.size()));
    std::ofstream out(path, std::ios::binary);
    out << quarnel::catalogue();
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    return 0;
  }
  constexpr std::string_view kRead = "--catalog=";
  if (argc >= 2 && std::string_view(argv[1]).starts_with(kRead)) {
    const std::string path(std::string_view(argv[1]).substr(kRead.size()));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    quarnel::fileCatalogue() = std::move(text).str();
    --argc;
    ++argv;
    argv[0] = argv[-1];
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
