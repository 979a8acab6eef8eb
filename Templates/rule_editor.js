// The content filter pages: the list's actions and the rule editor. The
// editor rebuilds a rule's conditions and action from the parse tree of the
// script the server generated (BLOCK, COMMAND and TEST elements, kept in the
// page as hidden elements) and posts the rule as rule XML built with DOM
// calls. It maps only the forms that the server's generator writes; a script
// changed by hand is shown as not editable here, never as a wrong form.
(function () {
    "use strict";

    var CAPABILITIES = ["quillmere", "reject", "fileinto", "envelope", "body", "regex"];
    var ACTION_TEXTS = ["rejectStr", "to", "from", "subject", "body"];
    // The action fields each action type uses.
    var ACTION_USES = { 1: ["rejectStr"], 5: ["to"], 6: ["to"], 7: ["to", "from", "subject", "body"], 8: ["points"] };
    var MATCH_TAGS = ["is", "contains", "matches", "regex"];
    var ALERT = /^To: ([^\r\n]*)\r?\nFrom: ([^\r\n]*)\r?\nSubject: ([^\r\n]*)\r?\nX-Attach-Msg: Yes\r?\n\r?\n([\s\S]*)$/;

    // ---- Rule XML ---------------------------------------------------------------

    // rule: {domain, enabled, logic, name, conditions: [{item, comparator,
    // header, logic, values}], action: {type, rejectStr, to, from, subject,
    // body, points}}. Fields an item or action type does not use go empty.
    function ruleXml(rule) {
        var doc = document.implementation.createDocument(null, "rule", null);
        var root = doc.documentElement;
        function add(parent, name, text) {
            var element = doc.createElement(name);
            element.appendChild(doc.createTextNode(window.QM.xmlText(text)));
            parent.appendChild(element);
        }
        add(root, "domain", rule.domain || "0");
        add(root, "enabled", rule.enabled ? 1 : 0);
        add(root, "logic", rule.logic === 1 ? 1 : 0);
        add(root, "name", rule.name);
        rule.conditions.forEach(function (c) {
            var condition = doc.createElement("condition");
            add(condition, "item", c.item);
            add(condition, "comparator", c.comparator);
            add(condition, "customHeader", Number(c.item) === 4 ? c.header : "");
            add(condition, "logic", c.logic ? 1 : 0);
            c.values.forEach(function (value) {
                add(condition, "testString", value);
            });
            root.appendChild(condition);
        });
        var action = doc.createElement("action");
        var type = Number(rule.action.type);
        var uses = ACTION_USES[type] || [];
        add(action, "type", rule.action.type);
        ACTION_TEXTS.forEach(function (name) {
            add(action, name, uses.indexOf(name) >= 0 ? rule.action[name] : "");
        });
        if (type === 8) add(action, "points", rule.action.points);
        root.appendChild(action);
        return new XMLSerializer().serializeToString(doc);
    }

    // ---- Parse tree to rule -------------------------------------------------------

    var UNMAPPABLE = { unmappable: true };
    function expect(condition) {
        if (!condition) throw UNMAPPABLE;
    }

    function elements(parent, name) {
        return Array.prototype.filter.call(parent.childNodes, function (node) {
            return node.nodeType === 1 && (!name || node.nodeName === name);
        });
    }

    function texts(parent, name) {
        return elements(parent, name).map(function (element) {
            return element.textContent;
        });
    }

    // One test as the generator writes it: its field, header, kind of
    // comparison ("contains", "is", "matches", "regex", "verify" or
    // "exists"), negation and values as stored.
    function readTest(test) {
        var type = test.getAttribute("Type");
        var children = elements(test);
        var part = { item: 0, header: "", kind: null, negated: false, values: [] };
        var text = false;
        var arg1 = [];
        var arg2 = [];
        children.forEach(function (child, index) {
            var name = child.nodeName;
            if (name === "not") {
                expect(!part.negated && index === children.length - 1);
                part.negated = true;
            } else if (MATCH_TAGS.indexOf(name) >= 0) {
                expect(!part.kind && !arg1.length && !arg2.length);
                part.kind = name;
            } else if (name === "text") {
                expect(type === "body" && !text && !part.kind);
                text = true;
            } else if (name === "ARG1") {
                expect(!arg2.length);
                arg1.push(child.textContent);
            } else if (name === "ARG2") {
                arg2.push(child.textContent);
            } else {
                expect(false);
            }
        });
        function direction() {
            expect(arg1.length === 1 && (arg1[0] === "from" || arg1[0] === "to"));
            return arg1[0] === "from" ? 2 : 3;
        }
        function header() {
            expect(arg1.length === 1);
            if (arg1[0] === "subject") return 5;
            part.header = arg1[0];
            return 4;
        }
        switch (type) {
            case "ip":
            case "body":
                expect(type === "ip" || text);
                expect(!arg2.length);
                part.item = type === "ip" ? 1 : 6;
                part.values = arg1;
                part.kind = part.kind || "exists";
                break;
            case "envelope":
                part.item = direction();
                part.values = arg2;
                part.kind = part.kind || "exists";
                break;
            case "verify":
                expect(!part.kind);
                part.item = direction();
                part.values = arg2;
                part.kind = "verify";
                break;
            case "header":
                part.item = header();
                part.values = arg2;
                part.kind = part.kind || "verify";
                break;
            case "exists":
                expect(!part.kind);
                part.item = header();
                part.values = arg2;
                part.kind = "exists";
                break;
            default:
                expect(false);
        }
        return part;
    }

    // Begins with: the values end in the added star (or in an escaped one);
    // ends with: they start with the added star.
    function matchesShape(values) {
        if (values.every(function (v) { return v === "*"; })) return "begins";
        if (values.every(function (v) { return v.charAt(0) === "*"; })) return "ends";
        expect(values.every(function (v) { return v === "*" || (v.charAt(0) !== "*" && v.charAt(v.length - 1) === "*"); }));
        return "begins";
    }

    function withoutAddedStar(value) {
        var backslashes = /(\\*)\*$/.exec(value);
        // An odd number of backslashes escapes the star: it was written, not added.
        if (backslashes && backslashes[1].length % 2 === 1) return value;
        return value.slice(0, -1);
    }

    function unescapeWildcards(value) {
        return value.replace(/\\([*?])/g, "$1");
    }

    function condition(part, values, logic) {
        var comparator;
        if (part.kind === "matches") {
            var shape = matchesShape(values);
            values = values.map(function (v) {
                return unescapeWildcards(shape === "begins" ? withoutAddedStar(v) : v.slice(1));
            });
            comparator = shape === "begins" ? 5 : 7;
        } else if (part.kind === "regex") {
            expect(!part.negated);
            comparator = 9;
        } else {
            comparator = { contains: 1, is: 3, verify: 10, exists: 12 }[part.kind];
        }
        if (part.negated && comparator !== 9) comparator += 1;
        return { item: part.item, comparator: comparator, header: part.header, logic: logic, values: values };
    }

    function readCondition(test) {
        if (test.getAttribute("Type") === "allof" && !elements(test, "not").length) {
            // Every value must match: one test per value.
            var members = elements(test);
            expect(members.length >= 2 && members.every(function (m) { return m.nodeName === "TEST"; }));
            var parts = members.map(readTest);
            var first = parts[0];
            parts.forEach(function (p) {
                expect(p.item === first.item && p.header === first.header && p.kind === first.kind &&
                    p.negated === first.negated && p.values.length === 1);
            });
            return condition(first, parts.map(function (p) { return p.values[0]; }), 1);
        }
        var part = readTest(test);
        return condition(part, part.values, 0);
    }

    function readAction(command) {
        var args = texts(command, "ARG1");
        expect(elements(command).length === args.length);
        var action = { type: 0, rejectStr: "", to: "", from: "", subject: "", body: "", points: "" };
        function one() {
            expect(args.length === 1);
            return args[0];
        }
        switch (command.getAttribute("Type")) {
            case "reject":
                action.type = 1;
                action.rejectStr = one();
                break;
            case "discard":
                expect(!args.length);
                action.type = 2;
                break;
            case "fileinto":
                var folder = one();
                expect(folder === "spam" || folder === "admin");
                action.type = folder === "spam" ? 3 : 4;
                break;
            case "redirect":
            case "copy":
                action.type = command.getAttribute("Type") === "copy" ? 6 : 5;
                action.to = one();
                break;
            case "alert":
                var alert = ALERT.exec(one());
                expect(alert);
                action.type = 7;
                action.to = alert[1];
                action.from = alert[2];
                action.subject = alert[3];
                action.body = alert[4];
                break;
            case "spamscore":
                action.type = 8;
                action.points = one();
                break;
            default:
                expect(false);
        }
        return action;
    }

    // The rule ({logic, conditions, action}) of a parse tree's BLOCK
    // element; null for an empty script (a new rule). Throws UNMAPPABLE for
    // a script the generator does not write.
    function ruleFromTree(block) {
        var commands = elements(block);
        if (!commands.length) return null;
        expect(commands.length === 2 && commands.every(function (c) { return c.nodeName === "COMMAND"; }));
        var require = commands[0];
        var rule = commands[1];
        expect(require.getAttribute("Type") === "require");
        expect(elements(require).length === CAPABILITIES.length && texts(require, "ARG1").join("\n") === CAPABILITIES.join("\n"));
        expect(rule.getAttribute("Type") === "if");
        var parts = elements(rule);
        expect(parts.length === 2 && parts[0].nodeName === "TEST" && parts[1].nodeName === "BLOCK");
        var top = parts[0];
        var type = top.getAttribute("Type");
        expect((type === "allof" || type === "anyof") && !elements(top, "not").length);
        var members = elements(top);
        expect(members.every(function (m) { return m.nodeName === "TEST"; }));
        var actions = elements(parts[1]);
        expect(actions.length === 1 && actions[0].nodeName === "COMMAND");
        return { logic: type === "allof" ? 1 : 0, conditions: members.map(readCondition), action: readAction(actions[0]) };
    }

    // The hidden copy of the tree in the page, as an XML element again.
    function treeOfPage() {
        var source = document.querySelector("#qm-cf-tree > [data-xml='BLOCK']");
        if (!source) return null;
        var doc = document.implementation.createDocument(null, "tree", null);
        function copy(from) {
            var element = doc.createElement(from.getAttribute("data-xml"));
            if (from.hasAttribute("data-type")) element.setAttribute("Type", from.getAttribute("data-type"));
            if (from.hasAttribute("data-text")) element.appendChild(doc.createTextNode(from.getAttribute("data-text")));
            Array.prototype.forEach.call(from.children, function (child) {
                element.appendChild(copy(child));
            });
            return element;
        }
        return copy(source);
    }

    // ---- The form -----------------------------------------------------------------

    var counter = 0;

    // The page's style gives fields and forms a display of their own, which
    // the hidden attribute alone does not override.
    function show(element, visible) {
        element.hidden = !visible;
        element.style.display = visible ? "" : "none";
    }

    function copyOf(templateId) {
        var copy = document.getElementById(templateId).content.firstElementChild.cloneNode(true);
        // Every labelled control gets an id of its own.
        Array.prototype.forEach.call(copy.querySelectorAll("label[for]"), function (label) {
            var control = copy.querySelector("#" + label.getAttribute("for"));
            if (!control) return;
            counter += 1;
            control.id = control.id + "-" + counter;
            label.setAttribute("for", control.id);
        });
        return copy;
    }

    function addValue(conditionElement, value) {
        var row = copyOf("qm-cf-value-template");
        row.querySelector("input").value = value;
        conditionElement.querySelector(".qm-cf-value-list").appendChild(row);
        return row;
    }

    function showHeader(conditionElement) {
        show(conditionElement.querySelector(".qm-cf-header-field"),
            conditionElement.querySelector(".qm-cf-item").value === "4");
    }

    function addCondition(form, c) {
        var element = copyOf("qm-cf-condition-template");
        element.querySelector(".qm-cf-item").value = String(c.item);
        element.querySelector(".qm-cf-header").value = c.header || "";
        element.querySelector(".qm-cf-comparator").value = String(c.comparator);
        element.querySelector(".qm-cf-every-value").checked = c.logic === 1;
        c.values.forEach(function (value) {
            addValue(element, value);
        });
        showHeader(element);
        form.querySelector("#qm-cf-condition-list").appendChild(element);
        return element;
    }

    function showActionFields(form) {
        var type = form.querySelector("#qm-cf-action-type").value;
        Array.prototype.forEach.call(form.querySelectorAll("[data-qm-cf-types]"), function (field) {
            show(field, field.getAttribute("data-qm-cf-types").split(" ").indexOf(type) >= 0);
        });
    }

    function fillForm(form, rule) {
        form.querySelector("#qm-cf-every").checked = rule.logic === 1;
        rule.conditions.forEach(function (c) {
            addCondition(form, c);
        });
        form.querySelector("#qm-cf-action-type").value = String(rule.action.type);
        Array.prototype.forEach.call(form.querySelectorAll("[data-qm-cf-field]"), function (field) {
            field.value = rule.action[field.getAttribute("data-qm-cf-field")] || "";
        });
        showActionFields(form);
    }

    function readForm(form) {
        var action = { type: Number(form.querySelector("#qm-cf-action-type").value) };
        Array.prototype.forEach.call(form.querySelectorAll("[data-qm-cf-field]"), function (field) {
            action[field.getAttribute("data-qm-cf-field")] = field.value;
        });
        return {
            domain: form.getAttribute("data-domain"),
            enabled: form.querySelector("#qm-cf-enabled").checked,
            logic: form.querySelector("#qm-cf-every").checked ? 1 : 0,
            name: form.querySelector("#qm-cf-name").value,
            conditions: Array.prototype.map.call(form.querySelectorAll(".qm-cf-condition"), function (element) {
                return {
                    item: Number(element.querySelector(".qm-cf-item").value),
                    comparator: Number(element.querySelector(".qm-cf-comparator").value),
                    header: element.querySelector(".qm-cf-header").value,
                    logic: element.querySelector(".qm-cf-every-value").checked ? 1 : 0,
                    values: Array.prototype.map.call(element.querySelectorAll(".qm-cf-value-input"), function (input) {
                        return input.value;
                    }),
                };
            }),
            action: action,
        };
    }

    function newCondition() {
        return { item: 5, comparator: 1, header: "", logic: 0, values: [""] };
    }

    function startEditor(form) {
        var rule;
        try {
            var tree = treeOfPage();
            rule = tree ? ruleFromTree(tree) : null;
        } catch (error) {
            // Not one of the generator's forms (or not a tree at all).
            show(form, false);
            show(document.getElementById("qm-cf-unmappable"), true);
            return;
        }
        fillForm(form, rule || { logic: 0, conditions: [newCondition()], action: { type: 1 } });
        form.addEventListener("change", function (event) {
            if (event.target.classList.contains("qm-cf-item")) showHeader(event.target.closest(".qm-cf-condition"));
            if (event.target.id === "qm-cf-action-type") showActionFields(form);
        });
        form.addEventListener("click", function (event) {
            var button = event.target.closest("button");
            if (!button) return;
            var conditionElement = button.closest(".qm-cf-condition");
            if (button.id === "qm-cf-add-condition") {
                addCondition(form, newCondition()).querySelector(".qm-cf-item").focus();
            } else if (button.classList.contains("qm-cf-add-value")) {
                addValue(conditionElement, "").querySelector("input").focus();
            } else if (button.classList.contains("qm-cf-remove-value")) {
                button.closest(".qm-cf-value").remove();
            } else if (button.classList.contains("qm-cf-remove-condition")) {
                conditionElement.remove();
            }
        });
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var id = form.getAttribute("data-id");
            var query = id && id !== "0" ? "id=" + encodeURIComponent(id) : "";
            window.QM.postXml("content_filter_rule", { fields: { RuleXML: ruleXml(readForm(form)) } }, { query: query })
                .then(function (answer) {
                    // A refused rule stays in the editor with the server's message.
                    if (answer) window.location.href = "Quillmere.dll?view=" + form.getAttribute("data-list");
                });
        });
    }

    // ---- The list -----------------------------------------------------------------

    function startList(list) {
        var query = list.getAttribute("data-qm-cf-list");
        var domain = query.indexOf("&") >= 0 ? query.slice(query.indexOf("&")) : "";
        list.addEventListener("click", function (event) {
            var button = event.target.closest("button");
            if (!button) return;
            if (button.getAttribute("data-qm-cf-action") === "Delete") {
                var table = list.querySelector("table.qm-select");
                var ids = table ? window.QM.selectedIds(table) : [];
                if (!ids.length) {
                    window.QM.showMessage(list.getAttribute("data-none"), "error");
                    return;
                }
                window.QM.xmlHttp("Quillmere.dll?view=" + query + "&List=1&Action=Delete&Selected=" + ids.join(","))
                    .then(function (answer) {
                        if (answer) window.location.reload();
                    });
            } else if (button.hasAttribute("data-qm-cf-enable")) {
                var change = "id=" + encodeURIComponent(button.getAttribute("data-rule")) + "&enabled=" +
                    encodeURIComponent(button.getAttribute("data-qm-cf-enable")) + domain;
                window.QM.postXml("content_filter_list", {}, { query: change }).then(function (answer) {
                    if (answer) window.location.reload();
                });
            }
        });
    }

    function start() {
        var form = document.getElementById("qm-cf-form");
        if (form) startEditor(form);
        var list = document.getElementById("qm-cf-list");
        if (list) startList(list);
    }

    window.QMRuleEditor = {
        ruleXml: ruleXml,
        ruleFromTree: ruleFromTree,
        treeOfPage: treeOfPage,
        // The rule XML the form holds now.
        formXml: function () {
            return ruleXml(readForm(document.getElementById("qm-cf-form")));
        },
    };

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
