// Durable files: appended lines that survive a crash, and whole-file
// rewrites that leave either the old or the new content.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads the whole file. A missing file is an error of kind ErrNotExist.
Expected<std::string> ReadFile(const std::string& path);

// Appends line plus a line break with a single write and flushes it to
// stable storage. Creating the file also flushes its folder. The folder is
// created when missing.
Status AppendLineSync(const std::string& path, std::string_view line);

// Replaces the file's content: a temporary file in the same folder, flushed,
// renamed over the file, then the folder flushed. The new file has the
// replaced one's permissions (on Windows its access list, when it had one of
// its own rather than its folder's).
Status WriteFileAtomic(const std::string& path, std::string_view content);
// The same with the given permission bits (0600: owner only) whatever the
// replaced file had. On Windows a mode without group and other bits gives
// the owner-only access list, any other the folder's rules.
Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode);

// Creates the folder and its parents.
Status MakeDirs(const std::string& path);

// A file that could not be created at all (WriteNewFileSync).
inline const ErrorKind ErrNotCreated{"file: not created"};

// Creates a new file (failing when one exists) that only its owner may read
// and write, writes content, flushes it to stable storage and closes it. A
// failure to create it carries ErrNotCreated; a later failure removes the
// file again.
Status WriteNewFileSync(const std::string& path, std::string_view content);

// Renames a file, replacing a file of the new name when one exists.
Status RenameFile(const std::string& from, const std::string& to);

// Flushes a folder's entries (a rename in it, a new file) to stable storage.
Status SyncFolder(const std::string& dir);

}  // namespace base
