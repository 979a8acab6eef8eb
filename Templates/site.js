// Quillmere administration site: the helpers every page shares. No
// framework and no inline script: pages mark what they need with classes
// and data attributes. Text from the server reaches the page only through
// textContent and attributes.
(function () {
    "use strict";

    var LOGIN = "Quillmere.dll?view=login&expired=1";

    function token() {
        var meta = document.querySelector('meta[name="qm-token"]');
        return meta ? meta.getAttribute("content") : "";
    }

    // The message area of the page (role=alert), made when a page has none.
    function messageArea() {
        var area = document.getElementById("qm-messages");
        if (!area) {
            area = document.createElement("div");
            area.id = "qm-messages";
            area.className = "qm-messages";
            area.setAttribute("role", "alert");
            var main = document.querySelector("main") || document.body;
            main.insertBefore(area, main.firstChild);
        }
        return area;
    }

    // What the page said last goes: a new request's answer follows.
    function clearMessages() {
        var area = document.getElementById("qm-messages");
        if (area) while (area.firstChild) area.removeChild(area.firstChild);
    }

    function showMessage(text, kind) {
        var area = messageArea();
        while (area.firstChild) area.removeChild(area.firstChild);
        var p = document.createElement("p");
        p.className = "qm-message qm-message-" + (kind || "error");
        p.textContent = text;
        area.appendChild(p);
        // The area sits at the page's top: a person who scrolled down to the
        // button that answered would not see it.
        if (area.scrollIntoView) area.scrollIntoView({ block: "nearest" });
    }

    // A message for the next page of this tab: a form that saves and then
    // leads elsewhere says there what it did.
    var NEXT_MESSAGE = "qm-next-message";

    function showOnNextPage(text, kind) {
        try {
            window.sessionStorage.setItem(NEXT_MESSAGE, JSON.stringify({ text: text, kind: kind || "info" }));
        } catch (e) {
            // Without session storage the next page says nothing.
        }
    }

    // The page shown again after a save, saying what the save did. Opened
    // anew, it starts at its top, where the message is; a reload would put
    // it back where it was scrolled, down at the button that saved.
    function showAgain(text, kind) {
        if (text) showOnNextPage(text, kind);
        window.location.replace(window.location.href.split('#')[0]);
    }

    function showPassedMessage() {
        var passed = null;
        try {
            passed = JSON.parse(window.sessionStorage.getItem(NEXT_MESSAGE) || "null");
            window.sessionStorage.removeItem(NEXT_MESSAGE);
        } catch (e) {
            passed = null;
        }
        if (passed && typeof passed.text === "string" && passed.text) showMessage(passed.text, passed.kind === "error" ? "error" : "info");
    }

    function goToLogin() {
        (window.top || window).location.href = LOGIN;
    }

    // Looks at a Results answer: Logout="1" goes to the log-on page, Error
    // shows in the message area. Answers the document, or null after an error.
    function handleResults(xml) {
        var results = xml && xml.getElementsByTagName("Results")[0];
        if (!results) return xml;
        if (results.getAttribute("Logout") === "1") {
            goToLogin();
            return null;
        }
        var error = results.getAttribute("Error");
        if (error) {
            showMessage(error, "error");
            return null;
        }
        return xml;
    }

    function parseXml(text) {
        var xml = new DOMParser().parseFromString(text, "application/xml");
        return xml.getElementsByTagName("parsererror").length ? null : xml;
    }

    function isXmlAnswer(response) {
        var type = response.headers.get("Content-Type") || "";
        return type.indexOf("xml") >= 0;
    }

    function failed(error) {
        showMessage(String(error && error.message ? error.message : error), "error");
        return null;
    }

    // An XMLHTTP request: GET of the address with XMLHTTP added. Answers a
    // promise of the XML document (or of an HTML document for rendered pages).
    function xmlHttp(address) {
        var url = address + (address.indexOf("?") >= 0 ? "&" : "?") + "XMLHTTP=1";
        return fetch(url, { credentials: "same-origin", headers: { "X-QM-Token": token() } })
            .then(function (response) {
                return response.text().then(function (text) {
                    if (isXmlAnswer(response)) return handleResults(parseXml(text));
                    if (!response.ok) throw new Error(response.status + " " + response.statusText);
                    return new DOMParser().parseFromString(text, "text/html");
                });
            })
            .catch(failed);
    }

    // Characters XML may not carry (controls but tab, line feed and carriage
    // return; U+FFFE, U+FFFF). The server refuses a post that holds one, so a
    // pasted one goes as "?", as the server writes them itself.
    var NOT_IN_XML = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g;
    function xmlText(text) {
        return text == null ? "" : String(text).replace(NOT_IN_XML, "?");
    }

    // Builds the posted document: fields (name -> text), lists (name ->
    // array of texts) and setting records ({section, name, value, id, domainid}).
    function buildPostDocument(data) {
        var doc = document.implementation.createDocument(null, "root", null);
        var root = doc.documentElement;
        function add(parent, name, text) {
            var element = doc.createElement(name);
            element.appendChild(doc.createTextNode(xmlText(text)));
            parent.appendChild(element);
            return element;
        }
        var fields = data.fields || {};
        Object.keys(fields).forEach(function (name) {
            add(root, name, fields[name]);
        });
        var lists = data.lists || {};
        Object.keys(lists).forEach(function (name) {
            var list = doc.createElement("list");
            list.setAttribute("name", name);
            lists[name].forEach(function (item) {
                add(list, "item", item);
            });
            root.appendChild(list);
        });
        (data.settings || []).forEach(function (record) {
            var setting = doc.createElement("setting");
            setting.setAttribute("id", String(record.id || 0));
            setting.setAttribute("domainid", String(record.domainid || 0));
            add(setting, "Section", record.section);
            add(setting, "Name", record.name);
            add(setting, "Value", record.value);
            root.appendChild(setting);
        });
        return new XMLSerializer().serializeToString(doc);
    }

    // A POSTXML request to a view; answers a promise of the answer document.
    function postXml(view, data, options) {
        var url = "Quillmere.dll?view=" + encodeURIComponent(view) + "&POSTXML=1";
        if (options && options.query) url += "&" + options.query;
        return fetch(url, {
            method: "POST",
            credentials: "same-origin",
            headers: { "Content-Type": "text/xml; charset=UTF-8", "X-QM-Token": token() },
            body: buildPostDocument(data || {}),
        })
            .then(function (response) {
                return response.text().then(function (text) {
                    if (response.status === 403) throw new Error(response.status + " " + response.statusText);
                    return handleResults(parseXml(text));
                });
            })
            .catch(failed);
    }

    // The setting records of a form's fields (data-section): check boxes
    // as YES or NO; a disabled field is not posted, as in a plain form.
    function settingRecords(form) {
        var fields = Array.prototype.filter.call(form.querySelectorAll("[data-section]"), function (field) {
            return !field.matches(":disabled");
        });
        return fields.map(function (field) {
            return {
                section: field.getAttribute("data-section"),
                name: field.name,
                value: field.type === "checkbox" ? (field.checked ? "YES" : "NO") : field.value,
                id: field.getAttribute("data-id"),
                domainid: field.getAttribute("data-domain"),
            };
        });
    }

    // ---- Requests of the form scripts, whose answers are an XML error
    // (Results/@Error) or a rendered page meaning success. ----
    function answerError(response, text) {
        var type = response.headers.get("Content-Type") || "";
        if (response.status === 403) return response.status + " " + response.statusText;
        if (type.indexOf("xml") < 0) return response.ok ? null : response.status + " " + response.statusText;
        var xml = new DOMParser().parseFromString(text, "application/xml");
        var results = xml.getElementsByTagName("Results")[0];
        if (results && results.getAttribute("Logout") === "1") {
            goToLogin();
            return "";
        }
        return results ? results.getAttribute("Error") : null;
    }

    // Answers a promise of {error, text}; error is null on success.
    function sendForm(url, options) {
        options.credentials = "same-origin";
        options.headers = Object.assign({ "X-QM-Token": token() }, options.headers || {});
        return fetch(url, options).then(function (response) {
            return response.text().then(function (text) {
                return { error: answerError(response, text), text: text };
            });
        }).catch(function (error) {
            return { error: String(error && error.message ? error.message : error), text: "" };
        });
    }

    function postForm(view, query, data) {
        return sendForm("Quillmere.dll?view=" + view + "&POSTXML=1" + (query ? "&" + query : ""), {
            method: "POST",
            headers: { "Content-Type": "text/xml; charset=UTF-8" },
            body: buildPostDocument(data),
        });
    }

    // Shows the answer's error, or the success text; answers whether it succeeded.
    function reportAnswer(answer, success) {
        if (answer.error === "") return false;
        if (answer.error !== null) {
            showMessage(answer.error, "error");
            return false;
        }
        if (success) showMessage(success, "info");
        return true;
    }

    // Settings forms post their fields as setting records.
    function sendSettingsForm(form) {
        var records = settingRecords(form);
        var view = new URLSearchParams(form.getAttribute("action").split("?")[1] || "").get("view");
        return postXml(view, { settings: records }).then(function (answer) {
            if (answer) showMessage(form.getAttribute("data-saved") || "OK", "info");
            return answer;
        });
    }

    // Row pages: an element with data-qm-load="view_ajax&..." is filled with
    // the rows that view renders. The rendered nodes are imported, not parsed
    // into the page as markup text.
    function loadRows(container) {
        var address = "Quillmere.dll?view=" + container.getAttribute("data-qm-load");
        container.setAttribute("aria-busy", "true");
        return xmlHttp(address).then(function (doc) {
            container.removeAttribute("aria-busy");
            if (!doc || !doc.body) return;
            var source = doc.getElementById("qm-rows") || doc.querySelector("main") || doc.body;
            while (container.firstChild) container.removeChild(container.firstChild);
            Array.prototype.forEach.call(source.childNodes, function (node) {
                container.appendChild(document.importNode(node, true));
            });
            initSelection(container);
        });
    }

    // Row selection: a table of class qm-select has a check box per row and
    // one in its head that selects all.
    function initSelection(scope) {
        Array.prototype.forEach.call(scope.querySelectorAll("table.qm-select"), function (table) {
            if (table.getAttribute("data-qm-ready")) return;
            table.setAttribute("data-qm-ready", "1");
            function boxes() {
                return table.querySelectorAll("tbody input[type=checkbox]");
            }
            function mark(box) {
                var row = box.closest("tr");
                if (row) row.setAttribute("aria-selected", box.checked ? "true" : "false");
            }
            table.addEventListener("change", function (event) {
                var box = event.target;
                if (box.type !== "checkbox") return;
                if (box.closest("thead")) {
                    Array.prototype.forEach.call(boxes(), function (b) {
                        b.checked = box.checked;
                        mark(b);
                    });
                } else {
                    mark(box);
                }
            });
            Array.prototype.forEach.call(boxes(), mark);
        });
    }

    // The ids of the selected rows (their check boxes' values).
    function selectedIds(table) {
        return Array.prototype.map.call(table.querySelectorAll("tbody input[type=checkbox]:checked"), function (box) {
            return box.value;
        });
    }

    // A page opened inside a frame that belongs at the top (log-on after an
    // ended session) moves up.
    function leaveFrames() {
        if (window.top !== window.self && document.body.classList.contains("qm-single") &&
            document.getElementById("qm-login")) {
            window.top.location.href = window.location.href;
        }
    }

    // A logged-on page brought back by the back button comes from the
    // browser's cache: ask the server again, which knows whether the
    // session still lives.
    function revalidateOnReturn() {
        if (!token()) return;
        window.addEventListener("pageshow", function (event) {
            if (event.persisted) window.location.reload();
        });
        var entries = window.performance && performance.getEntriesByType ? performance.getEntriesByType("navigation") : [];
        if (entries.length && entries[0].type === "back_forward") window.location.reload();
    }

    function start() {
        revalidateOnReturn();
        leaveFrames();
        showPassedMessage();
        Array.prototype.forEach.call(document.querySelectorAll("form.qm-settings"), function (form) {
            form.addEventListener("submit", function (event) {
                event.preventDefault();
                sendSettingsForm(form);
            });
        });
        Array.prototype.forEach.call(document.querySelectorAll("[data-qm-load]"), loadRows);
        initSelection(document);
    }

    window.QM = {
        token: token,
        showMessage: showMessage,
        clearMessages: clearMessages,
        showOnNextPage: showOnNextPage,
        showAgain: showAgain,
        handleResults: handleResults,
        xmlHttp: xmlHttp,
        postXml: postXml,
        buildPostDocument: buildPostDocument,
        xmlText: xmlText,
        loadRows: loadRows,
        selectedIds: selectedIds,
        settingRecords: settingRecords,
        sendForm: sendForm,
        postForm: postForm,
        reportAnswer: reportAnswer,
    };

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
