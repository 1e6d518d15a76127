// Starts the platform socket library once per process where the platform
// needs it (Windows), and releases it when the library is unloaded. Importing
// the module is its whole use: it defines no names of its own.
#include <pyext/module.hpp>

#ifdef _WIN32
#include <winsock2.h>

#include <atomic>
#include <cstdlib>

namespace {

// Initialisations not yet undone. Every load-time start registers its own
// exit routine, so starts and clean-ups stay paired.
std::atomic<int> socket_library_users{0};

void release_socket_library()
{
    if (socket_library_users.fetch_sub(1) == 1)
        WSACleanup();
}

struct SocketLibraryStart {
    SocketLibraryStart()
    {
        std::atexit(release_socket_library);
        if (socket_library_users.fetch_add(1) == 0) {
            WSADATA details;
            WSAStartup(MAKEWORD(2, 2), &details);  // a failure surfaces in the first socket call
        }
    }
} const socket_library_start;

}  // namespace
#endif

namespace {
void initialise(PyObject*) {}
}  // namespace

PYEXT_MODULE(sockprime, "zelto.utils.sockprime.sockprime", nullptr, nullptr, initialise)
