/*
 * The reference for the cmdexec benchmark: a plain C loop of posix_spawn and waitpid of
 * /bin/true, COUNT times in all, shared among THREADS threads. Prints the spawns per second.
 *
 * Usage: cmdexec_spawn_loop COUNT THREADS
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

/* Each worker thread runs its own share of spawn-then-wait cycles and writes only to its own
   struct, so no locking is needed; main splits the count among the workers, starts and joins the
   threads, then reports the count over the elapsed time, or fails if a thread could not start or
   any worker recorded an error. */
extern char **environ;

struct worker {
    pthread_t thread;
    long spawns;
    int error; /* first spawn or wait error, 0 if none */
};

static void *spawn_and_wait(void *arg)
{
    struct worker *worker = arg;
    char *const argv[] = {"/bin/true", NULL};
    for (long i = 0; i < worker->spawns; i++) {
        pid_t pid;
        int error = posix_spawn(&pid, argv[0], NULL, NULL, argv, environ);
        /* posix_spawn returns the error number itself instead of setting errno. */
        if (error != 0) {
            worker->error = error;
            break;
        }
        int status;
        /* waitpid is retried on EINTR so that a signal does not end a worker early; any other
           error is recorded and stops the worker. */
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                worker->error = errno;
                return NULL;
            }
        }
    }
    return NULL;
}

static double seconds_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    long count = argc == 3 ? strtol(argv[1], NULL, 10) : 0;
    long threads = argc == 3 ? strtol(argv[2], NULL, 10) : 0;
    if (count <= 0 || threads <= 0 || threads > 256) {
        fprintf(stderr, "usage: cmdexec_spawn_loop COUNT THREADS (THREADS at most 256)\n");
        return 2;
    }
    struct worker *workers = calloc((size_t)threads, sizeof *workers);
    if (workers == NULL)
        return 1;
    for (long t = 0; t < threads; t++)
        workers[t].spawns = count / threads + (t < count % threads ? 1 : 0);

    double start = seconds_now();
    long started = 0;
    for (; started < threads; started++) {
        if (pthread_create(&workers[started].thread, NULL, spawn_and_wait, &workers[started]) != 0)
            break;
    }
    for (long t = 0; t < started; t++)
        pthread_join(workers[t].thread, NULL);
    double elapsed = seconds_now() - start;

    int failed = started < threads;
    for (long t = 0; t < started; t++) {
        if (workers[t].error != 0) {
            fprintf(stderr, "cmdexec_spawn_loop: %s\n", strerror(workers[t].error));
            failed = 1;
            break;
        }
    }
    free(workers);
    if (failed)
        return 1;
    /* The rate uses the requested count, which matches the spawns actually done only because every
       error path returns 1 first. */
    printf("%.1f\n", (double)count / elapsed);
    return 0;
}
