#include "lifecycle.hpp"

#include <pyext/error.hpp>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_map>

namespace ductwell {

void refuse_second_init(bool initialised, const char* class_name)
{
    if (initialised)
        pyext::raise(PyExc_RuntimeError,
                     "%s.__init__(): this object is initialised already, and its queue may be in use; "
                     "make a new %s instead",
                     class_name, class_name);
}

void raise_closed(const char* class_name)
{
    pyext::raise(PyExc_RuntimeError, "%s.setup(): the dispatcher is closed; make a new %s", class_name, class_name);
}

void raise_inherited(const char* class_name)
{
    pyext::raise(PyExc_RuntimeError,
                 "%s.setup(): the dispatcher was made in the parent process and is closed in this child of "
                 "fork(); make a new %s here",
                 class_name, class_name);
}

// ---------------------------------------------------------------------------
// fork()

namespace {

std::atomic<ForkGeneration> fork_generation{0};

// The objects that a child must close. The lock is held across fork() (taken
// in the prepare handler), so the child finds the table whole and can use it
// without locking: it is the only thread left.
struct ForkRegistry {
    std::mutex lock;
    std::unordered_map<PyObject*, ForkChildHook> hooks;
};

ForkRegistry& registry()
{
    static ForkRegistry* const instance = new ForkRegistry;  // never destroyed: at-fork handlers outlive exit
    return *instance;
}

#ifndef _WIN32
void before_fork() noexcept { registry().lock.lock(); }

void after_fork_in_parent() noexcept { registry().lock.unlock(); }

void after_fork_in_child() noexcept
{
    fork_generation.fetch_add(1, std::memory_order_seq_cst);
    ForkRegistry& table = registry();
    for (const auto& [object, hook] : table.hooks)
        hook(object);
    table.lock.unlock();
}
#endif

void install_fork_handlers()
{
#ifndef _WIN32
    static const int installed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    if (installed != 0) {
        errno = installed;
        PyErr_SetFromErrno(PyExc_OSError);
        pyext::throw_python_error();
    }
#endif
}

}  // namespace

ForkGeneration current_fork_generation() noexcept { return fork_generation.load(std::memory_order_acquire); }

void watch_forks() { install_fork_handlers(); }

void register_for_fork(PyObject* object, ForkChildHook hook)
{
    install_fork_handlers();
    ForkRegistry& table = registry();
    try {
        std::lock_guard guard(table.lock);
        table.hooks.insert_or_assign(object, hook);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        pyext::throw_python_error();
    }
}

void unregister_for_fork(PyObject* object) noexcept
{
    ForkRegistry& table = registry();
    std::lock_guard guard(table.lock);
    table.hooks.erase(object);
}

}  // namespace ductwell
