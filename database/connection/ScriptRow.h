#pragma once
// The filters row, mapped once: its columns beside the ScriptRecord fields,
// for every statement that reads or writes the whole row.
#include "database/connection/DbUtilities.h"

#include <string>

// "id," and the other columns: what every reader selects, in this order.
std::string ScriptSelectList();
// "ownerid=?,...,script=?": an update of every column but id.
std::string ScriptAssignList();
// Reads id and the other columns from place 1 on.
void ReadScriptRow(fb::Statement& st, ScriptRecord& record);
// Binds every column but id to places 1 to 9, in the order of the select
// list (also the order of insert_filter's and update_filter's parameters).
void BindScriptColumns(fb::Statement& st, const ScriptRecord& record);
