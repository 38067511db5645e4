// The user's and the program's well-known folders, as the desktop conventions of this platform name
// them (XDG base and user directories).
#pragma once

#include <string>

namespace app {

enum class Special_Folder {
  home,
  config,       // $XDG_CONFIG_HOME, default ~/.config (the roaming application data)
  data,         // $XDG_DATA_HOME, default ~/.local/share
  state,        // $XDG_STATE_HOME, default ~/.local/state
  cache,        // $XDG_CACHE_HOME, default ~/.cache
  desktop,      // XDG user dirs, with the usual defaults
  documents,
  download,
  music,
  pictures,
  videos,
  templates,
  public_share,
  program,      // the folder of the running executable
};

// The folder's absolute path without a trailing '/'. Nothing is created and the folder need not
// exist. Empty, with `err` set (ENOENT when the home folder is unknown), on failure.
std::string special_folder_path(Special_Folder f, int& err);

}  // namespace app
