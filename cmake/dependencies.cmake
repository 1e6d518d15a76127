set(python_components Interpreter Development.Module)
if(ZELTO_NATIVE_TESTS)
  list(APPEND python_components Development.Embed)  # the toolkit tests embed an interpreter
endif()
find_package(Python 3.10 REQUIRED COMPONENTS ${python_components})

find_package(fmt CONFIG QUIET)
find_package(spdlog CONFIG QUIET)
if(NOT fmt_FOUND OR NOT spdlog_FOUND)
  message(FATAL_ERROR
    "spdlog and fmt were not found. On Debian install them with:\n"
    "    apt-get install libspdlog-dev libfmt-dev\n"
    "(fmt found: ${fmt_FOUND}, spdlog found: ${spdlog_FOUND})")
endif()
