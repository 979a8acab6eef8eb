#pragma once
// A numbered language text, formatted, as one note of a session log.
#include <cstdarg>

class CSessionLog;

void LogLanguageText(CSessionLog& log, int level, int textId, ...);
void LogLanguageTextV(CSessionLog& log, int level, int textId, va_list args);
