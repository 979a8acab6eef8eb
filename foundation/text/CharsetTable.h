#pragma once
// The charset names mail uses and the iconv names of the code pages this
// system converts. Internal to the character-set helpers.
#include <cstddef>
#include <span>

struct CharsetName {
    const char* name;
    unsigned codePage;
};

// Every known charset name with its code page, in no particular order.
std::span<const CharsetName> CharsetNameTable();

// The iconv name of a code page, null when the code page is unknown here.
const char* IconvNameOfCodePage(unsigned codePage);
