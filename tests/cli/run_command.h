// Runs the built tonebeacon command as a separate process, as a user does.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_files.h"

extern char** environ;

namespace tonebeacon {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// TONEBEACON_COMMAND with args; standard output and error are captured in
// files of folder, which are removed again. launcher, when given, runs the
// command (a program found on PATH with its own arguments, as setpriv ...).
inline Outcome runCommand(const std::vector<std::string>& args, const std::string& folder,
                          const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> all = launcher;
  all.push_back(TONEBEACON_COMMAND);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = folder + "/.stdout";
  const std::string errPath = folder + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  Outcome r;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0];
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const std::vector<unsigned char> out = readFile(outPath);
  const std::vector<unsigned char> err = readFile(errPath);
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

}  // namespace tonebeacon
