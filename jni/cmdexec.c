/*
 * cmdexec: starts a program for Java and waits for exactly that program.
 *
 * The argument vector is built from the Java array (one slot per element plus the
 * terminating null), the program is started with posix_spawn (no PATH search, no file
 * actions, no attributes, environ as the environment), and the call waits on the started
 * child's process id only. Waiting for "any child" would steal the exit status of children
 * that other Java threads, or java.lang.Process, are waiting for.
 */
#define _POSIX_C_SOURCE 200809L

#include "cmdexec.h"

#include <errno.h>
#include <spawn.h>
#include <stdbool.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char **environ;

/* The program's argv, converted from the Java array. Each string stays obtained from the JVM,
 * together with the array element that owns it, until arg_vector_release. */
struct arg_vector {
    jsize obtained;    /* strings obtained so far: argv[0..obtained-1] */
    jstring *elements; /* the array elements the strings were obtained from */
    char **argv;       /* the strings, followed by a null pointer */
};

/* Fills vec from the Java array. Returns 0, EINVAL for a null or empty array or a null
 * element, or ENOMEM when memory or a string cannot be had (the JVM then has an
 * OutOfMemoryError pending). Whatever it returns, arg_vector_release must follow. */
static int arg_vector_load(JNIEnv *env, jobjectArray array, struct arg_vector *vec)
{
    vec->obtained = 0;
    vec->elements = NULL;
    vec->argv = NULL;
    if (array == NULL)
        return EINVAL;
    jsize count = (*env)->GetArrayLength(env, array);
    if (count <= 0)
        return EINVAL;
    /* Every element stays referenced until the release, beyond the 16 local references that
     * a native method may hold without asking. */
    if ((*env)->EnsureLocalCapacity(env, count) != 0)
        return ENOMEM;
    vec->elements = calloc((size_t)count, sizeof *vec->elements);
    vec->argv = calloc((size_t)count + 1, sizeof *vec->argv);
    if (vec->elements == NULL || vec->argv == NULL)
        return ENOMEM;
    for (jsize i = 0; i < count; i++) {
        jstring element = (jstring)(*env)->GetObjectArrayElement(env, array, i);
        if (element == NULL)
            return EINVAL;
        const char *chars = (*env)->GetStringUTFChars(env, element, NULL);
        if (chars == NULL)
            return ENOMEM;
        vec->elements[i] = element;
        vec->argv[i] = (char *)chars;
        vec->obtained = i + 1;
    }
    return 0;
}

static void arg_vector_release(JNIEnv *env, struct arg_vector *vec)
{
    for (jsize i = 0; i < vec->obtained; i++)
        (*env)->ReleaseStringUTFChars(env, vec->elements[i], vec->argv[i]);
    free(vec->elements);
    free(vec->argv);
}

/* Waits for the child pid, resuming after interruptions by signals. Returns true when the
 * wait reported the child (its status is then in *status). */
static bool wait_for_child(pid_t pid, int options, int *status)
{
    while (waitpid(pid, status, options) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

/* Starts the program that command names and waits for it with the given waitpid options.
 * Returns the error number when nothing was started; otherwise the wait status when
 * report_status is set and the wait reported one, else 0. */
static jint run_command(JNIEnv *env, jobjectArray command, int wait_options, bool report_status)
{
    struct arg_vector vec;
    int result = arg_vector_load(env, command, &vec);
    if (result == 0) {
        pid_t pid;
        result = posix_spawn(&pid, vec.argv[0], NULL, NULL, vec.argv, environ);
        int status;
        if (result == 0 && wait_for_child(pid, wait_options, &status) && report_status)
            result = status;
    }
    arg_vector_release(env, &vec);
    return result;
}

JNIEXPORT jint JNICALL Java_com_tarvoline_obu_util_CmdExecutor_jniExecuteCommand(
    JNIEnv *env, jobject self, jobjectArray command)
{
    (void)self;
    return run_command(env, command, 0, false);
}

JNIEXPORT jint JNICALL Java_com_tarvoline_obu_util_CmdExecutor_jniPingExecuteCommand(
    JNIEnv *env, jobject self, jobjectArray command)
{
    (void)self;
    return run_command(env, command, WUNTRACED, true);
}
