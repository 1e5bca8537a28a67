// Preloaded into the program: refuses every thread asked for with an 8 MiB stack, as a system out of
// memory would. Run with a smaller default stack (ulimit -s) so only explicit requests meet it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static create_fn real = 0;
    if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    size_t size = 0;
    if (attr && pthread_attr_getstacksize(attr, &size) == 0 && size == 8u * 1024 * 1024) return EAGAIN;
    return real(thread, attr, start, arg);
}
