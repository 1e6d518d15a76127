#include "exports.hpp"

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/native_table.hpp>
#include <scribalt/scribalt.hpp>
#include <zelto/scribalt.hpp>

namespace scribalt::py {

namespace {

// The name to look up, from the optional arguments (the empty name by
// default). The flag is taken for its truth value only: every lookup falls
// back to the default logger.
std::string lookup_name(const zelto::LoggerLookupArgs* args)
{
    if (!args || args->count < 1)
        return {};
    pyext::check_value_type(args->name, &PyUnicode_Type, /*none_allowed=*/false);
    const pyext::Utf8View utf8 = pyext::utf8_of(args->name);
    return {utf8.data, static_cast<std::size_t>(utf8.size)};
}

std::shared_ptr<spdlog::logger> look_up(const zelto::LoggerLookupArgs* args)
{
    return LoggerRegistry::get_logger(lookup_name(args), true);
}

// spdlog's own registry, not the back end's.
SpdLogger get_logger_by_name(const char* name)
{
    return pyext::guarded([&] { return SpdLogger(spdlog::get(std::string(name))); }, SpdLogger());
}

// Returns a reference, as its published signature says: to a per-thread
// slot that holds the result until the thread's next call. The slot lets go
// of its previous logger first, so that it never keeps a logger findable
// that everybody else has dropped.
std::shared_ptr<spdlog::logger>& get_logger_ptr(zelto::LoggerLookupArgs* args)
{
    thread_local std::shared_ptr<spdlog::logger> result;
    result.reset();
    result = pyext::guarded([&] { return look_up(args); }, std::shared_ptr<spdlog::logger>());
    return result;
}

void get_logger(SpdLogger& out, zelto::LoggerLookupArgs* args)
{
    pyext::guarded_void([&] { out.logger = look_up(args); });
}

// Each function has exactly the type its published signature names.
static_assert(std::is_same_v<decltype(&get_logger_by_name), zelto::GetLoggerByName>);
static_assert(std::is_same_v<decltype(&get_logger_ptr), zelto::GetLoggerPtr>);
static_assert(std::is_same_v<decltype(&get_logger), zelto::GetLogger>);

void* function_address(auto function) noexcept { return reinterpret_cast<void*>(function); }

}  // namespace

void publish_exports(PyObject* module)
{
    pyext::publish_function(module, "get_logger_by_name", function_address(&get_logger_by_name),
                            zelto::get_logger_by_name_signature);
    pyext::publish_function(module, "get_logger_ptr", function_address(&get_logger_ptr),
                            zelto::get_logger_ptr_signature);
    pyext::publish_function(module, "get_logger", function_address(&get_logger), zelto::get_logger_signature);
}

}  // namespace scribalt::py
