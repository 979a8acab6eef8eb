// Software update pages: the settings form and "check now" post the
// section Updates; an install request asks the update thread and the
// progress area is then polled until the thread has finished.
(function () {
    "use strict";

    var POLL_MS = 1000;

    function settings(form) {
        var box = form.querySelector("#qm-check-for-updates");
        return [{ section: "Updates", name: "CheckForUpdates", value: box.checked ? "YES" : "NO" }];
    }

    function save(form, query, done) {
        return window.QM.postXml("software_update", { settings: settings(form) }, { query: query }).then(function (answer) {
            if (!answer) return;
            window.QM.showMessage(done, "info");
            if (query) window.location.reload();
        });
    }

    // Replaces the progress area with the one the thread's state renders;
    // answers whether the thread still works.
    function refreshProgress() {
        return window.QM.xmlHttp("Quillmere.dll?view=software_update_details&Action=downloadCheck").then(function (doc) {
            var fresh = doc && doc.getElementById && doc.getElementById("qm-progress");
            var area = document.getElementById("qm-progress");
            if (!fresh || !area) return false;
            area.parentNode.replaceChild(document.importNode(fresh, true), area);
            return !!(fresh.querySelector("#qm-progress-downloading") || fresh.querySelector("#qm-progress-installing"));
        });
    }

    function poll() {
        refreshProgress().then(function (working) {
            if (working) window.setTimeout(poll, POLL_MS);
        });
    }

    function install(button) {
        var address = "Quillmere.dll?view=software_update_details&Action=" + encodeURIComponent(button.getAttribute("data-qm-install"));
        return window.QM.xmlHttp(address).then(poll);
    }

    function start() {
        var form = document.getElementById("qm-update-settings");
        if (form) {
            form.addEventListener("submit", function (event) {
                event.preventDefault();
                save(form, "", form.getAttribute("data-saved"));
            });
            var now = document.getElementById("qm-check-now");
            now.addEventListener("click", function () {
                now.disabled = true;
                save(form, "Action=UpdateNow", now.getAttribute("data-done")).then(function () {
                    now.disabled = false;
                });
            });
        }
        Array.prototype.forEach.call(document.querySelectorAll("button[data-qm-install]"), function (button) {
            button.addEventListener("click", function () {
                install(button);
            });
        });
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
