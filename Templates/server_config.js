// Server settings pages: automatic domain creation posts its one switch,
// the TLS page makes the selected certificate the server's, and a blocked
// address is released without leaving the list.
(function () {
    "use strict";

    function autoCreate(form) {
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var box = form.querySelector("input[name=AutoCreate]");
            window.QM.postForm("domain_auto_create", "", { fields: { AutoCreate: box.checked ? "1" : "0" } })
                .then(function (answer) {
                    window.QM.reportAnswer(answer, form.getAttribute("data-saved"));
                });
        });
    }

    function setActive(button) {
        button.addEventListener("click", function () {
            var table = document.querySelector("#qm-certificates table");
            var ids = table ? window.QM.selectedIds(table) : [];
            if (ids.length !== 1) {
                window.QM.showMessage(button.getAttribute("data-pick-one") || "", "error");
                return;
            }
            window.QM.postForm("ssl_config", "action=SetActive&id=" + encodeURIComponent(ids[0]), {})
                .then(function (answer) {
                    if (!window.QM.reportAnswer(answer, button.getAttribute("data-done"))) return;
                    var shown = document.getElementById("qm-active-certificate");
                    if (shown) shown.textContent = ids[0];
                });
        });
    }

    function releases(container) {
        container.addEventListener("click", function (event) {
            var link = event.target.closest("a.qm-release");
            if (!link) return;
            event.preventDefault();
            window.QM.sendForm(link.getAttribute("href"), { method: "GET" }).then(function (answer) {
                if (window.QM.reportAnswer(answer, link.getAttribute("data-done"))) window.QM.loadRows(container);
            });
        });
    }

    function start() {
        var form = document.getElementById("qm-auto-create");
        if (form) autoCreate(form);
        var button = document.getElementById("qm-set-active");
        if (button) setActive(button);
        var blocked = document.getElementById("qm-blocked");
        if (blocked) releases(blocked);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
