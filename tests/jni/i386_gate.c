/*
 * Runs an i386 test program only where the kernel can run i386 programs.
 *
 * Usage: i386_gate PROBE PROGRAM [ARGUMENT...]
 *
 * Starts PROBE, a trivial i386 program. When the kernel refuses it with ENOEXEC (a kernel
 * without i386 support), prints the reason and exits with SKIP_STATUS, which CTest reports as a
 * skipped test. When the probe runs and exits 0, replaces itself with PROGRAM, so that the
 * test's outcome is PROGRAM's own. Any other failure of the probe is a failure of the test
 * (exit 2), never a skip.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* The exit status that the tests' SKIP_RETURN_CODE names (Automake's convention). */
#define SKIP_STATUS 77

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: i386_gate PROBE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const char *probe = argv[1];
    char *probe_argv[] = {argv[1], NULL};
    pid_t pid;
    /* glibc's posix_spawn reports the child's exec failure as its own result. */
    int spawn_error = posix_spawn(&pid, probe, NULL, NULL, probe_argv, environ);
    if (spawn_error == ENOEXEC) {
        printf("skipped: this kernel cannot run i386 programs (starting the i386 probe %s: %s)\n",
               probe, strerror(spawn_error));
        return SKIP_STATUS;
    }
    if (spawn_error != 0) {
        fprintf(stderr, "i386_gate: cannot start the i386 probe %s: %s\n", probe,
                strerror(spawn_error));
        return 2;
    }
    int status;
    if (waitpid(pid, &status, 0) != pid) {
        fprintf(stderr, "i386_gate: waiting for the i386 probe: %s\n", strerror(errno));
        return 2;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "i386_gate: the i386 probe %s ended with status %#x\n", probe,
                (unsigned)status);
        return 2;
    }
    fflush(stdout);
    execv(argv[2], &argv[2]);
    fprintf(stderr, "i386_gate: cannot start %s: %s\n", argv[2], strerror(errno));
    return 2;
}
