// atomic_file: whole-file reading and all-or-nothing writing.
//
//   read_whole_file()    every byte of a file
//   read_standard_input()    every byte of standard input
//   write_standard_output()  bytes to standard output, all of them or an error
//   check_writable_folder()  whether a new file can be made beside `path`
//   write_file_atomically()  a new file that appears complete or not at all
//
// Notes
//  1. The writer puts the bytes into a temporary file in the target's own folder (same file
//     system, so the rename cannot fail for crossing devices), flushes it to disk, gives it the
//     usual 0666 & ~umask permissions (or, over an existing file, that file's own mode) and
//     renames it over the target. On any failure the temporary file is removed and the
//     target is left as it was. A target that is a symbolic link is written through: the file
//     at the end of the link (made if missing) is replaced, and the link stays.
//  2. Errors are HostError lines that start with the path, e.g.
//     "out/x.pbm: cannot create file: No such file or directory".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Told the bytes done and the total (0 when unknown) after every chunk.
using TransferProgress = std::function<void(int64_t done, int64_t total)>;

// Throws HostError naming `path` if the file cannot be opened or read.
std::vector<uint8_t> read_whole_file(const std::string& path,
                                     const TransferProgress& progress = {});

// Called once with the first kStreamStart bytes (or all, if fewer), so that a header can
// refuse a stream before the rest of it is read; it stops the read by throwing.
using StreamStartCheck = std::function<void(std::span<const uint8_t> start)>;
inline constexpr size_t kStreamStart = size_t{1} << 16;

// Throws HostError naming `name` if the stream cannot be read.
std::vector<uint8_t> read_standard_input(const std::string& name,
                                         const TransferProgress& progress = {},
                                         const StreamStartCheck& check_start = {});

// Throws HostError "standard output: ..." when a write fails (a closed pipe, a full disk).
void write_standard_output(std::span<const uint8_t> bytes, const TransferProgress& progress = {});

// Throws the HostError that write_file_atomically would give if the folder of `path` cannot
// take a new file; lets a caller fail before long work rather than after it.
void check_writable_folder(const std::string& path);

// Throws HostError naming `path`; afterwards no temporary file remains.
void write_file_atomically(const std::string& path, std::span<const uint8_t> bytes,
                           const TransferProgress& progress = {});
