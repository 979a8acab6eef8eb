#pragma once
// Connects the lower layers to what serves them from above: numbered texts
// to the language file, worker threads to database connections of their own,
// new and upgraded databases to the schema and its system rules, and the
// filter-script data functions to the rule manager. Each program's entry and
// the test programs' main call it once, before anything else runs; a program
// adds what belongs to its own layers after it.
void WireLayersUpToScreening();
