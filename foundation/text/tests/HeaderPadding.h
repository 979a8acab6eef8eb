#pragma once
// Short header fields that fill a header section towards its bounds:
// `count` fields "X-P00000: pppppppppp", numbered from `first`.
#include <cstddef>
#include <cstdio>
#include <string>

inline std::string PaddingFields(size_t count, size_t first = 0) {
    std::string text;
    char line[48];
    for (size_t i = first; i < first + count; ++i) {
        std::snprintf(line, sizeof line, "X-P%05zu: pppppppppp\r\n", i);
        text += line;
    }
    return text;
}
