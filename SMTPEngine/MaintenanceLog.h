#pragma once
// One System-log line of a numbered language text with its arguments.
#include <cstdarg>

void LogSystemText(int id, ...);
void LogSystemTextV(int id, va_list args);
