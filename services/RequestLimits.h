#pragma once
// Limits of request bodies that the web server and the pages share. Each is
// decided from the request's header alone, so a body over its limit is
// refused before a byte of it is read.
#include <cstdint>
#include <string>

// The largest body the server takes at all (setting HTTP/MaxRequestMB, 2048
// when missing or not above 0).
uint64_t ServerRequestLimit();

// The largest XML-RPC call in bytes (setting HTTP/MaxXmlRpcMB, 16 when
// missing or not above 0): a call above it is refused before its body is read.
uint64_t XmlRpcRequestLimit();

// What a posted body is to the page that decodes it.
enum class PostedBody {
    Form,      // URL-encoded form fields
    PostXml,   // a posted XML document (query parameter POSTXML)
    Multipart, // multipart form fields, perhaps with an uploaded file
    Other,     // any other type: the page reads none of it
};

// A caller without a live session (the log-on form, a first XML-RPC call,
// the pages served without a session) posts at most this much.
inline constexpr uint64_t kAnonymousBodyLimit = 1024 * 1024;
// URL-encoded forms and multipart forms without an upload.
inline constexpr uint64_t kFormBodyLimit = 1024 * 1024;
// Posted XML documents of the pages (settings, lists of row ids).
inline constexpr uint64_t kPostXmlBodyLimit = 4 * 1024 * 1024;

// The largest body a logged-on caller may post to the page of key `pageKey`
// (PageKey). Uploads get their page's own limit when the caller has the
// right the page asks for, every other body the limit of its kind; none is
// above ServerRequestLimit.
uint64_t PageBodyLimit(const std::string& pageKey, PostedBody body, bool isAdmin, bool isGlobalAdmin);
