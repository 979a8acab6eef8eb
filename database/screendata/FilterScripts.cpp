/*
 * Reads, writes, reorders and deletes rows of the filters table. The work runs in lambdas handed
 * to RunDbCall, and the writing ones commit as their last database step, so leaving earlier
 * changes nothing. The two deletes first note the stage a row belongs to and announce that stage
 * once the commit is through; the other writes here announce nothing. Editor 0 marks a written
 * script and a positive editor a built-in rule, which decides how rows are ordered, copied and
 * renumbered.
 */
#include "database/screendata/FilterScripts.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/ScriptRow.h"
#include "database/screendata/RuleChanges.h"
#include "platform/DebugOutput.h"

#include <optional>

namespace {

// id, reason, editor, scope, ownerid, name, script of one loader query.
void AppendEntries(fb::Statement& st, SieveScriptList& list, int event) {
    // Column numbers start at 1 and follow the select lists in ReadEventScripts, so a change there
    // must be made here too. The event is not selected, since the query already filters on it; it
    // comes from the parameter.
    while (st.Fetch()) {
        auto entry = std::make_unique<SieveScriptEntry>();
        ScriptRecord& r = entry->record;
        r.id = st.GetInt64(1);
        r.reason = FromStoredNumber<MessageReason>(st.GetInt16(2));
        r.editor = st.GetInt16(3);
        r.scope = FromStoredNumber<ScriptScope>(st.GetInt16(4));
        r.ownerId = st.GetInt64(5);
        r.name = st.GetString(6);
        r.script = st.GetString(7);
        r.event = static_cast<int16_t>(event);
        list.push_back(std::move(entry));
    }
}

// WriteScriptOrder passes over these three rules, so a reordering cannot move them off their
// ordinals.
bool IsFixedLastRule(int16_t editor) { return editor == 21 || editor == 24 || editor == 32; }

// The event of the first row the prepared query finds.
std::optional<int16_t> FirstEvent(fb::Statement& st) {
    // The statement must be prepared and bound already. An empty result stays distinct from a row
    // whose event is 0, which the deletes rely on to tell a missing row from a found one.
    st.Execute();
    if (!st.Fetch()) return std::nullopt;
    return st.GetInt16(1);
}

} // namespace

// The two conditions are opposites of each other, so a row comes from one query or the other and
// is not appended twice. A domain copy of a built-in rule has editor<>0 and therefore sorts among
// the global rules by ordinal, while a written domain script waits for the second query.
bool ReadEventScripts(CSmtpDB& db, SieveScriptList& list, int event) {
    // Global and built-in rules first, then the others by scope.
    static const char* const kQueries[] = {
        "select id,reason,editor,scope,ownerid,name,script from filters where enabled=1 and "
        "(scope=? or editor<>0) and event=? order by ordinal, scope",
        "select id,reason,editor,scope,ownerid,name,script from filters where enabled=1 and "
        "(scope<>? and editor=0) and event=? order by scope, ordinal",
    };
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        for (const char* sql : kQueries) {
            st.Prepare(sql);
            // Both queries take the same two parameters in the same order, scope and then event,
            // which lets one binding serve them both.
            BindParameters(st, StoredNumber(ScriptScope::Global), static_cast<int16_t>(event));
            st.Execute();
            AppendEntries(st, list, event);
        }
        return true;
    });
}

// Disabled copies are read as well, because the stored enabled value is what the table holds for
// each domain.
bool ReadDomainSystemScripts(CSmtpDB& db, BuiltInRuleTable& table) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Execute("select enabled,ownerid,editor from filters where scope=2 and editor>0");
        while (st.Fetch()) {
            const int editor = st.GetInt16(3);
            // Rule 1 goes to entry 0 and rule kBuiltInRuleSlots to the last entry; the check keeps
            // editor - 1 inside the table.
            if (editor < 1 || editor > kBuiltInRuleSlots) continue;
            table[static_cast<std::size_t>(editor - 1)].emplace(st.GetInt64(2), static_cast<int16_t>(st.GetInt32(1)));
        }
        return true;
    });
}

// Only enabled rows count, so a disabled rule gives 0 just like a missing one. The event starts at
// 0 and keeps that value when the database fails.
int16_t GetSystemScriptEvent(CSmtpDB& db, int64_t domainId, int64_t rule) {
    int16_t event = 0;
    RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (domainId == 0) {
            st.Prepare("select event from filters where scope=1 and editor=? and enabled>0");
            st.Set(1, rule);
        } else {
            st.Prepare("select event from filters where scope=2 and ownerid=? and editor=? and enabled>0");
            BindParameters(st, domainId, rule);
        }
        event = FirstEvent(st).value_or(0);
        return true;
    });
    return event;
}

bool ReadScript(CSmtpDB& db, ScriptRecord& record, int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + ScriptSelectList() + " from filters where id=?");
        st.Set(1, id);
        st.Execute();
        if (st.Fetch()) ReadScriptRow(st, record);
        return true;
    });
}

