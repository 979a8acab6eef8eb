#pragma once
// The program's own texts 700-999: SMTP replies and commands. They do not
// depend on the language.

// The text of id, or nullptr when the table has none for it.
const char* FindProgramString(int id);
