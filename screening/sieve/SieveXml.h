#pragma once
// The parse tree as XML, for the web rule editor: BLOCK holds COMMANDs; a
// COMMAND holds its ARG1 and ARG2 strings, the TEST of if and elsif and the
// BLOCK of if, elsif and else.
#include "screening/sieve/SieveTree.h"

class CXmlDocument;

// Adds a BLOCK element after the document's current element.
void SieveBlockToXml(const SieveBlock& block, CXmlDocument& doc);
