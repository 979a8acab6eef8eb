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
// by (quarant, bayes) are not among them. msgbodyid is read as
// KeptBodyIdColumn gives it.
const std::string& MessageSelectList();
// msgbodyid as every reader of whole rows sees it: the body's id where its
// messagebodies record exists, else 0. A row can name a body that is gone
// (an older backup restored, a clean-up cut short); such a row has no body
// to show, send or learn from, as one whose msgbodyid is 0. For a select
// from table messages, aliased or not.
const char* KeptBodyIdColumn();
// Reads what MessageSelectList selects from place `first` on into the
// record's fields (the others keep their values); answers the place after
// the last column.
int ReadMessageRow(fb::Statement& st, MessageRecord& record, int first = 1);

// "quarant,bayes": the row's marks, read by ReadMessageMarks.
const std::string& MessageMarksSelectList();
int ReadMessageMarks(fb::Statement& st, MessageRecord& record, int first);
