// The domain and administrator pages: list actions, the domain form with
// its ordered source and server lists, and the administrator form, whose
// domain choices come from the domain list's raw XML. Answers that are XML
// carry an error (Results/@Error); a rendered page means success.
(function () {
    "use strict";

    // The site's form requests (site.js): answers {error, text}.
    function send(url, options) {
        return window.QM.sendForm(url, options);
    }

    function post(view, query, data) {
        return window.QM.postForm(view, query, data);
    }

    function report(answer, success) {
        return window.QM.reportAnswer(answer, success);
    }

    function values(nodes) {
        return Array.prototype.map.call(nodes, function (node) { return node.value; });
    }

    // ---- Lists --------------------------------------------------------------
    function startList(list) {
        var query = list.getAttribute("data-qm-list");
        list.addEventListener("click", function (event) {
            var button = event.target.closest("button");
            if (!button) return;
            if (button.getAttribute("data-qm-list-action") === "Delete") {
                var table = document.getElementById("qm-rows-table");
                var ids = table ? window.QM.selectedIds(table) : [];
                if (!ids.length) {
                    window.QM.showMessage(list.getAttribute("data-none"), "error");
                    return;
                }
                send('Quillmere.dll?view=' + query + '&List=1&Action=Delete&Selected=' + ids.join(',') + '&XMLHTTP=1',
                     {})
                    .then(function(answer) {
                        if (report(answer)) window.QM.showAgain(list.getAttribute('data-deleted'));
                    });
                return;
            }
            var admin = button.getAttribute("data-admin");
            if (admin && button.hasAttribute("data-qm-enable")) {
                var enable = button.getAttribute("data-qm-enable");
                post('admin_edit', 'Action=Enable&id=' + encodeURIComponent(admin) + '&enabled=' + enable, {})
                    .then(function(answer) {
                        if (report(answer))
                            window.QM.showAgain(
                                list.getAttribute(enable === '1' ? 'data-switched-on' : 'data-switched-off'));
                    });
            }
        });
    }

    // ---- The domain form ------------------------------------------------------
    function startPicker(fieldset) {
        var chosen = fieldset.querySelector("select.qm-ordered-chosen");
        var offered = fieldset.querySelector("select.qm-ordered-offered");
        fieldset.addEventListener("click", function (event) {
            var button = event.target.closest("button[data-qm-move]");
            if (!button) return;
            var move = button.getAttribute("data-qm-move");
            var option = chosen.options[chosen.selectedIndex];
            if (move === "add") {
                var picked = offered.options[offered.selectedIndex];
                if (picked) {
                    chosen.appendChild(picked);
                    chosen.selectedIndex = chosen.options.length - 1;
                }
            } else if (option && move === "up" && option.previousElementSibling) {
                chosen.insertBefore(option, option.previousElementSibling);
            } else if (option && move === "down" && option.nextElementSibling) {
                chosen.insertBefore(option.nextElementSibling, option);
            } else if (option && move === "remove") {
                offered.appendChild(option);
            }
            chosen.focus();
        });
    }

    function startDomainForm(form) {
        var domain = form.getAttribute("data-domain") || "";
        Array.prototype.forEach.call(form.querySelectorAll("fieldset.qm-ordered"), startPicker);
        var aliases = document.getElementById("qm-domain-aliases");
        var counter = aliases.querySelectorAll("input.qm-domain-alias").length;
        // Only a global administrator's form has the button: the others see the aliases only.
        var addAlias = document.getElementById("qm-add-domain-alias");
        if (addAlias) addAlias.addEventListener("click", function () {
            var fields = aliases.querySelectorAll("div.qm-field");
            var copy = fields[fields.length - 1].cloneNode(true);
            counter += 1;
            var input = copy.querySelector("input");
            input.id = "qm-domain-alias-" + counter;
            input.value = "";
            copy.querySelector("label").setAttribute("for", input.id);
            aliases.insertBefore(copy, this);
            input.focus();
        });
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var field = function (name) { return form.elements[name]; };
            var fields = {
                DomainName: field("DomainName").value.trim(),
                AuthPwd: field("AuthPwd").value,
                NoUVS: field("NoUVS").checked ? "1" : "0",
            };
            if (field("LimitUsers")) {
                fields.LimitUsers = field("LimitUsers").checked ? "1" : "0";
                if (field("MaxUsers").value !== "") fields.MaxUsers = field("MaxUsers").value;
            }
            var lists = {
                DomainAliases: values(aliases.querySelectorAll("input.qm-domain-alias")).map(function (v) { return v.trim(); })
                    .filter(function (v) { return v !== ""; }),
                SelectedSources: values(document.getElementById("qm-sources-chosen").options),
                SelectedServers: values(document.getElementById("qm-servers-chosen").options),
                SelectedAdmins: values(form.querySelectorAll("input.qm-domain-admin:checked")),
            };
            post("domain_edit", domain ? "id=" + encodeURIComponent(domain) : "", { fields: fields, lists: lists }).then(function (answer) {
                if (report(answer)) window.location.href = "Quillmere.dll?view=domain_list&List=1";
            });
        });
    }

    // ---- The administrator form -----------------------------------------------
    // The domains the caller may see, from the domain list's raw XML.
    function loadDomains() {
        return post("domain_list", "List=1", {}).then(function (answer) {
            if (answer.error !== null) return [];
            var xml = new DOMParser().parseFromString(answer.text, "application/xml");
            return Array.prototype.map.call(xml.querySelectorAll("root > Domain"), function (node) {
                var name = node.getElementsByTagName("Name")[0];
                return { id: node.getAttribute("id"), name: name ? name.textContent : "" };
            });
        });
    }

    // After a save: the list the form came from, unless the rights saved
    // leave him out of it; then the list his rights put him in.
    function listHolding(form, type, domains) {
        var from = form.getAttribute("data-list-domain") || "";
        var global = type === "0";
        // A negative domain lists every administrator.
        var holds = Number(from) < 0 || (from ? !global && domains.indexOf(from) >= 0
            : global || form.getAttribute("data-global-caller") !== "1");
        var domain = holds ? from : global ? "" : domains[0] || from;
        return "Quillmere.dll?view=admin_list&List=1" + (domain ? "&domain=" + encodeURIComponent(domain) : "");
    }

    function startAdminForm(form) {
        var admin = form.getAttribute("data-admin") || "";
        var select = document.getElementById("qm-admin-domain");
        var rights = document.getElementById("qm-admin-domains");
        function showKind() {
            var local = form.elements.Local.value !== "0";
            select.closest(".qm-field").hidden = !local;
            document.getElementById("qm-admin-email").closest(".qm-field").hidden = local;
        }
        Array.prototype.forEach.call(form.querySelectorAll("input[name=Local]"), function (radio) {
            radio.addEventListener("change", showKind);
        });
        showKind();
        loadDomains().then(function (domains) {
            var wanted = select.getAttribute("data-selected");
            var ticked = values(rights.querySelectorAll("input.qm-admin-right"));
            domains.forEach(function (domain) {
                if (!select.querySelector("option[value='" + domain.id + "']")) {
                    var option = document.createElement("option");
                    option.value = domain.id;
                    option.textContent = domain.name;
                    select.appendChild(option);
                }
                if (ticked.indexOf(domain.id) < 0) {
                    var row = document.createElement("div");
                    row.className = "qm-field qm-field-check";
                    var box = document.createElement("input");
                    box.type = "checkbox";
                    box.className = "qm-admin-right";
                    box.id = "qm-admin-right-" + domain.id;
                    box.value = domain.id;
                    box.checked = !admin && domain.id === wanted;
                    var label = document.createElement("label");
                    label.setAttribute("for", box.id);
                    label.textContent = domain.name;
                    row.appendChild(box);
                    row.appendChild(label);
                    rights.appendChild(row);
                }
            });
            if (wanted) select.value = wanted;
        });
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var field = function (name) { return form.elements[name]; };
            var local = field("Local").value !== "0";
            var type = form.querySelector("input[name=Type]:checked");
            var fields = {
                Local: local ? "1" : "0",
                Mailbox: field("Mailbox").value.trim(),
                Domain: local ? select.value || "0" : "0",
                Email: local ? "" : field("Email").value.trim(),
                RealName: field("RealName").value,
                Password: field("Password").value,
                Password2: field("Password2").value,
                Disabled: field("Disabled").checked ? "1" : "0",
                Type: type ? type.value : "1",
            };
            var lists = { SelectedDomains: values(rights.querySelectorAll("input.qm-admin-right:checked")) };
            post("admin_edit", admin ? "id=" + encodeURIComponent(admin) : "", { fields: fields, lists: lists }).then(function (answer) {
                if (!report(answer)) return;
                window.QM.showOnNextPage(form.getAttribute("data-saved"));
                window.location.href = listHolding(form, fields.Type, lists.SelectedDomains);
            });
        });
    }

    function start() {
        Array.prototype.forEach.call(document.querySelectorAll("#qm-domain-list, #qm-admin-list"), startList);
        var domainForm = document.getElementById("qm-domain-form");
        if (domainForm) startDomainForm(domainForm);
        var adminForm = document.getElementById("qm-admin-form");
        if (adminForm) startAdminForm(adminForm);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
