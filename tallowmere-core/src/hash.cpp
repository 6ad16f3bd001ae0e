/*
 * Computes SHA-256 digests of byte strings and of regular files, and judges whether a file is
 * still being written. Sha256 owns an OpenSSL digest context that finish_hex resets after each
 * digest, so one hasher can serve many messages in turn. sha256_hex and hash_file_streaming both
 * feed a Sha256 and turn its digest into text with to_hex. wait_for_file_stable compares
 * successive probes of a file and keeps nothing between calls.
 */
#include "hash.h"

#include <cerrno>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix.h"
#include "unique_fd.h"

namespace tallowmere_core::hash {

// Each byte becomes its high nibble's digit, then its low nibble's: 0xA7 gives "a7", so 32 digest
// bytes give 64 characters.
std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return text;
}

// The deleter of context_, so the unique_ptr hands the context back to OpenSSL rather than calling
// delete.
void Sha256::FreeContext::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Both a failed allocation and a failed init end here, so a constructed hasher always holds a
  // ready context.
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const unsigned char> bytes) {
  // SHA-256 updates on an initialised context cannot fail.
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  // Re-initialising here is what lets the same hasher start a new message after finish_hex.
  EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  return to_hex(std::span<const unsigned char>(digest, length));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::expected<FileDigest, CoreError> hash_file_streaming(const std::filesystem::path& path) {
  return hash_file_streaming(posix::FileAt::path(path));
}

std::expected<FileDigest, CoreError> hash_file_streaming(const posix::FileAt& file) {
  constexpr std::size_t piece_size = 1 << 20;
  const std::filesystem::path& path = file.shown;
  auto opened = posix::open_regular_file(file, O_RDONLY, 0, posix::Links::Refuse);
  if (!opened) return std::unexpected(CoreError::io(path, std::move(opened).error()));
  const UniqueFd fd = std::move(opened->fd);

  // One buffer is reused for every read, so memory stays at piece_size whatever the file's length.
  std::vector<unsigned char> buffer(piece_size);
  Sha256 hasher;
  std::uint64_t byte_count = 0;
  for (;;) {
    // An interrupted read is not retried: it fails the hash like any other read error.
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(CoreError::io(path, errno));
    if (n == 0) break;
    hasher.update(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)));
    // Counts bytes actually hashed, which can differ from the size seen when the file was opened.
    byte_count += static_cast<std::uint64_t>(n);
  }
  return FileDigest{hasher.finish_hex(), byte_count};
}

namespace {

using posix::probe;

}  // namespace

std::expected<bool, CoreError> wait_for_file_stable(const std::filesystem::path& path,
                                                    const StableOptions& options) {
  return wait_for_file_stable(posix::FileAt::path(path), options);
}

std::expected<bool, CoreError> wait_for_file_stable(const posix::FileAt& file, const StableOptions& options) {
  using namespace std::chrono;
  auto previous = probe(file);
  if (!previous) return std::unexpected(std::move(previous).error());

  const sys_time<nanoseconds> modified{seconds(previous->mtime_seconds) + nanoseconds(previous->mtime_nanoseconds)};
  // A modification time in the future (clock skew, a copied file) counts as "just now".
  const nanoseconds age = std::max(nanoseconds::zero(), system_clock::now() - modified);
  // A file already old enough is settled at once, with no sleep and no polling.
  if (age >= options.min_age) return false;

  const auto start = steady_clock::now();
  std::uint32_t unchanged = 0;
  for (;;) {
    std::this_thread::sleep_for(options.poll_interval);
    auto current = probe(file);
    if (!current) return std::unexpected(std::move(current).error());
    // Each probe is compared with the one just before it, not the first, so a file that changed
    // and then stopped is judged from its latest state.
    if (*current == *previous) {
      // Counted before the time-out is looked at: settling in the last round still counts.
      if (++unchanged >= options.required_stable_polls) return false;
    } else {
      unchanged = 0;
    }
    // The time-out runs from the start of polling; with checkpoint_stable_options two unchanged
    // probes 150 ms apart settle the file, well inside 5 s.
    if (steady_clock::now() - start >= options.timeout) return true;
    previous = std::move(current);
  }
}

}  // namespace tallowmere_core::hash
