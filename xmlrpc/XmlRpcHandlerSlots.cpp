#include "xmlrpc/XmlRpcHandlerSlots.h"

namespace xmlrpc {

void FillHandlerSlots(HandlerSlots& slots) {
    AddMetaHandlers(slots);
    AddAccountHandlers(slots);
    AddAdministratorHandlers(slots);
    AddListHandlers(slots);
    AddMaintenanceHandlers(slots);
    AddServerHandlers(slots);
    AddSourceHandlers(slots);
    // Each further file of handlers adds its call here, after a declaration
    // in XmlRpcHandlerSlots.h: the account and domain methods (rows 5-16 and
    // 33-41); the mail-server, verification-source and list methods (rows
    // 17-32 and 43-66) with the hidden maintenance names.
}

} // namespace xmlrpc
