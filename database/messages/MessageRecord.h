#pragma once
// One messages row in memory, as the SMTP session, the router, the send side
// and the message pages pass it around.
#include "database/connection/MessageCodes.h"
#include "database/fb/FbTimestamp.h"

#include <cstdint>
#include <string>
#include <vector>

class CXmlDocument;

struct MessageRecord {
    std::int64_t id = 0;
    std::int64_t fromdomainid = 0;
    std::int64_t fromuserid = 0;
    std::int64_t todomainid = 0;
    std::int64_t touserid = 0;
    std::int16_t state = kMsgInitial;
    std::int64_t scriptid = 0;
    MessageReason reason = MessageReason::None;
    BayesMark bayes = BayesMark::None;
    std::int64_t logid = 0;
    std::int64_t outlogid = 0;
    std::int64_t filesize = 0;
    std::int64_t msgbodyid = 0;
    std::int32_t attempts = 0;
    std::int64_t retryat = 0;
    MessageQuarant quarant = MessageQuarant::None;
    float score = 0.0f;
    fb::Timestamp datetime; // UTC; unset until the writer sets it
    std::string rcptto;
    std::string mailfrom;
    std::string fromuser;
    std::string fromdomain;
    std::string subject;
    std::string virusname;
    std::string ip;
    std::string destination;
    // The message file whose content is stored as the body (empty: none).
    std::string messageFile;
    // Without a message file: the body's text, held in memory and stored
    // whole (the caller gives only a text StoredWhole keeps so).
    std::string messageText;
    // Attachment files made while the body was stored, relative to the
    // Attachments folder.
    std::vector<std::string> attachmentFiles;

    // Back to the defaults, except logid, outlogid and ip: a connection keeps
    // its client address and inbound transcript across its transactions.
    void Clear();
};

// Appends the row as a "Message" element at the document's cursor; the new
// element is the current one afterwards.
void WriteMessageXml(CXmlDocument& doc, const MessageRecord& record);
