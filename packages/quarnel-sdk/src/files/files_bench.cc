// Encoding of one attachment at the default size limit: metadata, read, sniff and base64.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "quarnel/base/base64.h"
#include "files/files.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;

// A temporary file of kDefaultMaxFileBytes random bytes, removed afterwards.
class Attachment {
 public:
  // mkstemp creates the file and replaces the X characters in the pattern with its unique name.
  // The fixed seed gives every run the same content.
  Attachment() {
    std::string pattern = (fs::temp_directory_path() / "quarnel-bench-XXXXXX").native();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    path_ = pattern;
    std::string bytes(static_cast<std::size_t>(kDefaultMaxFileBytes), '\0');
    std::mt19937_64 random(42);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~Attachment() { ::unlink(path_.c_str()); }
  // A copy would unlink the same path in its own destructor while the other object still uses it.
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_EncodeFile8MiB(benchmark::State& state) {
  const Attachment file;
  for (auto _ : state) {
    // A limit of 0 selects kDefaultMaxFileBytes, which is exactly the size of the file, so the
    // read is the largest that the default admits.
    auto encoded = encodeFile(file.path(), {}, false, 0, "");
    if (!encoded) {
      state.SkipWithError(encoded.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(encoded->base64.data());
  }
  // Throughput counts the raw bytes of the file, not the longer base64 text.
  state.SetBytesProcessed(state.iterations() * kDefaultMaxFileBytes);
}
BENCHMARK(BM_EncodeFile8MiB)->Unit(benchmark::kMillisecond);

// Times the base64 step alone on bytes already in memory, which shows its share of the benchmark
// above.
void BM_Base64Encode8MiB(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(kDefaultMaxFileBytes), '\x5A');
  for (auto _ : state) {
    std::string text = base64Encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * kDefaultMaxFileBytes);
}
BENCHMARK(BM_Base64Encode8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel
