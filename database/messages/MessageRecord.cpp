/*
 * Resets a message record for reuse and writes one out as XML. The numbers of the row become
 * attributes of one element and its texts become child elements, with the timestamp split into a
 * day number and the ticks within the day.
 */
#include "database/messages/MessageRecord.h"

#include "foundation/xml/XmlDocument.h"

#include <cstdio>

void MessageRecord::Clear() {
    const std::int64_t keepLog = logid;
    const std::int64_t keepOutLog = outlogid;
    // Saved before the assignment below, which replaces every field, and put back after it.
    std::string keepIp = std::move(ip);
    *this = MessageRecord();
    logid = keepLog;
    outlogid = keepOutLog;
    ip = std::move(keepIp);
}

namespace {

// Days counted so that 1 is 1 January 1900; the stored day number counts from
// 17 November 1858, and 31 December 1899 is its day 15019. The unset value is
// written as the day before the smallest storable date.
std::int64_t DayNumberSince1900(const fb::Timestamp& ts) {
    constexpr std::int64_t kDay18991231 = 15019;
    // One below the smallest date, so no storable date can share the number.
    if (ts.IsUnset()) return static_cast<std::int64_t>(fb::Timestamp::MinDayNumber()) - 1 - kDay18991231;
    // Day 15020 gives 1, and 1 January 1970, day 40587, gives 25568.
    return static_cast<std::int64_t>(ts.DayNumber()) - kDay18991231;
}

} // namespace

// The body's id, the message file, the in-memory text and the attachment names are not written, so
// the element alone does not tell whether a body is stored.
void WriteMessageXml(CXmlDocument& doc, const MessageRecord& r) {
    doc.AddElement("Message");
    doc.SetAttributeInt64("id", r.id);
    doc.SetAttributeInt64("fromdomainid", r.fromdomainid);
    doc.SetAttributeInt64("fromuserid", r.fromuserid);
    doc.SetAttributeInt64("todomainid", r.todomainid);
    doc.SetAttributeInt64("touserid", r.touserid);
    doc.SetAttributeInt("state", r.state);
    doc.SetAttributeInt64("scriptid", r.scriptid);
    doc.SetAttributeInt("reason", StoredNumber(r.reason));
    doc.SetAttributeInt("bayes", StoredNumber(r.bayes));
    char score[64];
    // Six decimals are always written, so 0.5 becomes 0.500000; the largest float needs 39 digits
    // before the point, which still fits the 64 bytes.
    std::snprintf(score, sizeof score, "%f", static_cast<double>(r.score));
    doc.SetAttribute("score", score);
    doc.SetAttributeInt64("date", DayNumberSince1900(r.datetime));
    doc.SetAttributeInt64("time", static_cast<std::int64_t>(r.datetime.Ticks()));
    doc.SetAttributeInt64("size", r.filesize);
    doc.SetAttributeInt64("logid", r.logid);
    doc.SetAttributeInt64("outlogid", r.outlogid);
    doc.SetAttributeInt("attempts", r.attempts);
    doc.SetAttributeInt64("retryat", r.retryat);
    doc.SetAttributeInt("quarant", StoredNumber(r.quarant));
    // The attributes have to be set before this, while the cursor is on the Message element; the
    // matching leave returns to it for the caller.
    doc.EnterElement();
    doc.AddElement("RcptTo", r.rcptto);
    doc.AddElement("FromUser", r.fromuser);
    doc.AddElement("FromDomain", r.fromdomain);
    doc.AddElement("Subject", r.subject);
    doc.AddElement("VirusName", r.virusname);
    doc.AddElement("IP", r.ip);
    doc.AddElement("MailFrom", r.mailfrom);
    doc.AddElement("Destination", r.destination);
    doc.LeaveElement();
}
