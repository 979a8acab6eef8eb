#pragma once
// Writes a numbered language text, formatted with the arguments, as one
// program-wide line of the given log type.
void LogMessageId(int logType, int textId, ...);
