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

find_package(fmt CONFIG QUIET)
find_package(spdlog CONFIG QUIET)
if(NOT fmt_FOUND OR NOT spdlog_FOUND)
  message(FATAL_ERROR
    "spdlog and fmt were not found. On Debian install them with:\n"
    "    apt-get install libspdlog-dev libfmt-dev\n"
    "(fmt found: ${fmt_FOUND}, spdlog found: ${spdlog_FOUND})")
endif()
