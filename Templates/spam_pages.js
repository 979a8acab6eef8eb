// Signing, blocklist and spam-daemon pages: small forms that post their
// named fields (data-qm-fields) to a view with a query, and buttons that
// post an action with the fields of their form as the query.
(function () {
    "use strict";

    function fields(form) {
        var result = {};
        Array.prototype.forEach.call(form.querySelectorAll("[data-qm-field]"), function (field) {
            result[field.name] = field.type === "checkbox" ? (field.checked ? "YES" : "NO") : field.value;
        });
        return result;
    }

    function post(form) {
        var view = form.getAttribute("data-view");
        var options = { query: form.getAttribute("data-query") || "" };
        return window.QM.postXml(view, { fields: fields(form) }, options).then(function (answer) {
            if (!answer) return;
            window.QM.showMessage(form.getAttribute("data-done"), "info");
            var next = form.getAttribute("data-next");
            if (next) window.location.assign(next);
        });
    }

    // Fields of the form sent in the query (the daemon test's host and port).
    function postQuery(button) {
        var form = button.closest("form");
        var query = "Action=" + encodeURIComponent(button.getAttribute("data-qm-post"));
        Array.prototype.forEach.call(form.querySelectorAll("[data-qm-query]"), function (field) {
            query += "&" + encodeURIComponent(field.name) + "=" + encodeURIComponent(field.value);
        });
        var extra = button.getAttribute("data-query");
        if (extra) query += "&" + extra;
        return window.QM.postXml(button.getAttribute("data-view"), {}, { query: query }).then(function (answer) {
            if (!answer) return;
            window.QM.showMessage(button.getAttribute("data-done"), "info");
            var next = button.getAttribute("data-next");
            if (next) window.location.assign(next);
        });
    }

    function start() {
        Array.prototype.forEach.call(document.querySelectorAll("form[data-qm-fields]"), function (form) {
            form.addEventListener("submit", function (event) {
                event.preventDefault();
                post(form);
            });
        });
        Array.prototype.forEach.call(document.querySelectorAll("button[data-qm-post]"), function (button) {
            button.addEventListener("click", function (event) {
                event.preventDefault();
                postQuery(button);
            });
        });
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
