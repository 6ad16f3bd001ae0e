#pragma once
// The one home of the system calls: interrupted calls retried, files opened the way a disk that
// holds more than well-formed files requires (never blocking on a FIFO or a device, never reading
// anything but a regular file), whole writes, durable syncs, and every spelling that only some
// systems have. A port to another system starts here and in the cli's platform/ folder.
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>

#include "error.h"
#include "unique_fd.h"

namespace tallowmere_core::posix {

// Calls `call` (a system call returning -1 and setting errno on failure) again for as long as it
// fails with EINTR; returns its first other result, errno left as the call set it.
template <class Call>
auto retry_on_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Whether symbolic links are followed when a path is opened.
enum class Links { Follow, Refuse };

// The cause given for a path where something other than a regular file stands.
IoSource not_a_regular_file();

// An open regular file and what fstat found when it was opened.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  mode_t mode = 0;  // type and permission bits
};

// A file reached through a folder held open: `name` is looked up relative to the descriptor
// `folder`, so that the file read is the one in the folder that was checked, wherever that folder
// stands by now; `shown` is the path messages name it by. With `folder` AT_FDCWD, `name` is an
// ordinary path (FileAt::path).
struct FileAt {
  int folder = AT_FDCWD;
  std::filesystem::path name;
  std::filesystem::path shown;

  static FileAt path(const std::filesystem::path& path) { return FileAt{AT_FDCWD, path, path}; }
};

// Opens the file with `flags` (and `mode` for O_CREAT) and checks, on the open descriptor, that a
// regular file stands there. The open never blocks (a FIFO without a writer, a device) and never
// becomes the controlling terminal; the descriptor is close-on-exec. With Links::Refuse a
// symbolic link in the last component is refused. Failure: the system's error, EISDIR for a
// folder, or not_a_regular_file() for a link refused, a FIFO, a device or a socket.
std::expected<RegularFile, IoSource> open_regular_file(const FileAt& file, int flags, mode_t mode = 0,
                                                       Links links = Links::Follow);
std::expected<RegularFile, IoSource> open_regular_file(const std::filesystem::path& path, int flags,
                                                       mode_t mode = 0, Links links = Links::Follow);

// Whether a regular file stands at the file's name itself (a symbolic link there is refused),
// without opening it; the failures are those of open_regular_file with Links::Refuse.
std::expected<void, IoSource> check_regular_file(const FileAt& file);
std::expected<void, IoSource> check_regular_file(const std::filesystem::path& path);

// Opens the folder at `path` (symbolic links followed) for looking things up relative to it,
// without blocking, close-on-exec; empty with errno set on failure (ENOTDIR when something other
// than a folder stands there).
UniqueFd open_folder(const std::filesystem::path& path);

// What tells one file or folder from another on one machine: its device and inode. Two paths
// that yield the same identity lead to the same thing, as long as one of them is held open.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of what `fd` holds; failure: the errno.
std::expected<FileIdentity, int> identity_of(int fd);
// The identity of what `path` leads to now (symbolic links followed); failure: the errno.
std::expected<FileIdentity, int> identity_at(const std::filesystem::path& path);

// The names of the regular files directly in the folder held as `folder` (symbolic links are not
// followed, so a link is no regular file), in the order the system lists them. The listing is
// made through a descriptor of its own, so `folder` is left as it was. Failure: the errno.
std::expected<std::vector<std::string>, int> regular_file_names(int folder);

// Opens `path` with `flags`, close-on-exec, retried when interrupted; empty with errno set on failure.
UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Creates `folder` and its missing parents (mode 0777 less the umask); a folder already there, or
// made by another process meanwhile, counts as made. Failure: the errno, ENOTDIR when something
// other than a folder stands at the path or on the way (symbolic links to folders are followed),
// EINVAL for an empty path. The same on every system and standard library, which
// std::filesystem::create_directories is not (libc++ says EEXIST where libstdc++ says ENOTDIR).
std::expected<void, int> make_folders(const std::filesystem::path& folder);

// Writes all of `bytes` to `fd`, resuming after partial writes and interruptions. Failure:
// CoreError::Io for `path` (the file behind `fd`, for the message only).
std::expected<void, CoreError> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);
std::expected<void, CoreError> write_all(int fd, std::span<const unsigned char> bytes, const std::filesystem::path& path);

// Forces the file's data and metadata to stable storage, drive cache included where the platform
// can flush it; retried when interrupted. Failure: CoreError::Io for `path`.
std::expected<void, CoreError> full_sync(int fd, const std::filesystem::path& path);

// What a wait for a file to settle judges it by: its size and modification time to the
// nanosecond, symbolic links followed. A rewrite that keeps both goes unnoticed.
struct FileProbe {
  std::uint64_t size;
  std::int64_t mtime_seconds;
  std::int64_t mtime_nanoseconds;
  bool operator==(const FileProbe&) const = default;
};
// Failure: CoreError::Io for the file's `shown` path.
std::expected<FileProbe, CoreError> probe(const FileAt& file);
std::expected<FileProbe, CoreError> probe(const std::filesystem::path& path);

// What tells a reader whether the file behind a descriptor may differ from one it read before:
// which file it is (a replacement by rename is another), its size, and its modification and
// status-change times to the nanosecond (a write in place moves both, to the file system's
// granularity, which a reader must allow for: within one tick, a rewrite keeps them).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  std::int64_t ctime_seconds = 0;
  std::int64_t ctime_nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};
// fstat of `fd`; failure: the errno.
std::expected<FileStamp, int> stamp(int fd);

// The system's description of an errno value, without the " (os error N)" that messages add.
std::string error_description(int error_number);

// Fills `bytes` from the kernel's random source, blocking only until it is first seeded early in
// boot. Failure: the system's error.
std::expected<void, IoSource> fill_random(std::span<unsigned char> bytes);

// Whether a new socket's reads and writes wait.
enum class Blocking { Wait, DontWait };

// A new Unix stream socket, close-on-exec (and non-blocking with Blocking::DontWait); empty with
// errno set on failure.
UniqueFd unix_stream_socket(Blocking blocking = Blocking::Wait);

// Two connected Unix stream sockets, close-on-exec; the errno on failure.
std::expected<std::pair<UniqueFd, UniqueFd>, int> unix_stream_socket_pair();

// Accepts one connection on `listener`: close-on-exec and blocking whatever the listener is;
// -1 with errno set on failure.
int accept_connection(int listener);

// send(2) that never raises SIGPIPE for a peer that has gone; `flags` as for send.
ssize_t send_without_signal(int fd, const void* bytes, std::size_t size, int flags);

// Names the calling thread for debuggers and process listings (cut to what the system allows).
void name_this_thread(const char* name);

// The running executable's own path; failure: the system's error number.
std::expected<std::filesystem::path, int> current_executable();

// Advises the system that the whole huge pages within [start, start + size) are worth backing
// with huge pages, so that filling them faults once per huge page rather than once per page.
// Only advice: where the system has no such advice, or refuses it, nothing changes.
void advise_huge_pages(void* start, std::size_t size) noexcept;

// The double nearest to `number`, a JSON number (optional '-', digits, optional fraction and
// exponent), ties to even, whatever the process locale says about decimal points: infinity of the
// number's sign past the largest double, zero of its sign below half the smallest subnormal,
// subnormals in between. Empty when `number` does not end where its digits do.
std::optional<double> decimal_to_double(std::string_view number);

// The system the service runs on, as entries record it: "macos" or "linux".
std::string_view os_name();

}  // namespace tallowmere_core::posix
