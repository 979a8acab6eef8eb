// The log pages: the file list's sort (kept in the LogList cookie as
// "column,ascending") and its delete, and the log settings form.
(function () {
    "use strict";

    // Names joined with commas; a name holding a comma is quoted.
    function joinNames(names) {
        return names.map(function (name) {
            return name.indexOf(",") >= 0 ? '"' + name + '"' : name;
        }).join(",");
    }

    function startList(list) {
        list.addEventListener("click", function (event) {
            var sort = event.target.closest("button[data-qm-sort]");
            if (sort) {
                document.cookie = "LogList=" + sort.getAttribute("data-qm-sort") + "," +
                    sort.getAttribute("data-qm-ascending") + "; path=/; SameSite=Strict";
                window.location.reload();
                return;
            }
            if (!event.target.closest("#qm-log-delete")) return;
            var table = document.getElementById("qm-rows-table");
            var names = table ? window.QM.selectedIds(table) : [];
            if (!names.length) {
                window.QM.showMessage(list.getAttribute("data-none"), "error");
                return;
            }
            if (!window.confirm(list.getAttribute("data-confirm"))) return;
            window.location.href = "Quillmere.dll?view=logfile_list&Action=Delete&Selected=" +
                encodeURIComponent(joinNames(names)) + "&QMToken=" + encodeURIComponent(window.QM.token());
        });
    }

    // Check boxes post 1 or 0; the size is posted in KB as shown.
    function startSettings(form) {
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var fields = {};
            Array.prototype.forEach.call(form.elements, function (field) {
                if (!field.name || field.name === "QMToken") return;
                if (field.type === "checkbox") fields[field.name] = field.checked ? "1" : "0";
                else if (field.type === "radio") { if (field.checked) fields[field.name] = field.value; }
                else fields[field.name] = field.value;
            });
            window.QM.postXml("logs_config", { fields: fields }).then(function (answer) {
                if (answer) window.QM.showMessage(form.getAttribute("data-saved"), "info");
            });
        });
    }

    function start() {
        var list = document.getElementById("qm-log-list");
        if (list) startList(list);
        var form = document.getElementById("qm-logs-form");
        if (form) startSettings(form);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
