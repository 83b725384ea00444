// atomic_file: reading whole files and writing through a temporary file (see atomic_file.h).
#include "host/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/host_error.h"

namespace {

// Reads whole files into memory and replaces files in one step, so that the target name shows
// either the old content or the complete new one. write_file_atomically fills a temporary file
// beside the target and renames it over the target last. A small owning class closes descriptors
// when an exception leaves a function, and failed system calls become HostErrors with the path and
// the errno text.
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
    // Keeps the destructor from closing the same number again, which another thread may have been
    // given since.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

mode_t current_umask() {
  // umask() tells the current mask only by setting a new one, hence the set and restore.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

std::vector<uint8_t> read_whole_file(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw HostError(path + ": cannot open: " + reason(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw HostError(path + ": cannot read: " + reason(errno));
  if (S_ISDIR(info.st_mode)) throw HostError(path + ": cannot read: is a directory");
  std::vector<uint8_t> bytes;
  // The size is just a hint for the allocation: the loop reads to end of file, so pipes and
  // growing files work too.
  if (S_ISREG(info.st_mode)) bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw HostError(path + ": cannot read: " + reason(errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

void check_writable_folder(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw HostError(path + ": cannot create file: " + reason(errno));
  }
}

void write_file_atomically(const std::string& path, std::span<const uint8_t> bytes) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // The temporary file sits in the target's own folder because rename cannot cross file systems:
  // "a/out.png" gives "a/.out.png.XXXXXX", and mkstemp fills in the X's.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();

  FileDescriptor fd(::mkstemp(temp.data()));
  if (fd.get() < 0) throw HostError(path + ": cannot create file: " + reason(errno));
  // `error` is passed by value, so the unlink cannot overwrite the errno being reported.
  auto fail = [&](const char* what, int error) {
    ::unlink(temp.c_str());
    throw HostError(path + ": " + what + ": " + reason(error));
  };

  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    done += static_cast<size_t>(put);
  }
  // mkstemp creates the file with mode 0600; this gives it the usual mode, 0644 under umask 022.
  if (::fchmod(fd.get(), 0666 & ~current_umask()) != 0) fail("cannot set permissions", errno);
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) fail("cannot write", errno);
  if (fd.close_now() != 0) fail("cannot write", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace file", errno);
}
