// The frames of the message log, the quarantines and the queues: the rows
// come from the frame's row page (data-rows) for every filter, sort, page
// and action. The frame's own opening query (a drill-down from a chart or a
// link) passes on to every request. Rows are imported as nodes, never
// written as markup text.
(function () {
    "use strict";

    // Fields of the form that are not parameters of the row page as they stand.
    var FORM_ONLY = ["state", "reason", "dates", "first_day", "last_day"];
    // Parameters the form decides; the opening query gives them only a start value.
    var FILTER_NAMES = ["msgtype", "header", "pattern", "not_header", "result", "not_result", "junk", "good", "spam",
        "junktype", "reason", "not_reason", "score", "score_one", "score_two", "virus_name", "date_range",
        "custom_date", "start_year", "start_month", "start_day", "end_year", "end_month", "end_day"];
    var LOCAL = ["view", "xmlhttp", "qmtoken", "action", "selected", "page", "sortcol", "sortasc"];

    function start() {
        var frame = document.getElementById("qm-msg-frame");
        if (!frame || !window.QM) return;
        var rowsView = frame.getAttribute("data-rows");
        var form = document.getElementById("qm-msg-filter");
        var rows = document.getElementById("qm-msg-rows");
        var result = document.getElementById("qm-msg-result");
        var state = { page: "", sortCol: "", sortAsc: "" };

        // The opening query: kept whole, its filter values shown in the form.
        var opening = new URLSearchParams(window.location.search);
        var kept = new URLSearchParams();
        opening.forEach(function (value, name) {
            var lower = name.toLowerCase();
            if (LOCAL.indexOf(lower) >= 0) return;
            if (FILTER_NAMES.indexOf(lower) < 0) kept.append(name, value);
        });
        if (frame.getAttribute("data-own-user")) kept.set("user", frame.getAttribute("data-own-user"));
        showOpening(form, opening);
        if (opening.get("Page")) state.page = opening.get("Page");
        if (opening.get("SortCol")) state.sortCol = opening.get("SortCol");
        if (opening.get("SortAsc")) state.sortAsc = opening.get("SortAsc");

        function query(extra) {
            var p = new URLSearchParams(kept);
            formParameters(form, p);
            if (state.page) p.set("Page", state.page);
            if (state.sortCol) p.set("SortCol", state.sortCol);
            if (state.sortAsc !== "") p.set("SortAsc", state.sortAsc);
            Object.keys(extra || {}).forEach(function (name) {
                p.set(name, extra[name]);
            });
            return p.toString();
        }

        function clearResult() {
            while (result.firstChild) result.removeChild(result.firstChild);
        }

        // A new request's answer replaces what the page said before: the
        // page's own message (site.js) as well as the last results.
        function clearMessages() {
            QM.clearMessages();
            clearResult();
        }

        // Asks the row page; its results go above the rows, its rows (when it
        // lists any) replace the shown ones. Answers whether it listed rows.
        function request(extra) {
            rows.setAttribute("aria-busy", "true");
            return QM.xmlHttp("Quillmere.dll?view=" + rowsView + "&" + query(extra)).then(function (doc) {
                rows.removeAttribute("aria-busy");
                if (!doc || !doc.body) return false;
                var source = doc.getElementById("qm-rows");
                if (!source) return false;
                var results = source.querySelector("#qm-msg-results");
                clearResult();
                if (results) {
                    Array.prototype.forEach.call(results.childNodes, function (node) {
                        result.appendChild(document.importNode(node, true));
                    });
                    results.parentNode.removeChild(results);
                }
                if (!source.querySelector("table")) return false;
                while (rows.firstChild) rows.removeChild(rows.firstChild);
                Array.prototype.forEach.call(source.childNodes, function (node) {
                    rows.appendChild(document.importNode(node, true));
                });
                initSelection(rows);
                offerActions(frame, rows);
                return true;
            });
        }

        function load() {
            clearMessages();
            return request();
        }

        form.addEventListener("submit", function (event) {
            event.preventDefault();
            state.page = "";
            load();
        });

        rows.addEventListener("click", function (event) {
            var button = event.target.closest("button");
            if (!button) return;
            if (button.hasAttribute("data-page")) {
                state.page = button.getAttribute("data-page");
                load();
            } else if (button.hasAttribute("data-sort")) {
                state.sortCol = button.getAttribute("data-sort");
                state.sortAsc = button.getAttribute("data-asc");
                state.page = "";
                load();
            }
        });

        Array.prototype.forEach.call(frame.querySelectorAll("button[data-action]"), function (button) {
            button.addEventListener("click", function () {
                var extra = { Action: button.getAttribute("data-action") };
                var confirmText = button.getAttribute("data-confirm");
                if (confirmText) {
                    if (!window.confirm(confirmText)) return;
                } else {
                    var table = rows.querySelector("table");
                    var ids = table ? QM.selectedIds(table) : [];
                    if (!ids.length) {
                        clearResult();
                        QM.showMessage(frame.getAttribute("data-none"), "error");
                        var all = rows.querySelector("thead input[type=checkbox]");
                        if (all) all.focus();
                        return;
                    }
                    extra.Selected = ids.join(",");
                }
                if (button.getAttribute("data-user")) extra.User = button.getAttribute("data-user");
                clearMessages();
                request(extra).then(function (listed) {
                    // Actions that list nothing afterwards: show the rows again.
                    if (!listed) {
                        var kept = Array.prototype.slice.call(result.childNodes);
                        request().then(function () {
                            kept.forEach(function (node) {
                                result.appendChild(node);
                            });
                        });
                    }
                });
            });
        });

        // The first rows leave alone what the page came with to say.
        request();
    }

    // The buttons of the selected rows' actions: one that no selected row
    // offers (data-actions, the server's word) goes. With nothing selected
    // every button stays, and says what is missing.
    function offerActions(frame, rows) {
        var selected = Array.prototype.filter.call(rows.querySelectorAll("tbody tr[data-actions]"), function (row) {
            var box = row.querySelector("input[type=checkbox]");
            return box && box.checked;
        });
        Array.prototype.forEach.call(frame.querySelectorAll("button[data-action]:not([data-confirm])"), function (button) {
            var name = button.getAttribute("data-action");
            var offered = !selected.length || selected.some(function (row) {
                return row.getAttribute("data-actions").split(" ").indexOf(name) >= 0;
            });
            button.disabled = !offered;
            button.hidden = !offered;
        });
    }

    function initSelection(scope) {
        // site.js marks selectable tables when it loads rows itself; these
        // rows come from here, so the same is done for them.
        Array.prototype.forEach.call(scope.querySelectorAll("table.qm-select"), function (table) {
            table.addEventListener("change", function (event) {
                var box = event.target;
                if (box.type !== "checkbox") return;
                var boxes = table.querySelectorAll("tbody input[type=checkbox]");
                if (box.closest("thead")) {
                    Array.prototype.forEach.call(boxes, function (b) {
                        b.checked = box.checked;
                        b.closest("tr").setAttribute("aria-selected", b.checked ? "true" : "false");
                    });
                } else {
                    box.closest("tr").setAttribute("aria-selected", box.checked ? "true" : "false");
                }
                var frame = document.getElementById("qm-msg-frame");
                if (frame) offerActions(frame, scope);
            });
        });
    }

    function setField(form, name, value) {
        var field = form.elements[name];
        if (!field) return;
        if (field.type === "checkbox") field.checked = value !== "0";
        else field.value = value;
    }

    function pad(n) {
        n = String(n);
        return n.length < 2 ? "0" + n : n;
    }

    // The opening query's filter in the form's own fields.
    function showOpening(form, p) {
        function get(name) {
            var found = null;
            p.forEach(function (value, key) {
                if (key.toLowerCase() === name) found = value;
            });
            return found;
        }
        ["msgtype", "header", "pattern", "score", "score_one", "score_two", "virus_name"].forEach(function (name) {
            if (get(name) !== null) setField(form, name, get(name));
        });
        ["not_header", "not_result", "not_reason"].forEach(function (name) {
            if (get(name) !== null) setField(form, name, "1");
        });
        if (form.elements.state) {
            if (get("junk") !== null) form.elements.state.value = "junk";
            else if (get("good") !== null) form.elements.state.value = "good";
            else if (get("result") !== null) form.elements.state.value = get("result") === "0" ? "" : get("result");
        }
        if (get("junktype") !== null) form.elements.reason.value = "jt:" + get("junktype");
        else if (get("spam") !== null) form.elements.reason.value = "jt:spam";
        else if (get("reason") !== null) form.elements.reason.value = get("reason");
        var range = get("date_range");
        if (get("custom_date") !== null || (range && range !== "0" && range !== "14" && range !== "15")) {
            form.elements.dates.value = "custom";
            if (get("start_year")) {
                form.elements.first_day.value = get("start_year") + "-" + pad(get("start_month")) + "-" + pad(get("start_day"));
                form.elements.last_day.value = get("end_year") + "-" + pad(get("end_month")) + "-" + pad(get("end_day"));
            }
        } else if (range === "14" || range === "15") {
            form.elements.dates.value = range;
        }
        if (get("interval_start") !== null) form.elements.dates.value = "";
    }

    // The form as the row page's parameters; flags only when set, since the
    // row page acts on their presence.
    function formParameters(form, p) {
        Array.prototype.forEach.call(form.elements, function (field) {
            if (!field.name || FORM_ONLY.indexOf(field.name) >= 0) return;
            if (field.type === "checkbox") {
                if (field.checked) p.set(field.name, "1");
            } else if (field.value !== "") {
                p.set(field.name, field.value);
            }
        });
        var stateField = form.elements.state;
        if (stateField && stateField.value === "junk") p.set("junk", "1");
        else if (stateField && stateField.value === "good") p.set("good", "1");
        else if (stateField && stateField.value !== "") p.set("result", stateField.value);
        var reason = form.elements.reason.value;
        if (reason.indexOf("jt:") === 0) {
            p.set("junktype", reason.substring(3));
            p.delete("not_reason");
        } else if (reason !== "") {
            p.set("reason", reason);
        } else {
            p.delete("not_reason");
        }
        var dates = form.elements.dates.value;
        if (dates === "14" || dates === "15") {
            p.set("date_range", dates);
            p.delete("interval_start");
        } else if (dates === "custom") {
            var first = form.elements.first_day.value.split("-");
            var last = form.elements.last_day.value.split("-");
            if (first.length === 3 && last.length === 3) {
                p.set("custom_date", "1");
                p.set("start_year", first[0]);
                p.set("start_month", String(Number(first[1])));
                p.set("start_day", String(Number(first[2])));
                p.set("end_year", last[0]);
                p.set("end_month", String(Number(last[1])));
                p.set("end_day", String(Number(last[2])));
                p.delete("interval_start");
            }
        }
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
