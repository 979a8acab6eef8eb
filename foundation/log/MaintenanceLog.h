#pragma once
// One System-log line of a numbered language text with its arguments.
void LogSystemText(int id, ...);
