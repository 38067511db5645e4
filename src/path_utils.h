// Text functions on local paths and on the paths of a peer. They never touch the file system.
//
// The separator a path uses is taken from the path itself: a path that starts with '/' is a slash
// path, one that starts with '\' or a drive ("C:") a backslash path; otherwise the first separator
// found decides, and a path without any separator uses the local separator '/'.
#pragma once

#include <string>

char path_separator_of(const std::string& path);
char16_t path_separator_of(const std::u16string& path);

// Collapses runs of the path's separator. A backslash path takes '/' as a separator too and turns it
// into '\'; in a slash path '\' is part of a name and stays.
void normalize_separators(std::string& path);
void normalize_separators(std::u16string& path);

// The last component of a path (a trailing separator ignored); false only for an empty path.
// A path without a separator before its last component gives an empty name.
bool last_component(const std::string& path, std::string& name, char& separator, bool& trailing);

// The local folder a pull writes into: for a remote folder (a path ending in its separator) the
// folder of the same name inside `local`, else `local` itself. False when the remote path is empty.
bool pull_local_root(const std::string& local, const std::string& remote, std::string& out);

// A local path spelled one way: made absolute against the working folder, its doubled separators,
// "." and ".." taken out as text (a ".." drops the name before it, as the shell's `cd` does, even
// where that name is a link), and with no trailing '/' but for "/" itself.
std::string normal_local_path(const std::string& path);

// `path` ending with a separator ('/' added where it ends with neither '/' nor '\\').
std::string with_trailing_separator(std::string path);

// The path the real-time worker looks at for its folder `root`, a local path as the user gave it: a
// trailing separator ensured, then one '/' dropped ("/" stays). So a link given as the folder is
// looked at itself ("LINK" and "LINK/" name the link), while "LINK//" names what it leads to.
std::string watched_folder_path(std::string root);

// Long-path form of a local path; local paths need no prefix, so the path is kept as it is.
void to_long_path(std::u16string& path);

// Everything before the last separator that precedes the last non-separator character; empty when
// there is none.
std::u16string parent_path(const std::u16string& path, char16_t separator);

// The part of the local path `path` below the folder `root` (given with its trailing '/', as the
// rows keep it), a folder's trailing '/' dropped; false when path does not lie below root.
bool relative_below(const std::string& path, const std::string& root, std::string& rel);
