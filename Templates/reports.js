// The reports page: builds the chart's address from the page's own query
// (the chart data the page request left in the session is fetched once
// with Chart=1; a page opened without Results draws its report's defaults),
// and the next page's query from the options form.
(function () {
    "use strict";

    // Parameters the page keeps from one request to the next.
    var KEPT = ["user", "MyAccount", "Dashboard"];

    function pageQuery() {
        return new URLSearchParams(window.location.search);
    }

    // A page asked with Results left its chart in the session: the chart
    // request takes it from there, once. A page opened without (from the
    // menu, with the report's defaults) has no data of its own: its chart
    // request computes them.
    function chartAddress() {
        var query = pageQuery();
        var computed = query.has("Results");
        query.delete("Results");
        query.delete("QMToken");
        query.set("view", "reports");
        query.set("Chart", "1");
        if (!computed) query.set("Results", "1");
        return "Quillmere.dll?" + query.toString();
    }

    function dateParts(prefix, value, query) {
        var parts = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value || "");
        if (!parts) return;
        query.set(prefix + "_year", String(Number(parts[1])));
        query.set(prefix + "_month", String(Number(parts[2])));
        query.set(prefix + "_day", String(Number(parts[3])));
    }

    function twoDigits(n) {
        return (n < 10 ? "0" : "") + n;
    }

    function isoDate(year, month, day) {
        if (!year || !month || !day) return "";
        return year + "-" + twoDigits(Number(month)) + "-" + twoDigits(Number(day));
    }

    // The form shows what the page was asked for.
    function fillForm(form) {
        var current = pageQuery();
        var range = form.querySelector("#qm-field-DATE_RANGE");
        if (range) {
            range.value = current.get("custom_date") === "1" ? "custom" : current.get("date_range") === "15" ? "15" : "14";
        }
        var start = form.querySelector("#qm-field-START"), end = form.querySelector("#qm-field-END");
        if (start) start.value = isoDate(current.get("start_year"), current.get("start_month"), current.get("start_day"));
        if (end) end.value = isoDate(current.get("end_year"), current.get("end_month"), current.get("end_day"));
        var summary = form.querySelector("[data-qm-report-field=SUMMARY_PERIOD_SEL]");
        if (summary && current.has("summary")) summary.value = current.get("summary");
        chooseDomain(form.querySelector("[data-qm-report-field=DOMAIN]"), current.get("domain"));
    }

    // The domain asked for stays chosen, listed or not.
    function chooseDomain(domain, asked) {
        if (!domain || !asked || asked === "0") return;
        if (!Array.prototype.some.call(domain.options, function (o) { return o.value === asked; })) {
            var option = document.createElement("option");
            option.value = asked;
            option.textContent = asked;
            domain.appendChild(option);
        }
        domain.value = asked;
    }

    // An administrator chooses from the domains he may see: the domain
    // list's raw XML, one option each after the server's own.
    function loadDomains(form) {
        var domain = form.querySelector("[data-qm-report-field=DOMAIN]");
        if (!domain || form.getAttribute("data-qm-domains") !== "1") return;
        window.QM.postXml("domain_list", {}, { query: "List=1" }).then(function (xml) {
            if (!xml) return;
            var asked = pageQuery().get("domain");
            Array.prototype.forEach.call(xml.querySelectorAll("root > Domain"), function (node) {
                var id = node.getAttribute("id");
                var name = node.getElementsByTagName("Name")[0];
                var option = Array.prototype.find.call(domain.options, function (o) { return o.value === id; });
                if (!option) {
                    option = document.createElement("option");
                    option.value = id;
                    domain.appendChild(option);
                }
                option.textContent = name ? name.textContent : id;
            });
            chooseDomain(domain, asked);
            domain.setAttribute("data-qm-loaded", "1");
        });
    }

    function nextQuery(form) {
        var current = pageQuery();
        var query = new URLSearchParams();
        query.set("view", "reports");
        query.set("Type", form.querySelector("#qm-report-type").value);
        KEPT.forEach(function (name) {
            if (current.has(name)) query.set(name, current.get(name));
        });
        var domain = form.querySelector("[data-qm-report-field=DOMAIN]");
        if (domain && domain.value && domain.value !== "0") query.set("domain", domain.value);
        else if (current.has("domain") && !domain) query.set("domain", current.get("domain"));
        var range = form.querySelector("#qm-field-DATE_RANGE");
        if (range && range.value === "custom") {
            query.set("custom_date", "1");
            dateParts("start", form.querySelector("#qm-field-START").value, query);
            dateParts("end", form.querySelector("#qm-field-END").value, query);
        } else if (range) {
            query.set("date_range", range.value);
        }
        var summary = form.querySelector("[data-qm-report-field=SUMMARY_PERIOD_SEL]");
        if (summary) query.set("summary", summary.value);
        var lines = form.querySelector("[data-qm-report-field=MAX_LINES]");
        if (lines && lines.value) query.set("max_lines", lines.value);
        query.set("Results", "1");
        return query;
    }

    function start() {
        var form = document.getElementById("qm-report-form");
        var figure = document.getElementById("qm-report-chart");
        if (!form || !figure) return;
        fillForm(form);
        loadDomains(form);
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            window.location.href = "Quillmere.dll?" + nextQuery(form).toString();
        });
        figure.setAttribute("data-qm-chart", chartAddress());
        if (window.QMChart) window.QMChart.load(figure);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
