// The file-system operations every package needs: making directories,
// reading a whole file with a size limit, publishing a file complete or not at
// all, and syncing a directory.
//
// A failure names the operation that failed and the path it worked on,
// followed by the system's reason for the error number in lower case. A path
// holding a NUL byte is refused as an invalid argument instead of being cut
// short at it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/core/error.hpp"

namespace brivel::platform {

// Sentinels carried by the errors below; recognise them with Error::Is
// through any wrapping.
// The path does not exist (ENOENT).
const Error& ErrNotExist();
// The path exists already (EEXIST).
const Error& ErrExist();
// ReadFileLimited met a file over its limit.
const Error& ErrFileTooLarge();

// The system's reason for the error number `err`, starting in lower case.
std::string ErrnoText(int err);

// An error naming `op`, `path` and the system's reason for `err`; ENOENT
// carries ErrNotExist, EEXIST ErrExist.
Error PathError(std::string_view op, std::string_view path, int err);

// Lexical path cleaning: repeated separators collapsed, "." segments and
// ".." segments after a name removed, ".." at the root dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

// The directory part of `path` (everything before the last "/"), cleaned;
// "." when there is none.
std::string DirName(std::string_view path);

// Creates `path` and every missing parent with `mode` (less the umask). A
// directory that exists, or that another process creates meanwhile, is
// success; an existing non-directory on the way fails naming that path;
// other failures name `path` and the system's reason.
[[nodiscard]] Status MakeDirectories(std::string_view path, mode_t mode);

// As MakeDirectories, and the parent of every directory created here is
// synced to disk before the call returns, so a file later synced into the
// new directory cannot be lost with the directory in a crash. A failure
// reads as SyncDirectory's.
[[nodiscard]] Status MakeDirectoriesSynced(std::string_view path, mode_t mode);

// Flushes a directory's entries to disk, so that files created, linked or
// renamed in it survive a crash. A failure to open or to sync it names `dir`.
[[nodiscard]] Status SyncDirectory(std::string_view dir);

// The whole content of the file at `path`, refused once it holds more than
// `max_bytes` bytes, which are never read in full: at most one byte past the
// limit is read, so an endless file (a device, a pipe) fails at once.
// Failures to open or read name `path`; a file over the limit fails naming
// `path` and the limit, carrying ErrFileTooLarge. The buffers the
// content passes through are wiped when they are replaced or the read fails,
// so a secret read here leaves no stray copy behind; the caller wipes the
// result (the text never lives in a string's inline buffer, so moving the
// result moves the one copy).
[[nodiscard]] Result<std::string> ReadFileLimited(std::string_view path, std::size_t max_bytes);

struct PublishOptions {
  // The file's permission bits, set exactly whatever the umask says.
  mode_t mode = 0600;
  // Replace an existing file at the path. Without it an existing file is
  // left as it is and the result says so.
  bool replace = false;
};

enum class Published {
  kCreated,  // the file now holds the data
  kExisted,  // a file (or any other entry) was already there and is untouched
};

// Writes `data` as the file `path` so that no reader ever sees it partly
// written. The data goes into a temporary file created exclusively beside
// the target (".<name>.<random>.tmp", mode exactly `options.mode`), is
// synced and closed; the temporary file is then linked to `path` (which
// fails when `path` exists: the creation is exclusive, and concurrent
// publishers agree on one winner) or, with `replace`, renamed over it. The
// temporary name is removed and the directory synced before the call
// returns. On a file system without hard links, `path` itself is created
// exclusively and written in place instead.
//
// Failures name the step that failed (open, chmod, write, sync, close, link
// or rename) and `path`, never the temporary file. A partly written file is
// removed; when even that fails, the error adds the removal's failure. The
// temporary name is 38 bytes longer than the target's, so a target name
// closer than that to the system's limit on a name (255 bytes) fails to open
// with the system's name-too-long reason.
[[nodiscard]] Result<Published> PublishFile(std::string_view path, std::string_view data,
                                            PublishOptions options = {});

}  // namespace brivel::platform
