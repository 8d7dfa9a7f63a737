// Preloaded into a test's child process: makes fsync or rename fail with EIO for files whose path
// contains a given text. ZQ_TEST_IO_FAIL="fsync:<text>" or "rename:<text>", read at each call, so
// the child can turn the failure on after its set-up.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Matches(const char* call, const char* path) {
    const char* rule = getenv("ZQ_TEST_IO_FAIL");
    const size_t call_length = strlen(call);
    if (rule == NULL || strncmp(rule, call, call_length) != 0 || rule[call_length] != ':') {
        return 0;
    }
    return path != NULL && strstr(path, rule + call_length + 1) != NULL;
}

int fsync(int fd) {
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof(path) - 1);
    path[length > 0 ? length : 0] = '\0';
    if (Matches("fsync", path)) {
        errno = EIO;
        return -1;
    }
    int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return next(fd);
}

int rename(const char* from, const char* to) {
    if (Matches("rename", from)) {
        errno = EIO;
        return -1;
    }
    int (*next)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return next(from, to);
}
