#pragma once

#include <ostream>

#include "zelto_spsc/types.hpp"

// Readable result codes in GoogleTest failure messages.
namespace zelto::spsc {

inline void PrintTo(PushResult r, std::ostream* os) { *os << "PushResult(" << static_cast<int>(r) << ")"; }
inline void PrintTo(PopResult r, std::ostream* os) { *os << "PopResult(" << static_cast<int>(r) << ")"; }

}  // namespace zelto::spsc
