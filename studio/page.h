// The page's files, embedded into the binary at build time from studio/page/.
#pragma once

#include <cstddef>

namespace vaultrine::studio {

struct pagefile {
    const char* name;  // "index.html"
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;
};

extern const pagefile pagefiles[];
extern const std::size_t pagefilecount;

}  // namespace vaultrine::studio
