// A program run as a child of a test, its output in files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// Starts `program` with `args`. Its environment is this process's, with `env` ("NAME=value" texts) in
// place of the variables of those names; its standard output goes into the file `out` (kept where
// empty), its standard error into `err`, or where `err` is empty wherever its standard output goes.
// With `own_group` it leads a process group of its own, which a signal to the group (-pid) reaches
// whole with the children it starts, as a terminal's Ctrl-C does. 0 with `pid` the child's, or the
// error that kept it from starting.
inline int spawn_child(pid_t& pid, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& out, const std::string& err,
                       bool own_group = false) {
  std::vector<std::string> env_store(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var(*e);
    bool replaced = false;
    for (const auto& given : env) {
      const auto name = given.substr(0, given.find('=') + 1);
      replaced = replaced || var.compare(0, name.size(), name) == 0;
    }
    if (!replaced) env_store.push_back(var);
  }
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!err.empty())
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  const int spawned = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return spawned;
}

}  // namespace test_support
