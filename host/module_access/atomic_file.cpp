// atomic_file: reading whole files and writing through a temporary file (see atomic_file.h).
#include "host/module_access/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/image_io/host_error.h"

namespace {

std::string reason(int error) {
  return std::strerror(error);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; close can report a late write error.
  int close_now() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Read without changing it: setting the mask to learn it would race with files that other
// threads of a batch create meanwhile.
mode_t current_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0)
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t unread = ::umask(0);  // no /proc: the racy way, once
    ::umask(unread);
    return unread;
  }();
  return mask;
}

// Every byte up to the end of `fd`, which is not closed.
std::vector<uint8_t> read_to_end(int fd, const std::string& name, const TransferProgress& progress,
                                 const StreamStartCheck& check_start = {}) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw HostError(name + ": cannot read: " + reason(errno));
  if (S_ISDIR(info.st_mode)) throw HostError(name + ": cannot read: is a directory");
  std::vector<uint8_t> bytes;
  const int64_t total = S_ISREG(info.st_mode) ? info.st_size : 0;
  bytes.reserve(static_cast<size_t>(total));
  uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw HostError(name + ": cannot read: " + reason(errno));
    }
    if (got == 0) break;
    const bool start_unchecked = bytes.size() < kStreamStart;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (check_start && start_unchecked && bytes.size() >= kStreamStart) check_start(bytes);
    if (progress) progress(static_cast<int64_t>(bytes.size()), total);
  }
  if (check_start && bytes.size() < kStreamStart) check_start(bytes);
  return bytes;
}

// In chunks, so that progress can be shown for a large file.
void write_all(int fd, std::span<const uint8_t> bytes, const std::function<void(int)>& fail,
               const TransferProgress& progress) {
  constexpr size_t kChunk = size_t{1} << 20;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, std::min(kChunk, bytes.size() - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return;
    }
    done += static_cast<size_t>(put);
    if (progress) {
      progress(static_cast<int64_t>(done), static_cast<int64_t>(bytes.size()));
    }
  }
}

// The mode a new file replacing `path` gets: that of the file it replaces, if any.
mode_t mode_for(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return 0666 & ~current_umask();
}

// The file a write to `path` replaces: `path` itself, or the end of its chain of symbolic
// links (which may not exist yet), so that the link stays a link, as editors keep it. A chain
// that does not end (a loop) is left to the rename, which then replaces the first link.
std::filesystem::path written_file(const std::string& path) {
  std::filesystem::path file(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) return file;
    const std::filesystem::path link = std::filesystem::read_symlink(file, error);
    if (error) return file;
    file = link.is_absolute() ? link : file.parent_path() / link;
  }
  return std::filesystem::path(path);
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::vector<uint8_t> read_whole_file(const std::string& path, const TransferProgress& progress) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw HostError(path + ": cannot open: " + reason(errno));
  return read_to_end(fd.get(), path, progress);
}

std::vector<uint8_t> read_standard_input(const std::string& name, const TransferProgress& progress,
                                         const StreamStartCheck& check_start) {
  return read_to_end(STDIN_FILENO, name, progress, check_start);
}

void write_standard_output(std::span<const uint8_t> bytes, const TransferProgress& progress) {
  write_all(
      STDOUT_FILENO, bytes,
      [](int error) { throw HostError("standard output: cannot write: " + reason(error)); },
      progress);
}

void check_writable_folder(const std::string& path) {
  const std::string folder = folder_of(written_file(path)).string();
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw HostError(path + ": cannot create file: " + reason(errno));
  }
}

void write_file_atomically(const std::string& path, std::span<const uint8_t> bytes,
                           const TransferProgress& progress) {
  const std::filesystem::path target = written_file(path);
  std::string temp = (folder_of(target) / ("." + target.filename().string() + ".XXXXXX")).string();

  FileDescriptor fd(::mkstemp(temp.data()));
  if (fd.get() < 0) throw HostError(path + ": cannot create file: " + reason(errno));
  auto fail = [&](const char* what, int error) {
    ::unlink(temp.c_str());
    throw HostError(path + ": " + what + ": " + reason(error));
  };

  write_all(
      fd.get(), bytes, [&](int error) { fail("cannot write", error); }, progress);
  if (::fchmod(fd.get(), mode_for(target.string())) != 0) fail("cannot set permissions", errno);
  if (::fsync(fd.get()) != 0) fail("cannot write", errno);
  if (fd.close_now() != 0) fail("cannot write", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot replace file", errno);
}
