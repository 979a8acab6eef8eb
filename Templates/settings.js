// Settings pages: the form posts its fields as setting records and its
// text areas as lists, for the page's domain; action buttons post an
// action instead. The form keeps what was typed when the server refuses it;
// a form marked data-qm-reshow is shown again after a save, as the server
// now has it (whether the domain has settings of its own, a rule's state).
(function () {
    "use strict";

    function records(form) {
        return window.QM.settingRecords(form);
    }

    // One item a line; blank lines are dropped.
    function lists(form) {
        var result = {};
        Array.prototype.forEach.call(form.querySelectorAll("[data-qm-list]"), function (area) {
            result[area.getAttribute("data-qm-list")] = area.value.split(/\r?\n/).map(function (line) {
                return line.trim();
            }).filter(function (line) {
                return line !== "";
            });
        });
        return result;
    }

    function domainQuery(domain) {
        return domain ? "domain=" + encodeURIComponent(domain) : "";
    }

    function send(form) {
        window.QM.clearMessages();
        var options = { query: domainQuery(form.getAttribute("data-domain")) };
        return window.QM.postXml(form.getAttribute("data-view"), { settings: records(form), lists: lists(form) }, options)
            .then(function (answer) {
                if (!answer) return;
                if (!form.hasAttribute("data-qm-reshow")) {
                    window.QM.showMessage(form.getAttribute("data-saved"), "info");
                    return;
                }
                window.QM.showAgain(form.getAttribute('data-saved'), 'info');
            });
    }

    function runAction(button) {
        var form = document.querySelector("form.qm-domain-settings");
        var query = "Action=" + encodeURIComponent(button.getAttribute("data-qm-action"));
        var domain = form ? domainQuery(form.getAttribute("data-domain")) : "";
        if (domain) query += "&" + domain;
        return window.QM.postXml(button.getAttribute("data-view"), {}, { query: query }).then(function (answer) {
            if (answer) window.QM.showMessage(button.getAttribute("data-done"), "info");
        });
    }

    function start() {
        Array.prototype.forEach.call(document.querySelectorAll("form.qm-domain-settings"), function (form) {
            form.addEventListener("submit", function (event) {
                event.preventDefault();
                send(form);
            });
        });
        Array.prototype.forEach.call(document.querySelectorAll("button[data-qm-action]"), function (button) {
            button.addEventListener("click", function () {
                runAction(button);
            });
        });
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
