# The extension modules need CPython's headers, and the toolkit tests embed an
# interpreter; a build of the native benchmarks alone needs no Python at all.
set(python_components)
if(ZELTO_PYTHON_MODULES)
  list(APPEND python_components Interpreter Development.Module)
endif()
if(ZELTO_NATIVE_TESTS)
  list(APPEND python_components Interpreter Development.Module Development.Embed)
endif()
if(python_components)
  list(REMOVE_DUPLICATES python_components)
  find_package(Python 3.10 REQUIRED COMPONENTS ${python_components})
endif()

find_package(Threads REQUIRED)
find_package(fmt CONFIG QUIET)
find_package(spdlog CONFIG QUIET)
if(NOT fmt_FOUND OR NOT spdlog_FOUND)
  message(FATAL_ERROR
    "spdlog and fmt were not found. On Debian install them with:\n"
    "    apt-get install libspdlog-dev libfmt-dev\n"
    "(fmt found: ${fmt_FOUND}, spdlog found: ${spdlog_FOUND})")
endif()

# spdlog and fmt are compiled into every binary from their headers, never
# linked as libraries: the modules then need no libspdlog or libfmt at run
# time, a wheel carries no copy of either, and a third-party module that
# logs through zelto's loggers compiles exactly the code zelto compiled, from
# the same headers (the wheel ships them; zelto/spdlog_config.hpp checks the
# versions and the configuration). Each module has its own copy of spdlog's
# globals, its logger registry among them: other modules reach zelto's
# loggers through its export table, never through spdlog::get.
add_library(zelto_spdlog INTERFACE)
get_target_property(spdlog_include_dirs spdlog::spdlog_header_only INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(fmt_include_dirs fmt::fmt-header-only INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(zelto_spdlog SYSTEM INTERFACE ${spdlog_include_dirs} ${fmt_include_dirs})
target_compile_definitions(zelto_spdlog INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(zelto_spdlog INTERFACE Threads::Threads)

# The header directories and licence files that the package ships.
find_path(ZELTO_SPDLOG_INCLUDE_DIR spdlog/version.h HINTS ${spdlog_include_dirs} REQUIRED NO_DEFAULT_PATH)
find_path(ZELTO_FMT_INCLUDE_DIR fmt/core.h HINTS ${fmt_include_dirs} REQUIRED NO_DEFAULT_PATH)
find_file(ZELTO_SPDLOG_LICENSE copyright PATHS /usr/share/doc/libspdlog-dev NO_DEFAULT_PATH)
find_file(ZELTO_FMT_LICENSE copyright PATHS /usr/share/doc/libfmt-dev NO_DEFAULT_PATH)
