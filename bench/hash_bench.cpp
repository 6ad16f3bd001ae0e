// Streaming SHA-256 of a 1 GiB file against OpenSSL's streaming digest of the same file, both
// reading it (page-cached) in the same 1 MiB pieces into one reused buffer.
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "posix.h"
#include "bench_support.h"
#include "durable_file.h"
#include "hash.h"
#include "unique_fd.h"

namespace {

using tallowmere_core::UniqueFd;
namespace hash = tallowmere_core::hash;

constexpr std::size_t piece_size = 1 << 20;
constexpr std::size_t file_size = std::size_t{1} << 30;

// A file of `file_size` pseudo-random bytes in a folder of its own, both removed afterwards.
class LargeFile {
 public:
  LargeFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tallowmere-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    path_ = folder_ / "large.bin";
    std::mt19937_64 generator(42);
    std::vector<std::uint64_t> block(piece_size / sizeof(std::uint64_t));
    for (auto& word : block) word = generator();
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot create " + path_.string());
    for (std::size_t written = 0; written < file_size; written += piece_size) {
      block[0] ^= written;  // no two pieces alike
      const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(block.data()), piece_size);
      if (!tallowmere_core::posix::write_all(fd.get(), bytes, path_))
        throw std::runtime_error("cannot write " + path_.string());
    }
  }
  ~LargeFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// The anchor: the file read in 1 MiB pieces into one buffer, each piece handed to OpenSSL's
// streaming digest (EVP_DigestUpdate) as it comes, the way our side reads and hashes.
std::string streaming_digest(const std::filesystem::path& path, std::vector<unsigned char>& piece) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + path.string());
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("no digest");
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) throw std::runtime_error("read failed");
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(n)) != 1)
      throw std::runtime_error("digest update failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw std::runtime_error("digest failed");
  return hash::to_hex(std::span<const unsigned char>(digest, length));
}

void hash_vs_openssl(benchmark::State& state) {
  const LargeFile file;
  std::vector<unsigned char> piece(piece_size);
  // One untimed pass of each: the page cache holds the file.
  const std::string expected = streaming_digest(file.path(), piece);
  if (hash::hash_file_streaming(file.path()).value().sha256_hex != expected) {
    state.SkipWithError("digests differ");
    return;
  }

  const auto [ours, anchor] = tallowmere_bench::alternate_sides(
      state, static_cast<double>(file_size) / 1e6, [&] { return hash::hash_file_streaming(file.path()); },
      [&] { return streaming_digest(file.path(), piece); }, [] {});
  state.counters["ours_MB/s"] = ours;
  state.counters["anchor_MB/s"] = anchor;
  tallowmere_bench::report_ratio("hash_vs_openssl", ours, anchor, "MB/s");
}

BENCHMARK(hash_vs_openssl)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
