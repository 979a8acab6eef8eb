// The block and white list, IP shield, Sieve editor, rules list and
// disclaimer pages: their forms and list actions. Answers with an error
// show it; an override question waits for the administrator's confirmation.
(function () {
    "use strict";
    var QM = window.QM;

    function go(view) {
        window.location.href = "Quillmere.dll?view=" + view;
    }

    function reload() {
        window.location.reload();
    }

    // The answer's XML document, or null when it is none.
    function answerXml(text) {
        var xml = new DOMParser().parseFromString(text, "application/xml");
        return xml.getElementsByTagName("parsererror").length ? null : xml;
    }

    // A GET that changes something: the session's token goes in its header.
    function act(address) {
        return QM.sendForm("Quillmere.dll?view=" + address, { method: "GET" }).then(function (answer) {
            if (QM.reportAnswer(answer)) reload();
        });
    }

    function checkedValue(form, name) {
        var box = form.elements[name];
        return box && box.checked ? "1" : "0";
    }

    // A text area's lines as a form sends them: CR LF.
    function crlf(text) {
        return text.replace(/\r\n|\r|\n/g, "\r\n");
    }

    // A posted form whose CRs reach the server: an XML parser turns a bare
    // CR LF into LF, a character reference it keeps.
    function postForm(view, query, data) {
        return QM.sendForm("Quillmere.dll?view=" + view + "&POSTXML=1" + (query ? "&" + query : ""), {
            method: "POST",
            headers: { "Content-Type": "text/xml; charset=UTF-8" },
            body: QM.buildPostDocument(data).replace(/\r/g, "&#13;"),
        });
    }

    // ---- Block and white lists ------------------------------------------------
    function startListEntryForm(form) {
        var scope = (form.getAttribute("data-qm-bw-scope") || "").replace(/^&/, "");
        var id = form.getAttribute("data-qm-bw-id");
        var box = document.getElementById("qm-bw-override");
        function send(override) {
            var query = scope + (id && id !== "0" ? "&id=" + encodeURIComponent(id) : "") + (override ? "&override=1" : "");
            var data = { fields: { Val: form.elements.Val.value, Comments: form.elements.Comments.value } };
            postForm("block_and_white_list_editor", query.replace(/^&/, ""), data).then(function (answer) {
                if (!QM.reportAnswer(answer)) return;
                var xml = answerXml(answer.text);
                if (xml && xml.getElementsByTagName("Override").length) {
                    var message = xml.getElementsByTagName("Message")[0];
                    document.getElementById("qm-bw-question").textContent = message ? message.textContent : "";
                    box.hidden = false;
                    document.getElementById("qm-bw-confirm").focus();
                    return;
                }
                go(form.getAttribute("data-qm-back"));
            });
        }
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            box.hidden = true;
            send(false);
        });
        document.getElementById("qm-bw-confirm").addEventListener("click", function () {
            box.hidden = true;
            send(true);
        });
    }

    // A list's delete button: the selected rows' ids, with the token.
    function startDelete(button, list, tableId) {
        button.addEventListener("click", function () {
            var table = document.getElementById(tableId);
            var ids = table ? QM.selectedIds(table) : [];
            if (!ids.length) {
                QM.showMessage(list.getAttribute("data-none"), "error");
                return;
            }
            act(list.getAttribute(list.id === "qm-bw-list" ? "data-qm-bw-list" : "data-qm-ds-list") +
                "&Action=Delete&Selected=" + ids.join(","));
        });
    }

    // ---- IP shield ------------------------------------------------------------
    function startShieldForm(form) {
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var fields = {
                domainname: form.elements.domainname.value.trim(),
                ip: form.elements.ip.value.trim(),
                comments: form.elements.comments.value,
            };
            var id = form.getAttribute("data-qm-ipid");
            if (id) fields.ipid = id;
            postForm("ip_shielding", "Save=1", { fields: fields }).then(function (answer) {
                if (QM.reportAnswer(answer)) go("ip_shielding");
            });
        });
    }

    // ---- Sieve editor ---------------------------------------------------------
    function startSieveForm(form) {
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var scope = form.elements.scope.value;
            var fields = {
                script_id: form.getAttribute("data-qm-script-id") || "0",
                name: form.elements.name.value,
                scope: scope,
                event: form.elements.event.value,
                ordinal: form.elements.ordinal.value || "0",
                enabled: checkedValue(form, "enabled"),
                script: form.elements.script.value,
            };
            fields[scope === "3" ? "user_id" : "domain_id"] = form.elements.owner.value || "0";
            postForm("sieve_editor", "", { fields: fields }).then(function (answer) {
                var xml = answerXml(answer.text);
                var results = xml && xml.getElementsByTagName("Results")[0];
                if (answer.error !== null && results) {
                    // The parser's place in the script, which stays in the editor.
                    var where = "";
                    if (results.getAttribute("Line") && results.getAttribute("Line") !== "0")
                        where = " (" + (results.getAttribute("FormField") ? results.getAttribute("FormField") + ": " : "") +
                            form.getAttribute("data-line") + " " + results.getAttribute("Line") + ", " +
                            form.getAttribute("data-column") + " " + results.getAttribute("Pos") + ")";
                    QM.showMessage(results.textContent + where, "error");
                    return;
                }
                if (!QM.reportAnswer(answer)) return;
                var script = xml && xml.getElementsByTagName("Script")[0];
                if (script) {
                    form.setAttribute("data-qm-script-id", script.getAttribute("id"));
                    window.history.replaceState(null, "", "Quillmere.dll?view=sieve_editor&script_id=" + script.getAttribute("id"));
                }
                QM.showMessage(form.getAttribute("data-saved"), "info");
            });
        });
    }

    // ---- Rules list -----------------------------------------------------------
    function startRules(rules) {
        var view = rules.getAttribute("data-qm-rules");
        rules.addEventListener("click", function (event) {
            var button = event.target.closest("button");
            var row = button && button.closest("tr[data-script]");
            if (!row) return;
            var id = row.getAttribute("data-script");
            if (button.hasAttribute("data-qm-rules-enable")) {
                act(view + "&Enable=" + button.getAttribute("data-qm-rules-enable") + "&Script=" + id);
            } else if (button.hasAttribute("data-qm-rules-delete")) {
                act(view + "&Delete=" + id);
            } else if (button.hasAttribute("data-qm-rules-move")) {
                move(row, button, Number(button.getAttribute("data-qm-rules-move")));
            }
        });
        // A row moves within its stage only; the whole order is sent.
        function move(row, button, step) {
            var other = step < 0 ? row.previousElementSibling : row.nextElementSibling;
            if (!other || other.getAttribute("data-event") !== row.getAttribute("data-event")) return;
            if (step < 0) row.parentNode.insertBefore(row, other);
            else row.parentNode.insertBefore(other, row);
            button.focus();
            var ids = Array.prototype.map.call(rules.querySelectorAll("tr[data-script]"), function (r) {
                return r.getAttribute("data-script");
            });
            QM.sendForm("Quillmere.dll?view=" + view + "&RuleOrder=" + ids.join(","), { method: "GET" }).then(function (answer) {
                if (QM.reportAnswer(answer)) return;
                // Refused: the rows go back to the order the table holds.
                if (step < 0) row.parentNode.insertBefore(other, row);
                else row.parentNode.insertBefore(row, other);
                button.focus();
            });
        }
    }

    // ---- Disclaimers ----------------------------------------------------------
    function startDisclaimerForm(form) {
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var id = form.getAttribute("data-qm-id");
            var fields = {
                Domain: form.getAttribute("data-qm-domain") || "0",
                Name: form.elements.Name.value,
                Disabled: checkedValue(form, "Disabled"),
                Type: form.elements.Type.value,
                EscapeHtml: checkedValue(form, "EscapeHtml"),
                Template: crlf(form.elements.Template.value),
                EnableIncoming: checkedValue(form, "EnableIncoming"),
                EnableExternal: checkedValue(form, "EnableExternal"),
                EnableInternal: checkedValue(form, "EnableInternal"),
            };
            postForm("disclaimer_edit", id && id !== "0" ? "id=" + encodeURIComponent(id) : "", { fields: fields }).then(function (answer) {
                if (QM.reportAnswer(answer)) go(form.getAttribute("data-qm-back"));
            });
        });
    }

    function startDisclaimerList(list) {
        list.addEventListener("click", function (event) {
            var button = event.target.closest("button[data-qm-ds-enable]");
            if (!button) return;
            postForm("disclaimer_list", "Action=Enable&id=" + encodeURIComponent(button.getAttribute("data-id")) +
                "&enabled=" + button.getAttribute("data-qm-ds-enable"), {}).then(function (answer) {
                if (QM.reportAnswer(answer)) reload();
            });
        });
        startDelete(document.getElementById("qm-ds-delete"), list, "qm-ds-table");
    }

    function start() {
        var bwForm = document.getElementById("qm-bw-form");
        if (bwForm) startListEntryForm(bwForm);
        var bwList = document.getElementById("qm-bw-list");
        if (bwList) startDelete(document.getElementById("qm-bw-delete"), bwList, "qm-bw-entries");
        var shieldForm = document.getElementById("qm-ipshield-form");
        if (shieldForm) startShieldForm(shieldForm);
        Array.prototype.forEach.call(document.querySelectorAll("[data-qm-ipshield-delete]"), function (button) {
            button.addEventListener("click", function () {
                act("ip_shielding&Delete=1&ip_id=" + encodeURIComponent(button.getAttribute("data-qm-ipshield-delete")));
            });
        });
        var sieveForm = document.getElementById("qm-sieve-form");
        if (sieveForm) startSieveForm(sieveForm);
        var rules = document.getElementById("qm-rules");
        if (rules) startRules(rules);
        var dsForm = document.getElementById("qm-ds-form");
        if (dsForm) startDisclaimerForm(dsForm);
        var dsList = document.getElementById("qm-ds-list");
        if (dsList) startDisclaimerList(dsList);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
