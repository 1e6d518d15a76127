/* Fault injection for tests: preloaded (LD_PRELOAD), it stands in front of
 * write(2) and writev(2) and makes the calls on chosen descriptors fail,
 * return short or block, as a test asks through the functions below (from
 * Python: ctypes.CDLL(None).write_faults_arm(...)).
 *
 * A fault applies to the next `count` calls whose descriptor is one of the
 * armed ones, or is open on a file whose path starts with the armed prefix
 * (so that it follows a rotating file from one descriptor to the next);
 * count -1 means until disarmed. Every other call goes straight through.
 *
 *   FAULT_ERROR  the call fails with `error` (ENOSPC, EIO, EPIPE, EINTR,
 *                EAGAIN, ...) and writes nothing;
 *   FAULT_SHORT  the call writes at most `short_bytes` bytes and returns
 *                how many it wrote;
 *   FAULT_BLOCK  the call waits until write_faults_release(), then writes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { FAULT_NONE, FAULT_ERROR, FAULT_SHORT, FAULT_BLOCK };
enum { MAX_FDS = 4 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t released = PTHREAD_COND_INITIALIZER;
static struct {
    int kind;
    int error;
    int count;
    size_t short_bytes;
    int fds[MAX_FDS];
    int fd_count;
    char prefix[4096];
    int hits;           /* calls the fault applied to since it was armed */
    int blocked;        /* calls waiting in FAULT_BLOCK */
    unsigned releases;  /* write_faults_release() calls so far */
} armed;

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);

static void find_real_calls(void)
{
    if (!real_write)
        real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (!real_writev)
        real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
}

/* With the lock held. */
static int targets(int fd)
{
    for (int i = 0; i < armed.fd_count; ++i) {
        if (armed.fds[i] == fd)
            return 1;
    }
    if (!armed.prefix[0])
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    return strncmp(path, armed.prefix, strlen(armed.prefix)) == 0;
}

/* The fault for this call, taken from the count: FAULT_NONE for most calls. */
static int take_fault(int fd, int* error, size_t* short_bytes)
{
    int saved_errno = errno;
    pthread_mutex_lock(&lock);
    int kind = FAULT_NONE;
    if (armed.kind != FAULT_NONE && armed.count != 0 && targets(fd)) {
        kind = armed.kind;
        *error = armed.error;
        *short_bytes = armed.short_bytes;
        ++armed.hits;
        if (armed.count > 0 && --armed.count == 0)
            armed.kind = FAULT_NONE;
        if (kind == FAULT_BLOCK) {
            const unsigned release = armed.releases;
            ++armed.blocked;
            while (armed.releases == release)
                pthread_cond_wait(&released, &lock);
            --armed.blocked;
        }
    }
    pthread_mutex_unlock(&lock);
    errno = saved_errno;
    return kind;
}

/* Makes the call fail or stop short if a fault applies to it (after a
 * block, the call goes on as usual). Whether it did, with its result. The
 * first `size` bytes at `data` are what the call writes first. */
static int faulted(int fd, const void* data, size_t size, ssize_t* result)
{
    find_real_calls();
    int error = 0;
    size_t short_bytes = 0;
    switch (take_fault(fd, &error, &short_bytes)) {
    case FAULT_ERROR:
        errno = error;
        *result = -1;
        return 1;
    case FAULT_SHORT:
        *result = real_write(fd, data, size < short_bytes ? size : short_bytes);
        return 1;
    default:
        return 0;
    }
}

ssize_t write(int fd, const void* data, size_t size)
{
    ssize_t result;
    if (faulted(fd, data, size, &result))
        return result;
    return real_write(fd, data, size);
}

ssize_t writev(int fd, const struct iovec* pieces, int count)
{
    ssize_t result;
    if (count > 0 && faulted(fd, pieces[0].iov_base, pieces[0].iov_len, &result))
        return result;
    find_real_calls();
    return real_writev(fd, pieces, count);
}

/* Arms a fault (replacing the one armed before) for descriptors `fds`
 * (`fd_count` of them) and files under `prefix` (NULL or "" for none). */
void write_faults_arm(int kind, int error, int count, size_t short_bytes, const int* fds, int fd_count,
                      const char* prefix)
{
    pthread_mutex_lock(&lock);
    armed.kind = kind;
    armed.error = error;
    armed.count = count;
    armed.short_bytes = short_bytes;
    armed.fd_count = fd_count < MAX_FDS ? fd_count : MAX_FDS;
    for (int i = 0; i < armed.fd_count; ++i)
        armed.fds[i] = fds[i];
    snprintf(armed.prefix, sizeof armed.prefix, "%s", prefix ? prefix : "");
    armed.hits = 0;
    pthread_mutex_unlock(&lock);
}

void write_faults_disarm(void)
{
    pthread_mutex_lock(&lock);
    armed.kind = FAULT_NONE;
    pthread_mutex_unlock(&lock);
}

/* Lets every blocked call go on. */
void write_faults_release(void)
{
    pthread_mutex_lock(&lock);
    ++armed.releases;
    pthread_cond_broadcast(&released);
    pthread_mutex_unlock(&lock);
}

int write_faults_hits(void)
{
    pthread_mutex_lock(&lock);
    const int hits = armed.hits;
    pthread_mutex_unlock(&lock);
    return hits;
}

int write_faults_blocked(void)
{
    pthread_mutex_lock(&lock);
    const int blocked = armed.blocked;
    pthread_mutex_unlock(&lock);
    return blocked;
}
