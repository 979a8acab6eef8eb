#pragma once
// One line of a connection's log from a numbered language text.
#include "foundation/log/SessionLog.h"

#include <cstdarg>

void WriteTextV(CSessionLog& log, int level, int textId, va_list args);
void WriteText(CSessionLog& log, int level, int textId, ...);
