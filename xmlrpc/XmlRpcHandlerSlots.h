#pragma once
// Where each file of XML-RPC handlers joins its handlers to the method
// table. A row or hidden name whose slot no file fills answers fault 12
// "not available yet" once the caller has passed its access checks.
#include "xmlrpc/XmlRpcMethodTable.h"

#include <string>

namespace xmlrpc {

struct HandlerSlots {
    XmlRpcHandler rows[kMethodCount] = {};
    XmlRpcHandler hidden[kHiddenCount] = {};

    // Fills the slot of a table row or hidden name (compared with case);
    // false for a name that is neither.
    bool Set(const char* name, XmlRpcHandler handler);
};

// One function per file of handlers; FillHandlerSlots calls each.
void AddMetaHandlers(HandlerSlots& slots); // XmlRpcMeta.cpp: rows 0-4 and 42
// XmlRpcAccounts.cpp: rows 5-16; XmlRpcAdmins.cpp: rows 33-41.
void AddAccountHandlers(HandlerSlots& slots);
void AddAdministratorHandlers(HandlerSlots& slots);
void AddListHandlers(HandlerSlots& slots); // XmlRpcLists.cpp: rows 43-66
// XmlRpcMaintenance.cpp: the four hidden names.
void AddMaintenanceHandlers(HandlerSlots& slots);
void AddServerHandlers(HandlerSlots& slots); // XmlRpcServers.cpp: rows 17-24
void AddSourceHandlers(HandlerSlots& slots); // XmlRpcSources.cpp: rows 25-32
// The base64 body of a PEM key on one line: no marker lines, no line breaks.
std::string PemKeyBody(const std::string& pem);

void FillHandlerSlots(HandlerSlots& slots);

} // namespace xmlrpc
