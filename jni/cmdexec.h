/*
 * cmdexec: the native methods of the Java class com.tarvoline.obu.util.CmdExecutor.
 *
 * Both methods take a Java string array whose element 0 is the path of the program to start
 * and whose elements become the program's argv. The path is used as given: it is not searched
 * along PATH, and a relative path is resolved against the Java process's working directory.
 * The program inherits the Java process's environment (environ at the time of the call), open
 * descriptors, working directory, signal mask and process group.
 *
 * Each call waits for the one child it started and for no other child of the Java process, so
 * calls may come from any number of Java threads at once, and children that the Java process
 * starts by other means keep their exit status. A call whose program could not be started
 * does not wait at all. A call blocks its Java thread until its child reports; there is no
 * timeout.
 *
 * A null array, an empty array or an array with a null element returns EINVAL and starts
 * nothing. Every string obtained from the JVM is released before the call returns. The
 * library keeps no state and starts no threads.
 */
#ifndef CMDEXEC_H
#define CMDEXEC_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * int jniExecuteCommand(String[] command)
 *
 * Starts the program and waits until it terminates. Returns 0 when the program was started,
 * whatever its exit code; otherwise the error number of the failed start (ENOENT for a missing
 * program, EINVAL for a bad array, ENOMEM when the JVM could not provide the strings).
 */
JNIEXPORT jint JNICALL Java_com_tarvoline_obu_util_CmdExecutor_jniExecuteCommand(
    JNIEnv *env, jobject self, jobjectArray command);

/*
 * int jniPingExecuteCommand(String[] command)
 *
 * Starts the program and waits until it terminates or stops (WUNTRACED). Returns the raw wait
 * status of the child (its exit code is in bits 8 to 15: exit 1 gives 256), or the error
 * number of the failed start as above. When the wait itself reports nothing (the child was
 * reaped elsewhere, for instance because SIGCHLD is ignored), the result is 0, the result of
 * the start.
 */
JNIEXPORT jint JNICALL Java_com_tarvoline_obu_util_CmdExecutor_jniPingExecuteCommand(
    JNIEnv *env, jobject self, jobjectArray command);

#ifdef __cplusplus
}
#endif

#endif
