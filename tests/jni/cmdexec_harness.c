/*
 * Loads a cmdexec library with dlopen and calls both exports through a JNI function table of
 * our own: Java string arrays are C string arrays, and every string handed out is a heap copy
 * that must come back through ReleaseStringUTFChars. Built for x86-64 and for i386 (-m32), so
 * that both builds of the library are exercised without a JVM of their architecture.
 *
 * Usage: cmdexec_harness path/to/libcmdexec.so
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <jni.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef jint (*native_method)(JNIEnv *, jobject, jobjectArray);

/* A Java String[]: its elements are C strings, a null pointer standing for a null element. */
struct string_array {
    jsize length;
    const char *const *elements;
};

static int strings_obtained;
static int strings_released;
static int string_mismatches;

static jsize JNICALL get_array_length(JNIEnv *env, jarray array)
{
    (void)env;
    return ((const struct string_array *)(const void *)array)->length;
}

static jobject JNICALL get_object_array_element(JNIEnv *env, jobjectArray array, jsize index)
{
    (void)env;
    const struct string_array *strings = (const struct string_array *)(const void *)array;
    return (jobject)(void *)(char *)strings->elements[index];
}

static const char *JNICALL get_string_utf_chars(JNIEnv *env, jstring string, jboolean *is_copy)
{
    (void)env;
    if (is_copy != NULL)
        *is_copy = JNI_TRUE;
    strings_obtained++;
    return strdup((const char *)(void *)string);
}

static void JNICALL release_string_utf_chars(JNIEnv *env, jstring string, const char *chars)
{
    (void)env;
    strings_released++;
    if (strcmp((const char *)(void *)string, chars) != 0)
        string_mismatches++;
    free((void *)chars);
}

static jint JNICALL ensure_local_capacity(JNIEnv *env, jint capacity)
{
    (void)env;
    (void)capacity;
    return 0;
}

static native_method load_export(void *library, const char *name)
{
    /* ISO C has no cast from an object pointer to a function pointer; POSIX guarantees that
     * dlsym's result for a function may be read as one. */
    union {
        void *symbol;
        native_method method;
    } export;
    export.symbol = dlsym(library, name);
    if (export.symbol == NULL)
        fprintf(stderr, "cmdexec_harness: %s\n", dlerror());
    return export.method;
}

enum method_choice { EXECUTE, PING };

static const char *const exit_0[] = {"/bin/sh", "-c", "exit 0"};
static const char *const exit_1[] = {"/bin/sh", "-c", "exit 1"};
static const char *const exit_3[] = {"/bin/sh", "-c", "exit 3"};
static const char *const missing[] = {"/nonexistent/cmdexec-harness/program"};
static const char *const bare_name[] = {"true"};
/* Exits with its argument count when the last of the 27 arguments arrived intact. */
static const char *const many_arguments[] = {
    "/bin/sh", "-c",  "[ \"${27}\" = a27 ] && exit $#; exit 99",
    "sh",      "a1",  "a2",
    "a3",      "a4",  "a5",
    "a6",      "a7",  "a8",
    "a9",      "a10", "a11",
    "a12",     "a13", "a14",
    "a15",     "a16", "a17",
    "a18",     "a19", "a20",
    "a21",     "a22", "a23",
    "a24",     "a25", "a26",
    "a27"};
static const char *const null_element[] = {"/bin/sh", "-c", "exit 0", NULL};

#define ARRAY(elements)                                                                            \
    {                                                                                              \
        sizeof elements / sizeof elements[0], elements                                             \
    }

struct harness_case {
    const char *name;
    enum method_choice method;
    struct string_array array;
    int null_array; /* pass a null array instead of `array` */
    jint expected;
};

static const struct harness_case cases[] = {
    {"execute: exit 0 gives 0", EXECUTE, ARRAY(exit_0), 0, 0},
    {"execute: exit 3 still gives 0", EXECUTE, ARRAY(exit_3), 0, 0},
    {"ping: exit 0 gives 0", PING, ARRAY(exit_0), 0, 0},
    {"ping: exit 1 gives 256", PING, ARRAY(exit_1), 0, 1 << 8},
    {"ping: exit 3 gives 768", PING, ARRAY(exit_3), 0, 3 << 8},
    {"execute: missing program gives ENOENT", EXECUTE, ARRAY(missing), 0, ENOENT},
    {"ping: missing program gives ENOENT", PING, ARRAY(missing), 0, ENOENT},
    {"ping: a bare name is not searched along PATH", PING, ARRAY(bare_name), 0, ENOENT},
    {"ping: 27 arguments after the script reach it", PING, ARRAY(many_arguments), 0, 27 << 8},
    {"execute: 31 elements are accepted", EXECUTE, ARRAY(many_arguments), 0, 0},
    {"execute: null array gives EINVAL", EXECUTE, {0, NULL}, 1, EINVAL},
    {"ping: null array gives EINVAL", PING, {0, NULL}, 1, EINVAL},
    {"execute: empty array gives EINVAL", EXECUTE, {0, NULL}, 0, EINVAL},
    {"ping: empty array gives EINVAL", PING, {0, NULL}, 0, EINVAL},
    {"execute: null element gives EINVAL", EXECUTE, ARRAY(null_element), 0, EINVAL},
    {"ping: null element gives EINVAL", PING, ARRAY(null_element), 0, EINVAL},
};

