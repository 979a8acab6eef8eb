#pragma once
// The XML-RPC method table: the 67 public methods in their published order,
// who may call each, and the texts by which the interface describes itself.
// Beside the constant rows live the handler slots (one per row, and one per
// hidden maintenance name) and the name map; they are filled once, by the
// first CXmlRpc, and only read afterwards.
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
    const char* signature;
    const char* help;
    const char* example;
};

namespace xmlrpc {

constexpr size_t kMethodCount = 67;
constexpr size_t kHiddenCount = 4;

// The rows in published order.
const XmlRpcMethodRow& MethodRow(size_t row);
// The names the dispatcher knows outside the table, in the order it tries
// them (compared without regard to case).
const char* HiddenName(size_t index);

// Fills the slots and the name map exactly once; safe from any thread.
void EnsureTableFilled();
// The row of a name (with case), or -1. Read-only after EnsureTableFilled.
int FindMethod(const std::string& name);
XmlRpcHandler RowHandler(size_t row);
XmlRpcHandler HiddenHandler(size_t index);

// How many times the slots were filled (1 once any CXmlRpc was built).
int FillCount();

} // namespace xmlrpc
