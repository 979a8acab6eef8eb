#pragma once
// The option words of the entity methods: after a method's positional
// parameters, every string parameter equal to one of its words (without
// regard to case) sets that option; a word that takes a value consumes the
// next parameter; anything else is skipped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OptionWord {
    std::string_view word;
    bool takesValue = false;
};

// One parameter as the options see it: its text, and whether it came as a
// string (only strings can be words).
struct OptionArg {
    bool isString = true;
    std::string text;
};

enum class OptionScan {
    Done,
    Stopped,      // the handler refused a value
    MissingValue, // a value word was the last parameter
};

// Hands each recognised word to `onWord` with its index in `words` and its
// value (nullptr for a word without one), in parameter order, from `first`
// on; `onWord` answers false to stop. A value word given last is
// MissingValue, and nothing past the list is read.
OptionScan ReadOptions(const std::vector<OptionArg>& args, size_t first, std::span<const OptionWord> words,
                       const std::function<bool(size_t word, const std::string* value)>& onWord);

// A decimal 64-bit number: leading blanks and a sign are allowed, reading
// stops at the first other character, a text without digits is 0; a number
// beyond the range stops at its end.
int64_t ReadDecimal(std::string_view text);
