// The file sink of zelto's loggers (FileHandler): records appended to one
// file through descriptor_sink.hpp's write path.
//
// The file is opened for appending (O_APPEND), so that processes writing it
// together never overwrite one another, and each hand-over is one write(2)
// of whole records, so that they never tear one another's lines either.
#pragma once

#include <string>
#include <utility>

#include <zelto/descriptor_sink.hpp>

namespace scribalt {

class FileSink final : public DescriptorSink {
public:
    // Opens (or creates) `filename`, emptied first if `truncate`. Throws as
    // throw_io_error() if it cannot be opened.
    FileSink(const spdlog::filename_t& filename, bool truncate)
        : DescriptorSink(filename, descriptor::open_for_appending(filename, truncate), true)
    {
    }

    const spdlog::filename_t& filename() const noexcept { return name(); }
};

}  // namespace scribalt
