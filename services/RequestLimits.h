#pragma once
// Limits of request bodies that the web server and the pages share.
#include <cstdint>

// The largest XML-RPC call in bytes (setting HTTP/MaxXmlRpcMB, 16 when
// missing or not above 0): a call above it is refused before its body is read.
uint64_t XmlRpcRequestLimit();
