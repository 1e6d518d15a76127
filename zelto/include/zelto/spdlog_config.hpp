// The spdlog and fmt that zelto is built with, checked wherever a module
// compiles their code against zelto's loggers.
//
// A logger crosses from zelto into another extension module as a
// std::shared_ptr<spdlog::logger>, and that module then runs its own inline
// copy of spdlog's code on an object zelto made. Both sides must therefore be
// compiled from the same spdlog and fmt, configured the same way; otherwise
// the build may succeed and the process corrupt memory at run time. The
// package ships those headers in zelto.get_include(), and
// zelto.get_compile_args() gives the flags that select them:
//
//     c++ -std=c++20 $(python -c "import zelto; print(*zelto.get_compile_args())") ...
//
// A build that disagrees stops here, saying where. Include this (or the
// zelto header that needs it) before spdlog's own headers, so that the reason
// comes first.
#pragma once

#include <cstddef>  // the standard library's configuration

#include <spdlog/tweakme.h>  // the configuration that the shipped spdlog carries

// Compiled from the headers, never linked: the wheel carries no spdlog or fmt
// library, and a module linking one would run code zelto did not compile.
#if defined(SPDLOG_COMPILED_LIB)
#error "zelto compiles spdlog header-only: do not define SPDLOG_COMPILED_LIB or link a spdlog library"
#endif
#if !defined(FMT_HEADER_ONLY)
#error "zelto compiles fmt header-only: define FMT_HEADER_ONLY (zelto.get_compile_args() does), and link no fmt library"
#endif

// spdlog's formatting through the external fmt, as zelto's build has it.
#if !defined(SPDLOG_FMT_EXTERNAL) || defined(SPDLOG_USE_STD_FORMAT)
#error                                                                                                                 \
    "zelto's spdlog formats with the external fmt: use the spdlog/tweakme.h in zelto.get_include() and do not define SPDLOG_USE_STD_FORMAT"
#endif

// Options that change the layout of spdlog's objects or the code that handles
// them; zelto is built with none of them.
#if defined(SPDLOG_NO_ATOMIC_LEVELS) || defined(SPDLOG_NO_EXCEPTIONS) || defined(SPDLOG_WCHAR_FILENAMES)               \
    || defined(SPDLOG_WCHAR_TO_UTF8_SUPPORT)
#error                                                                                                                 \
    "zelto's spdlog is built without SPDLOG_NO_ATOMIC_LEVELS, SPDLOG_NO_EXCEPTIONS, SPDLOG_WCHAR_FILENAMES and SPDLOG_WCHAR_TO_UTF8_SUPPORT: undefine them"
#endif

// The standard library's layout of std::string and the containers, which
// spdlog's objects hold.
#if defined(__GLIBCXX__) && (!_GLIBCXX_USE_CXX11_ABI || defined(_GLIBCXX_DEBUG))
#error "zelto is built with the C++11 ABI of libstdc++ (_GLIBCXX_USE_CXX11_ABI=1) and without _GLIBCXX_DEBUG"
#endif

// The versions this package was built with, as SPDLOG_VERSION and FMT_VERSION
// spell them.
#define ZELTO_SPDLOG_VERSION 11000  // 1.10.0
#define ZELTO_FMT_VERSION 90100     // 9.1.0

#include <spdlog/version.h>

#include <fmt/core.h>

#if SPDLOG_VERSION != ZELTO_SPDLOG_VERSION
#error                                                                                                                 \
    "zelto is built with spdlog 1.10.0 and this build found another spdlog: put zelto.get_include() before any other include directory that has spdlog (zelto.get_compile_args() does)"
#endif
#if FMT_VERSION != ZELTO_FMT_VERSION
#error                                                                                                                 \
    "zelto is built with fmt 9.1.0 and this build found another fmt: put zelto.get_include() before any other include directory that has fmt (zelto.get_compile_args() does)"
#endif
