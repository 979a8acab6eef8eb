#pragma once
// The program's page table: every page name with its answer kind, template,
// page class and whether the browser session remembers it.
#include "services/PageRegistry.h"

struct PageTableRow {
    const char* name;
    int kind;
    const char* templateName; // none for the XML-RPC answer
    const char* pageClass;    // none: the template renders the bare document
    PageFactory factory;      // null exactly when there is no page class
    bool rememberPage;
};

// The rows in table order.
const PageTableRow* PageTableRows(size_t& count);

// Registers every row; registering again replaces each entry.
void RegisterAllPages(PageRegistry& registry);