/* Runs one case; returns 1 when it holds. */
static int run_case(JNIEnv *env, native_method methods[2], const struct harness_case *c)
{
    strings_obtained = strings_released = string_mismatches = 0;
    jobjectArray array = c->null_array ? NULL : (jobjectArray)(void *)&c->array;
    jint result = methods[c->method](env, NULL, array);
    if (result != c->expected) {
        printf("FAIL %s: returned %d, expected %d\n", c->name, (int)result, (int)c->expected);
        return 0;
    }
    if (strings_released != strings_obtained || string_mismatches != 0) {
        printf("FAIL %s: %d strings obtained, %d released, %d released with the wrong string\n",
               c->name, strings_obtained, strings_released, string_mismatches);
        return 0;
    }
    printf("ok   %s\n", c->name);
    return 1;
}

/* A child of this process that the library did not start must keep its exit status, also
 * across a failed start, which must not wait at all. Returns 1 when it holds. */
static int other_child_keeps_status(JNIEnv *env, native_method methods[2])
{
    const char *name = "another child keeps its exit status across both methods";
    pid_t other = fork();
    if (other == 0) {
        const struct timespec delay = {1, 0};
        nanosleep(&delay, NULL);
        _exit(5);
    }
    const struct string_array missing_program = ARRAY(missing);
    const struct string_array quick = ARRAY(exit_0);
    jint results[4] = {
        methods[EXECUTE](env, NULL, (jobjectArray)(void *)&quick),
        methods[PING](env, NULL, (jobjectArray)(void *)&quick),
        methods[EXECUTE](env, NULL, (jobjectArray)(void *)&missing_program),
        methods[PING](env, NULL, (jobjectArray)(void *)&missing_program),
    };
    int still_running = waitpid(other, NULL, WNOHANG) == 0;
    int status = 0;
    pid_t reaped = waitpid(other, &status, 0);
    if (other < 0 || results[0] != 0 || results[1] != 0 || results[2] != ENOENT ||
        results[3] != ENOENT || !still_running || reaped != other || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 5) {
        printf("FAIL %s: results %d %d %d %d (expected 0 0 %d %d), other child %s, "
               "its status %#x (expected exit 5)\n",
               name, (int)results[0], (int)results[1], (int)results[2], (int)results[3], ENOENT,
               ENOENT, still_running ? "was still running" : "was waited for", (unsigned)status);
        return 0;
    }
    printf("ok   %s\n", name);
    return 1;
}

/* The ping variant reports a child that stops (WUNTRACED) instead of waiting for its end. The
 * stopped child writes its pid to a file so that it can be killed and reaped afterwards.
 * Returns 1 when it holds. */
static int stopped_child_is_reported(JNIEnv *env, native_method methods[2])
{
    const char *name = "ping: a program that stops itself is reported as stopped";
    char pid_file[64];
    snprintf(pid_file, sizeof pid_file, "cmdexec-harness-%ld.pid", (long)getpid());
    const char *const stops[] = {"/bin/sh", "-c", "echo $$ > \"$1\"; kill -STOP $$", "sh",
                                 pid_file};
    const struct string_array command = ARRAY(stops);
    jint status = methods[PING](env, NULL, (jobjectArray)(void *)&command);

    long child = 0;
    FILE *file = fopen(pid_file, "r");
    if (file != NULL) {
        if (fscanf(file, "%ld", &child) != 1)
            child = 0;
        fclose(file);
        remove(pid_file);
    }
    if (child > 0) {
        kill((pid_t)child, SIGKILL);
        waitpid((pid_t)child, NULL, 0);
    }
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) {
        printf("FAIL %s: returned %#x, expected a stop by SIGSTOP\n", name, (unsigned)status);
        return 0;
    }
    printf("ok   %s\n", name);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: cmdexec_harness path/to/libcmdexec.so\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "cmdexec_harness: %s\n", dlerror());
        return 2;
    }
    native_method methods[2] = {
        load_export(library, "Java_com_tarvoline_obu_util_CmdExecutor_jniExecuteCommand"),
        load_export(library, "Java_com_tarvoline_obu_util_CmdExecutor_jniPingExecuteCommand"),
    };
    if (methods[EXECUTE] == NULL || methods[PING] == NULL)
        return 2;

    struct JNINativeInterface_ functions;
    memset(&functions, 0, sizeof functions);
    functions.GetArrayLength = get_array_length;
    functions.GetObjectArrayElement = get_object_array_element;
    functions.GetStringUTFChars = get_string_utf_chars;
    functions.ReleaseStringUTFChars = release_string_utf_chars;
    functions.EnsureLocalCapacity = ensure_local_capacity;
    const struct JNINativeInterface_ *env_functions = &functions;
    JNIEnv *env = &env_functions;

    int failures = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        failures += !run_case(env, methods, &cases[i]);
    failures += !other_child_keeps_status(env, methods);
    failures += !stopped_child_is_reported(env, methods);

    dlclose(library);
    printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
