// The program's own folders and files: the configuration folder, the database folders, the log
// folder, the client id and the program's folder. A pull never writes, renames or removes anything
// in them. They are compared by identity (device and inode) wherever a path can reach them under
// another name (a link, a bind mount), and by text where they do not exist yet.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform.h"

class Own_Folders {
public:
  // As the configuration in force names them, with the folder of the running executable.
  static Own_Folders of_this_program();

  // Absolute paths, or paths relative to the working folder.
  Own_Folders(const std::vector<std::string>& folders, const std::vector<std::string>& files);

  // Whether the folder `path` (absolute) is one of the folders or lies in one: by text, or by the
  // identity of its nearest existing folder and of every folder above that one.
  bool holds(const std::string& path);
  // Whether one of the folders or files lies in the folder `path` (absolute).
  bool lie_in(const std::string& path);
  // Whether a pull that makes `full` (beneath the pull's folder `root`, a folder when `directory`)
  // would write, rename or remove something of theirs: `full` is one of them or lies in one of the
  // folders, as the receiver resolves it beneath `root`; or it is a folder that holds one of them
  // and the entry, not a folder, would take its place.
  bool touched_by(const std::u16string& root, const std::u16string& full, bool directory);

private:
  // Whether the folder open at `fd`, or one above it, is one of the folders (memorised by identity).
  bool in_own_folder(int fd);

  std::vector<std::string> folder_texts_;  // normalised, without a trailing '/'
  std::vector<std::string> file_texts_;
  std::unordered_set<app_os::File_Id, app_os::File_Id_Hash> folders_;
  std::unordered_set<app_os::File_Id, app_os::File_Id_Hash> items_;  // folders and files
  std::unordered_set<app_os::File_Id, app_os::File_Id_Hash> above_;  // the folders that hold one
  std::unordered_map<app_os::File_Id, bool, app_os::File_Id_Hash> verdicts_;
};
