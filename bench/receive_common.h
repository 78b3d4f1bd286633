// bench/receive_common.h - what the receive benchmarks share: running a
// program quietly and checking a target against the distribution's files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace tolva_bench {

// Runs argv[0] with standard output (and, with quiet_errors, standard
// error) on /dev/null; its exit status, or -1.
inline int run_program(const std::vector<std::string> &args, bool quiet_errors) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet_errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether target holds each of files, byte for byte, under its file name.
inline bool same_files(const std::vector<std::filesystem::path> &files,
                       const std::filesystem::path &target) {
  std::vector<char> a(1 << 20), b(1 << 20);
  for (const auto &f : files) {
    FILE *x = std::fopen(f.c_str(), "rb");
    FILE *y = std::fopen((target / f.filename()).c_str(), "rb");
    bool ok = x != nullptr && y != nullptr;
    while (ok) {
      const size_t n = std::fread(a.data(), 1, a.size(), x);
      const size_t m = std::fread(b.data(), 1, b.size(), y);
      if (n != m || std::memcmp(a.data(), b.data(), n) != 0) ok = false;
      if (n == 0) break;
    }
    if (x) std::fclose(x);
    if (y) std::fclose(y);
    if (!ok) return false;
  }
  return true;
}

}  // namespace tolva_bench
