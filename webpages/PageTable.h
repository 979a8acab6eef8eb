#pragma once
// The program's page table: every page name with its answer kind, template,
// page class, whether the browser session remembers it and who it is for.
#include "services/PageRegistry.h"

#include <cstddef>

// The name the browser tests and the page table's test use for a level.
const char* PageAccessName(PageAccess access);

struct PageTableRow {
    const char* name;
    int kind;
    const char* templateName; // none for the XML-RPC answer
    const char* pageClass;    // none: the template renders the bare document
    PageFactory factory;      // null exactly when there is no page class
    bool rememberPage;
    PageAccess access;
};

// The rows in table order.
const PageTableRow* PageTableRows(size_t& count);

// Registers every row; registering again replaces each entry.
void RegisterAllPages(PageRegistry& registry);
