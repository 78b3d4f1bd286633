/* bench/e2e_pair.c - runs two shell commands joined by a UNIX socket pair
 * (the first's stdout to the second's stdin) and exits 0 when both succeed.
 * bench/e2e.sh builds it to time bytes through a socket without a
 * language runtime's start-up in the figure:
 *   e2e_pair 'cat FILES' 'cat > OUT'    the raw socket into a file
 *   e2e_pair 'tar c -C SRC .' 'tar x -C DEST'
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t run(const char *command, int fd, int target, int other) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(fd, target) == -1) _exit(127);
    close(fd);
    close(other);
    execl("/bin/sh", "sh", "-c", command, (char *)NULL);
    _exit(127);
  }
  return pid;
}

int main(int argc, char **argv) {
  int pair[2];
  if (argc != 3 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    fprintf(stderr, "usage: %s WRITER READER\n", argv[0]);
    return 2;
  }
  const pid_t writer = run(argv[1], pair[0], STDOUT_FILENO, pair[1]);
  const pid_t reader = run(argv[2], pair[1], STDIN_FILENO, pair[0]);
  close(pair[0]);
  close(pair[1]);
  int ok = writer > 0 && reader > 0;
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    if (wait(&status) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = 0;
  }
  return ok ? 0 : 1;
}
