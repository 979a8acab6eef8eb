// The user pages: list actions, the user form with its alias check, and
// the settings form. Answers that are XML carry an error (Results/@Error);
// a rendered page means the request succeeded.
(function () {
    "use strict";

    // The site's form requests (site.js): answers {error, text}.
    function send(url, options) {
        return window.QM.sendForm(url, options);
    }

    function post(view, query, data) {
        return window.QM.postForm(view, query, data);
    }

    function get(query) {
        return send("Quillmere.dll?view=" + query + "&XMLHTTP=1", {});
    }

    function report(answer, success) {
        return window.QM.reportAnswer(answer, success);
    }

    // ---- The list -----------------------------------------------------------
    function startList(list) {
        var rowsQuery = list.getAttribute("data-qm-rows");
        function replaceRows(html) {
            var doc = new DOMParser().parseFromString(html, "text/html");
            var source = doc.getElementById("qm-rows");
            var target = document.getElementById("qm-rows");
            if (!source || !target) return;
            while (target.firstChild) target.removeChild(target.firstChild);
            Array.prototype.forEach.call(source.childNodes, function (node) {
                target.appendChild(document.importNode(node, true));
            });
        }
        list.addEventListener("click", function (event) {
            var button = event.target.closest("button");
            if (!button) return;
            var action = button.getAttribute("data-qm-list-action");
            if (action) {
                var table = document.getElementById("qm-users");
                var ids = table ? window.QM.selectedIds(table) : [];
                if (!ids.length) {
                    window.QM.showMessage(list.getAttribute("data-none"), "error");
                    return;
                }
                get(rowsQuery + "&Action=" + action + "&Selected=" + ids.join(",")).then(function (answer) {
                    if (report(answer, list.getAttribute(action === "Delete" ? "data-deleted" : "data-sent"))) replaceRows(answer.text);
                });
                return;
            }
            var user = button.getAttribute("data-user");
            if (button.hasAttribute("data-qm-enable") && user) {
                var enable = button.getAttribute("data-qm-enable");
                var query = "Action=Enable&user=" + encodeURIComponent(user) + "&enabled=" + enable;
                post("user_edit", query, {}).then(function (answer) {
                    // The line says what this did, in place of the last one.
                    if (!report(answer, list.getAttribute(enable === "1" ? "data-switched-on" : "data-switched-off"))) return;
                    get(rowsQuery).then(function (rows) {
                        if (report(rows)) replaceRows(rows.text);
                    });
                });
            }
        });
    }

    // ---- One user -----------------------------------------------------------
    function startForm(form) {
        var user = form.getAttribute("data-user") || "0";
        var domain = form.getAttribute("data-domain") || "0";
        var aliases = document.getElementById("qm-aliases");
        var counter = aliases.querySelectorAll("input.qm-alias").length;

        function checkAlias(input) {
            var status = document.getElementById(input.getAttribute("aria-describedby"));
            var value = input.value.trim();
            status.textContent = "";
            status.className = "qm-alias-check";
            if (!value) return;
            get("user_edit&Action=check_alias&user=" + encodeURIComponent(user) + "&domain=" + encodeURIComponent(domain) +
                "&Account=" + encodeURIComponent(value)).then(function (answer) {
                if (input.value.trim() !== value || answer.error === "") return;
                status.textContent = answer.error !== null ? answer.error : form.getAttribute("data-alias-ok");
                status.className = "qm-alias-check qm-message qm-message-" + (answer.error !== null ? "error" : "info");
            });
        }
        // Checked when the address is complete (the field is left or Enter pressed).
        aliases.addEventListener("change", function (event) {
            if (event.target.classList.contains("qm-alias")) checkAlias(event.target);
        });
        document.getElementById("qm-add-alias").addEventListener("click", function () {
            var last = aliases.querySelectorAll("div.qm-field");
            var copy = last[last.length - 1].cloneNode(true);
            counter += 1;
            var input = copy.querySelector("input");
            var label = copy.querySelector("label");
            var status = copy.querySelector("p");
            input.id = "qm-alias-" + counter;
            input.value = "";
            input.setAttribute("aria-describedby", input.id + "-check");
            label.setAttribute("for", input.id);
            status.id = input.id + "-check";
            status.textContent = "";
            status.className = "qm-alias-check";
            aliases.insertBefore(copy, this);
            input.focus();
        });

        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var field = function (name) { return form.elements[name]; };
            var fields = {
                Domain: field("Domain").value,
                Mailbox: field("Mailbox").value.trim(),
                RealName: field("RealName").value,
                Disabled: field("Disabled").checked ? "1" : "0",
                IsAdmin: field("IsAdmin").checked ? "1" : "0",
                Type: "1",
            };
            var type = form.querySelector("input[name=Type]:checked");
            if (type) fields.Type = type.value;
            var newPassword = field("Password").value !== field("Password").defaultValue ||
                field("Password2").value !== field("Password2").defaultValue;
            if (field("Password").value || field("Password2").value) {
                fields.Password = field("Password").value;
                fields.Password2 = field("Password2").value;
            }
            var lists = {
                Aliases: Array.prototype.map.call(aliases.querySelectorAll("input.qm-alias"), function (input) {
                    return input.value.trim();
                }).filter(function (value) { return value !== ""; }),
                SelectedDomains: Array.prototype.map.call(form.querySelectorAll("input.qm-admin-domain:checked"), function (box) {
                    return box.value;
                }),
            };
            var query = (user !== "0" ? "user=" + encodeURIComponent(user) + "&" : "") + "domain=" + encodeURIComponent(domain);
            post("user_edit", query, { fields: fields, lists: lists }).then(function (answer) {
                if (!report(answer)) return;
                window.QM.showOnNextPage(form.getAttribute(newPassword && user !== "0" ? "data-password-saved" : "data-saved"));
                window.location.href = "Quillmere.dll?view=" + form.getAttribute("data-list");
            });
        });
    }

    // ---- Settings -------------------------------------------------------------
    function startSettings(form) {
        // His quarantine options are his to change only with his own in force.
        var own = document.getElementById("set-Quarantine-OverideOptions");
        var options = document.getElementById("qm-own-quarantine");
        var takeOwn = document.getElementById("qm-quarantine-take-own");
        if (own && options) {
            own.addEventListener("change", function () {
                options.disabled = !own.checked;
                if (takeOwn) takeOwn.hidden = own.checked;
            });
        }
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var records = window.QM.settingRecords(form);
            var user = form.getAttribute("data-user");
            var newPassword = Array.prototype.some.call(form.querySelectorAll("input[data-section=ChangePassword]"), function (input) {
                return input.value !== "";
            });
            var saved = form.getAttribute(newPassword ? "data-password-saved" : "data-saved");
            post("user_settings", user ? "user=" + encodeURIComponent(user) : "", { settings: records }).then(function (answer) {
                if (!report(answer)) return;
                // Shown again, the page shows what is in force now.
                window.QM.showAgain(saved);
            });
        });
    }

    function start() {
        var list = document.getElementById("qm-user-list");
        if (list) startList(list);
        var form = document.getElementById("qm-user-form");
        if (form) startForm(form);
        var settings = document.getElementById("qm-user-settings");
        if (settings) startSettings(settings);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
