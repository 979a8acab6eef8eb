#pragma once
// Header lines the gateway writes itself: folded where they may be folded,
// never longer than a mail line may be, 8-bit text as encoded words.
#include <string>
#include <string_view>

// The longest line (without CR LF) a message may carry.
inline constexpr size_t kMaxHeaderLine = 998;
// Where a written header is folded when white space allows.
inline constexpr size_t kFoldColumn = 78;

// A logical header ("Name: value", "\n" standing before a continuation that
// starts with white space) as lines ending in CR LF. Each line is folded at
// white space to stay within kFoldColumn where it can; a run without white
// space is cut at kMaxHeaderLine so no line exceeds it. Unfolding (removing
// each CR LF) gives the value back.
std::string FoldHeader(std::string_view header);

// A value from outside (control file, rules) with CR, LF and NUL as blanks,
// so it cannot end the header or start a new one.
std::string HeaderSafe(std::string_view value);

// UTF-8 text as "=?UTF-8?B?...?=" words of at most 75 characters, split at
// character boundaries and separated by blanks; pure ASCII text is returned
// as it is.
std::string EncodeHeaderWords(std::string_view text);

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string CutUtf8(std::string_view text, size_t limit);