bool ReadAllScripts(CSmtpDB& db, std::vector<ScriptRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Execute("select " + ScriptSelectList() + " from filters order by event,ordinal");
        while (st.Fetch()) {
            ScriptRecord r;
            ReadScriptRow(st, r);
            list.push_back(std::move(r));
        }
        return true;
    });
}

// Insert and update share BindScriptColumns: its nine values fill parameters 1 to 9 in both
// statements, and the update has the row id as its tenth. A new column therefore means changing
// the procedure call's question marks and the index 10 together.
bool WriteScript(CSmtpDB& db, ScriptRecord& record) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        const bool insert = record.id == 0;
        if (insert) {
            st.Prepare("execute procedure insert_filter(?,?,?,?,?,?,?,?,?)");
        } else {
            st.Prepare("UPDATE filters SET " + ScriptAssignList() + " WHERE id=?");
            st.Set(10, record.id);
        }
        BindScriptColumns(st, record);
        st.Execute();
        // The insert procedure hands back the new id as its output, read without a Fetch. The
        // record receives it only after the commit, so after a failure it still has id 0 and can
        // be written again as new.
        const int64_t id = insert ? st.GetInt64(1) : record.id;
        call.Commit();
        record.id = id;
        return true;
    });
}

bool WriteScriptIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    return ExecuteCommittedIgnoringConflict(db, "WriteScriptIsEnabled", "update filters SET enabled=? WHERE id=?",
                                            int32_t{enabled ? 1 : 0}, id);
}

bool GetMaxScriptOrdinalBelow(CSmtpDB& db, ScriptRecord& record) {
    const bool read = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select max(ordinal) from filters where event=? and scope=? and ownerid=? and ordinal<?");
        BindParameters(st, record.event, StoredNumber(record.scope), record.ownerId, kReservedOrdinalsStart);
        st.Execute();
        // max() over no rows still yields one row, holding NULL, hence the IsNull test; the record
        // then keeps its own ordinal. With ordinals 1000, 1005 and 32765 the result is 1005, as
        // 32765 is not below 32667.
        if (st.Fetch() && !st.IsNull(1)) record.ordinal = st.GetInt16(1);
        return true;
    });
    if (!read) return false;
    if (record.ordinal < kFirstScriptOrdinal) record.ordinal = kFirstScriptOrdinal;
    return true;
}

// The position counts skipped entries too: for ids 5, 9, 7 with 9 a fixed last rule, 5 gets 0 and
// 7 gets 2. Missing ids likewise leave a gap. The single commit after the loop makes the new order
// appear as a whole.
bool WriteScriptOrder(CSmtpDB& db, const std::vector<int64_t>& ids) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const int32_t ordinal = static_cast<int32_t>(i);
            st.Prepare("select editor, scope from filters where id=?");
            st.Set(1, ids[i]);
            st.Execute();
            if (!st.Fetch()) continue;
            const int16_t editor = st.GetInt16(1);
            const auto scope = FromStoredNumber<ScriptScope>(st.GetInt16(2));
            if (IsFixedLastRule(editor)) continue;
            if (scope == ScriptScope::Domain && editor != 0) continue;
            if (scope == ScriptScope::Global && editor != 0) {
                // Matching by editor alone reaches the global row and its domain copies, so they
                // keep equal ordinals. This is why domain copies in the list are skipped above.
                st.Prepare("update filters set ordinal=? WHERE editor=?");
                st.Set(1, ordinal);
                st.Set(2, editor);
                st.Execute();
            }
            st.Prepare("update filters SET ordinal=? WHERE id=?");
            st.Set(1, ordinal);
            st.Set(2, ids[i]);
            st.Execute();
        }
        call.Commit();
        return true;
    });
}

bool DeleteScript(CSmtpDB& db, int64_t id) {
    int16_t event = 0;
    const bool deleted = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select event from filters where id=?");
        st.Set(1, id);
        // The event has to be read before the delete, as the row is gone afterwards. A missing row
        // leaves here without a commit and without an announcement.
        const auto found = FirstEvent(st);
        if (!found) return false;
        event = *found;
        st.Prepare("delete from filters WHERE id=?");
        st.Set(1, id);
        st.Execute();
        call.Commit();
        return true;
    });
    if (!deleted) return false;
    AnnounceStageChanged(event);
    return true;
}

// Unlike DeleteScript, a missing copy is no failure: the delete then matches nothing, the result
// is true, and no stage is announced because the event stays empty.
bool DeleteEditorScript(CSmtpDB& db, int64_t ownerId, int64_t rule) {
    std::optional<int16_t> event;
    const bool deleted = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select event from filters where scope=? and editor=? and ownerid=?");
        BindParameters(st, int32_t{StoredNumber(ScriptScope::Domain)}, rule, ownerId);
        event = FirstEvent(st);
        st.Prepare("delete from filters WHERE scope=? and editor=? and ownerid=?");
        BindParameters(st, int32_t{StoredNumber(ScriptScope::Domain)}, rule, ownerId);
        st.Execute();
        call.Commit();
        return true;
    });
    if (!deleted) return false;
    if (event) AnnounceStageChanged(*event);
    return true;
}
