// The verification-source, mail-server and POP account pages: the list's
// delete, collect and on/off buttons; the forms, their domain choices, the
// test button and the re-verification. An XML answer carries an error; a
// rendered page means success.
(function () {
    "use strict";

    // Answers a promise of the answer's document (the page's XML, or a
    // rendered page), or null once an error has been shown.
    function request(url, body) {
        var options = { credentials: "same-origin", headers: { "X-QM-Token": window.QM.token() } };
        if (body !== undefined) {
            options.method = "POST";
            options.headers["Content-Type"] = "text/xml; charset=UTF-8";
            options.body = window.QM.buildPostDocument(body);
        }
        return fetch(url, options).then(function (response) {
            return response.text().then(function (text) {
                if ((response.headers.get("Content-Type") || "").indexOf("xml") >= 0) {
                    return window.QM.handleResults(new DOMParser().parseFromString(text, "application/xml"));
                }
                if (!response.ok) throw new Error(response.status + " " + response.statusText);
                return new DOMParser().parseFromString(text, "text/html");
            });
        }).catch(function (error) {
            window.QM.showMessage(String(error && error.message ? error.message : error), "error");
            return null;
        });
    }

    function post(view, query, body) {
        return request("Quillmere.dll?view=" + view + "&POSTXML=1" + (query ? "&" + query : ""), body);
    }

    function reloadWhenDone(page) {
        if (page) window.location.reload();
    }

    // ---- Lists ----------------------------------------------------------------
    function startList(list) {
        var view = list.getAttribute("data-qm-list");
        var edit = list.getAttribute("data-qm-edit");
        list.addEventListener("click", function (event) {
            var button = event.target.closest("button");
            if (!button) return;
            var action = button.getAttribute("data-qm-list-action");
            if (action) {
                var table = document.getElementById("qm-rows-table");
                var ids = table ? window.QM.selectedIds(table) : [];
                if (!ids.length) {
                    window.QM.showMessage(list.getAttribute("data-none"), "error");
                    return;
                }
                var selected = "Selected=" + ids.join(",");
                if (action === "Delete")
                    request("Quillmere.dll?view=" + view + "&List=1&Action=Delete&" + selected + "&XMLHTTP=1").then(reloadWhenDone);
                else
                    post(edit, "Action=" + action + "&" + selected, {}).then(reloadWhenDone);
                return;
            }
            if (button.hasAttribute("data-qm-enable")) {
                post(edit, "Action=Enable&id=" + encodeURIComponent(button.getAttribute("data-qm-id")) +
                    "&enabled=" + button.getAttribute("data-qm-enable"), {}).then(reloadWhenDone);
            }
        });
    }

    // ---- Forms ----------------------------------------------------------------
    // Every named field: check boxes as 1 or 0, a text area as a list of lines.
    function formData(form) {
        var data = { fields: {}, lists: {} };
        Array.prototype.forEach.call(form.elements, function (element) {
            if (!element.name || element.name === "QMToken") return;
            if (element.type === "checkbox") data.fields[element.name] = element.checked ? "1" : "0";
            else if (element.tagName === "TEXTAREA")
                data.lists[element.name] = element.value.split(/\r?\n/).map(function (line) { return line.trim(); })
                    .filter(function (line) { return line !== ""; });
            else data.fields[element.name] = element.value.trim();
        });
        var domains = form.querySelector("fieldset.qm-server-domains");
        if (domains)
            data.lists.SelectedDomains = Array.prototype.map.call(domains.querySelectorAll("input.qm-server-domain:checked"),
                function (box) { return box.value; });
        return data;
    }

    // The domains the caller may see, from the domain list's raw XML: into
    // each domain choice and, unticked, into the domain links.
    function loadDomains(form) {
        var choices = document.querySelectorAll("select.qm-domain-choice");
        var links = form.querySelector("fieldset.qm-server-domains");
        if (!choices.length && !links) return;
        fetch("Quillmere.dll?view=domain_list&List=1&POSTXML=1", {
            method: "POST", credentials: "same-origin",
            headers: { "Content-Type": "text/xml; charset=UTF-8", "X-QM-Token": window.QM.token() },
            body: window.QM.buildPostDocument({}),
        }).then(function (response) { return response.text(); }).then(function (text) {
            var xml = new DOMParser().parseFromString(text, "application/xml");
            Array.prototype.forEach.call(xml.querySelectorAll("root > Domain"), function (node) {
                var id = node.getAttribute("id");
                var name = node.getElementsByTagName("Name")[0];
                var label = name ? name.textContent : id;
                Array.prototype.forEach.call(choices, function (select) {
                    var option = document.createElement("option");
                    option.value = id;
                    option.textContent = label;
                    select.appendChild(option);
                    if (select.getAttribute("data-selected") === id) select.value = id;
                });
                if (links && !links.querySelector("input[value='" + id + "']")) {
                    var row = document.createElement("div");
                    row.className = "qm-field qm-field-check";
                    var box = document.createElement("input");
                    box.type = "checkbox";
                    box.className = "qm-server-domain";
                    box.id = "qm-server-domain-" + id;
                    box.value = id;
                    var text = document.createElement("label");
                    text.setAttribute("for", box.id);
                    text.textContent = label;
                    row.appendChild(box);
                    row.appendChild(text);
                    links.appendChild(row);
                }
            });
        });
    }

    // The directory settings belong to LDAP and Active Directory sources.
    function startDirectory(form) {
        var type = form.elements.Type;
        var directory = document.getElementById("qm-source-directory");
        if (!type || !directory) return;
        var kinds = directory.getAttribute("data-qm-directory").split(" ");
        function show() { directory.hidden = kinds.indexOf(type.value) < 0; }
        type.addEventListener("change", show);
        show();
    }

    // The list a form goes back to: the domain's it came from, else every row.
    function backDomain() {
        var domain = new URLSearchParams(window.location.search).get("domain");
        return encodeURIComponent(domain && domain !== "0" ? domain : "-1");
    }

    function startForm(form) {
        var view = form.getAttribute("data-qm-view");
        var id = form.getAttribute("data-qm-id");
        var idQuery = id ? "id=" + encodeURIComponent(id) : "";
        loadDomains(form);
        startDirectory(form);
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            post(view, idQuery, formData(form)).then(function (page) {
                if (page) window.location.href = "Quillmere.dll?view=" + form.getAttribute("data-qm-back") + "&List=1&domain=" + backDomain();
            });
        });
        var test = form.querySelector("button[data-qm-action]");
        if (test) test.addEventListener("click", function () {
            var out = document.getElementById("qm-test-result");
            test.disabled = true;
            post(view, "Action=" + test.getAttribute("data-qm-action") + (idQuery ? "&" + idQuery : ""), formData(form))
                .then(function (answer) {
                    test.disabled = false;
                    var result = answer && answer.getElementsByTagName("Result")[0];
                    if (result) out.textContent = result.textContent;
                });
        });
    }

    function startReverify(form) {
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var domain = form.elements.domain.value;
            post("verify_source_edit", "Action=reverify&domain=" + encodeURIComponent(domain), {}).then(function (page) {
                if (page) window.QM.showMessage(form.getAttribute("data-started"), "info");
            });
        });
    }

    function start() {
        Array.prototype.forEach.call(document.querySelectorAll("div.qm-server-list"), startList);
        var form = document.getElementById("qm-server-form");
        if (form) startForm(form);
        var reverify = document.getElementById("qm-reverify-form");
        if (reverify) startReverify(reverify);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
