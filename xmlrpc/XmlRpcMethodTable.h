#pragma once
// The XML-RPC method table: the 67 public methods in their published order,
// who may call each, the handler that answers it, and the texts by which the
// interface describes itself; and the hidden maintenance names with theirs.
// It is the one list of the names: dispatch, the listing and the help all
// read it. The name map beside it is filled once, by the first CXmlRpc, and
// only read afterwards.
#include <cstddef>
#include <string>

class CXmlRpc;

// A handler reads the request's parameters and caller and answers through
// the frame (see CXmlRpc): false with the error text and kind set, or true.
using XmlRpcHandler = bool (CXmlRpc::*)();

struct XmlRpcMethodRow {
    const char* name; // compared with case, as sent after the prefix
    bool needsLogon;
    bool needsGlobalAdmin; // never set without needsLogon
    XmlRpcHandler handler;
    const char* signature;
    const char* help;
    const char* example;
};

// A name the dispatcher knows outside the published rows.
struct XmlRpcHiddenRow {
    const char* name; // compared without regard to case
    XmlRpcHandler handler;
};

namespace xmlrpc {

constexpr size_t kMethodCount = 67;
constexpr size_t kHiddenCount = 4;

// The rows in published order.
const XmlRpcMethodRow& MethodRow(size_t row);
// The names the dispatcher knows outside the table, in the order it tries
// them (compared without regard to case).
const char* HiddenName(size_t index);

// Fills the name map exactly once; safe from any thread.
void EnsureTableFilled();
// The row of a name (with case), or -1. Read-only after EnsureTableFilled.
int FindMethod(const std::string& name);
XmlRpcHandler RowHandler(size_t row);
XmlRpcHandler HiddenHandler(size_t index);

// How many times the name map was filled (1 once any CXmlRpc was built).
int FillCount();

} // namespace xmlrpc
