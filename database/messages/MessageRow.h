#pragma once
// The messages row, mapped once: its columns beside the MessageRecord
// fields, for every statement that reads whole rows (the message reader,
// the message log's listing, the quarantine reports).
#include "database/messages/MessageRecord.h"

#include <string>

namespace fb {
class Statement;
}

// "id,fromdomainid,...": the id and the row's 23 columns of the message
// itself, in the order ReadMessageRow reads them. The marks the pages decide
// by (quarant, bayes) are not among them.
const std::string& MessageSelectList();
// Reads what MessageSelectList selects from place `first` on into the
// record's fields (the others keep their values); answers the place after
// the last column.
int ReadMessageRow(fb::Statement& st, MessageRecord& record, int first = 1);

// "quarant,bayes": the row's marks, read by ReadMessageMarks.
const std::string& MessageMarksSelectList();
int ReadMessageMarks(fb::Statement& st, MessageRecord& record, int first);
