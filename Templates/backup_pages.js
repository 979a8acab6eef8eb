// The backup pages: starting a job and following it until it ends, and
// the download, restore and delete of a listed file (each change with
// the session's token and after the user confirmed it).
(function () {
    "use strict";

    var POLL_MS = 2000;

    function jobs() {
        return document.getElementById("qm-backup-jobs");
    }

    function refreshList() {
        var list = document.getElementById("qm-backup-list");
        if (list) window.QM.loadRows(list);
    }

    // A GET that changes something: the token goes in the header.
    function act(query) {
        return fetch("Quillmere.dll?view=" + query + "&XMLHTTP=1", {
            credentials: "same-origin",
            headers: { "X-QM-Token": window.QM.token() },
        }).then(function (response) {
            return response.text().then(function (text) {
                if (!response.ok) throw new Error(response.status + " " + response.statusText);
                var type = response.headers.get("Content-Type") || "";
                if (type.indexOf("xml") >= 0) {
                    var xml = new DOMParser().parseFromString(text, "application/xml");
                    return window.QM.handleResults(xml) ? text : null;
                }
                return text;
            });
        }).catch(function (error) {
            window.QM.showMessage(String(error && error.message ? error.message : error), "error");
            return null;
        });
    }

    function showStatus(doc) {
        var status = doc && doc.getElementById("qm-backup-status");
        var target = document.getElementById("qm-backup-progress");
        if (!status || !target) return null;
        while (target.firstChild) target.removeChild(target.firstChild);
        target.appendChild(document.importNode(status, true));
        return status.getAttribute("data-running");
    }

    function follow() {
        window.QM.xmlHttp("Quillmere.dll?view=burp_post&statuscheck=1").then(function (doc) {
            var running = showStatus(doc);
            if (running === "Yes") window.setTimeout(follow, POLL_MS);
            else refreshList();
        });
    }

    function startJob(kind) {
        act(kind === "export" ? "burp_post&export=1" : "burp_post").then(function (text) {
            if (text !== null) follow();
        });
    }

    function onClick(event) {
        var button = event.target.closest("button");
        if (!button) return;
        var box = jobs();
        if (button.hasAttribute("data-qm-job")) {
            startJob(button.getAttribute("data-qm-job"));
        } else if (button.hasAttribute("data-qm-restore")) {
            if (!window.confirm(box.getAttribute("data-confirm-restore"))) return;
            act("restore&restore=" + encodeURIComponent(button.getAttribute("data-qm-restore"))).then(function (text) {
                if (text !== null) window.location.href = "Quillmere.dll?view=restore_progress";
            });
        } else if (button.hasAttribute("data-qm-delete")) {
            if (!window.confirm(box.getAttribute("data-confirm-delete"))) return;
            act("restore_ajax&delete=1&Selected=" + encodeURIComponent(button.getAttribute("data-qm-delete")))
                .then(function (text) {
                    if (text !== null) refreshList();
                });
        }
    }

    // Asks until the re-initialised server answers the check.
    function waitForRestore(state) {
        window.QM.xmlHttp("Quillmere.dll?view=restore_progress&restorationCheck=1").then(function (doc) {
            var answer = doc && doc.getElementById("qm-restore-state");
            if (answer && answer.getAttribute("data-finished") === "Yes") {
                state.setAttribute("data-finished", "Yes");
                state.textContent = answer.textContent;
            } else {
                window.setTimeout(function () { waitForRestore(state); }, POLL_MS);
            }
        });
    }

    function start() {
        if (jobs()) document.addEventListener("click", onClick);
        var state = document.getElementById("qm-restore-state");
        if (state && state.getAttribute("data-finished") !== "Yes") waitForRestore(state);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
